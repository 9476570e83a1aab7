// What the preview and recovery page tests share: a FAT32 disk holding one
// file of every kind the previews know, written here with the tools of the
// field (cjpeg, iconv, python3's zipfile with hand XML, ImageMagick and
// pdfunite, ffmpeg, mtools), and the explorer mounted with the previews and
// the page's own recovery dialog.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { HOSTILE, cachedFixture } from './support.mjs';

const run = (cmd, args, opts = {}) =>
  execFileSync(cmd, args, { stdio: [opts.input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'], maxBuffer: 1 << 28, ...opts });

/** A w × h JPEG of a pattern (noise when noisy, so that it stays large). */
export function jpeg(dir, name, { w = 320, h = 240, noisy = false, quality = 85 } = {}) {
  const header = Buffer.from(`P6\n${w} ${h}\n255\n`);
  const pixels = Buffer.alloc(w * h * 3);
  let x = 12345;
  for (let i = 0; i < pixels.length; i++) {
    if (noisy) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      pixels[i] = x >>> 24;
    } else {
      const p = Math.floor(i / 3);
      pixels[i] = ((p % w) * (1 + (i % 3)) + Math.floor(p / w)) & 255;
    }
  }
  const ppm = path.join(dir, name + '.ppm');
  fs.writeFileSync(ppm, Buffer.concat([header, pixels]));
  const out = path.join(dir, name);
  fs.writeFileSync(out, run('cjpeg', ['-quality', String(quality), ppm]));
  fs.rmSync(ppm);
  return out;
}

// Office documents and archives, written by python3's zipfile from XML
// written by hand here. The script takes the output folder and the hostile
// names.
const ZIPS_PY = String.raw`
import sys, zipfile, os
out, hostile_a, hostile_b = sys.argv[1], sys.argv[2], sys.argv[3]
D = zipfile.ZIP_DEFLATED
def z(name, parts, comment=b''):
    with zipfile.ZipFile(os.path.join(out, name), 'w', D) as f:
        for n, data in parts:
            f.writestr(n, data)
        f.comment = comment
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
def para(text, style=None):
    s = '<w:pPr><w:pStyle w:val="%s"/></w:pPr>' % style if style else ''
    return '<w:p>%s<w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % (s, text)
body = para('Relatório &lt;b&gt;final&lt;/b&gt;', 'Ttulo1') + para('Primeiro parágrafo com <b>dados</b>'.replace('<', '&lt;').replace('>', '&gt;')) \
    + '<w:p><w:r><w:t>antes</w:t><w:tab/><w:t>depois</w:t><w:br/><w:t>linha nova</w:t></w:r></w:p>' + para('   ') + para('Fim do texto') + para('Pasta')
z('relatorio.docx', [('[Content_Types].xml', '<Types/>'), ('word/document.xml', '<?xml version="1.0"?><w:document %s><w:body>%s</w:body></w:document>' % (W, body))])
# A document part over 8 MiB.
z('enorme.docx', [('word/document.xml', '<w:document %s><w:body>%s</w:body></w:document>' % (W, para('x' * (9 * 1024 * 1024))))])
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
def col(i):
    s = ''
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s
rows = ''
for r in range(1, 4):
    cells = ''.join('<c r="%s%d"><v>%d</v></c>' % (col(c), r, r * 100 + c) for c in range(20))
    rows += '<row r="%d">%s</row>' % (r, cells)
rows += '<row r="4"><c r="A4" t="s"><v>0</v></c><c r="B4" t="inlineStr"><is><t>em linha</t></is></c><c r="C4" t="s"><v>7</v></c></row>'
sheet2 = '<worksheet %s><sheetData>%s</sheetData></worksheet>' % (S, rows)
sheet10 = '<worksheet %s><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>planilha dez</t></is></c></row></sheetData></worksheet>' % S
shared = '<sst %s><si><t>%s</t></si></sst>' % (S, hostile_a.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;'))
z('planilha.xlsx', [('xl/sharedStrings.xml', shared), ('xl/worksheets/sheet10.xml', sheet10), ('xl/worksheets/sheet2.xml', sheet2)])
P = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
def slide(texts):
    return '<p:sld %s><p:cSld><p:spTree>%s</p:spTree></p:cSld></p:sld>' % (P, ''.join('<a:p><a:r><a:t>%s</a:t></a:r></a:p>' % t for t in texts))
z('apresentacao.pptx', [('ppt/slides/slide10.xml', slide(['Décimo slide'])), ('ppt/slides/slide1.xml', slide(['Título um', 'ponto A', '', 'Imagem'])),
    ('ppt/slides/slide2.xml', slide([]))])
O = 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"'
def odf(name, body):
    z(name, [('mimetype', 'application/vnd.oasis.opendocument'), ('content.xml', '<office:document-content %s><office:body>%s</office:body></office:document-content>' % (O, body))])
odf('texto.odt', '<office:text><text:h text:outline-level="1">Cabeçalho oculto</text:h><text:p>Parágrafo do ODT</text:p><text:p/><text:p>Segundo parágrafo</text:p></office:text>')
odf('tabela.ods', '<office:spreadsheet><table:table><table:table-row><table:table-cell><text:p>a1</text:p></table:table-cell><table:table-cell><text:p>b1</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>a2</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>')
odf('slides.odp', '<office:presentation><draw:page><draw:frame><draw:text-box><text:p>Primeira página ODP</text:p><text:p>detalhe</text:p></draw:text-box></draw:frame></draw:page><draw:page/></office:presentation>')
z('mil.zip', [('pasta%04d/arquivo.txt' % i, 'conteúdo %d' % i) for i in range(999)] + [('vazia/', '')])
# An end record 70,000 bytes before the end (a comment longer than the
# 16-bit field can name).
z('comentario.zip', [('a.txt', 'a')], b'c' * 65535)
with open(os.path.join(out, 'comentario.zip'), 'ab') as f:
    f.write(b'c' * (70000 - 65535))
z('nomes.zip', [(hostile_a, 'x'), (hostile_b + '/', ''), ('ok.txt', 'y' * 1536), ('Fechar', 'z')])
`;

/** The files of the disk: [[name on the disk, local file]]. */
function previewFiles(dir) {
  const files = [];
  const put = (name, bytes) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, bytes);
    files.push([name, p]);
  };
  files.push(['foto.jpg', jpeg(dir, 'foto.jpg', { w: 640, h: 480 })]);
  files.push(['MAIUSCULA.JPG', jpeg(dir, 'MAIUSCULA.JPG', { w: 120, h: 90 })]);
  // Over 8 MiB: one response of the file address holds only the first 8 MiB.
  files.push(['grande.jpg', jpeg(dir, 'grande.jpg', { w: 2400, h: 2200, noisy: true, quality: 100 })]);
  const accented = 'Ação, coração e pão: à é í ó ú ç ã õ.\n';
  put('utf8.txt', accented.repeat(20));
  put('latin1.txt', run('iconv', ['-f', 'UTF-8', '-t', 'WINDOWS-1252'], { input: accented.repeat(20) }));
  const line = 'linha de texto para preencher trinta KiB, sempre igual ao fim.\n';
  put('longo.txt', Buffer.from(line.repeat(Math.ceil(30720 / line.length))).subarray(0, 30720));
  const bin = Buffer.alloc(4096, 0x41);
  for (let i = 0; i < 41; i++) bin[i * 40 + 3] = i % 9;
  put('binario.txt', bin);
  const tabs = Buffer.alloc(2048, 0x61);
  for (let i = 0; i < 200; i++) tabs[i * 10] = i % 2 ? 9 : 13;
  put('tabs.txt', tabs);
  put('desenho.svg', `<svg xmlns="http://www.w3.org/2000/svg"><text>${HOSTILE[0]}</text></svg>\n`);
  put('semextensao', Buffer.from(Array.from({ length: 3000 }, (_, i) => i & 255)));
  put('cem.bin', Buffer.from(Array.from({ length: 100 }, (_, i) => (i * 7) & 255)));
  put('vazio.txt', Buffer.alloc(0));
  run('python3', ['-c', ZIPS_PY, dir, ...HOSTILE]);
  for (const n of ['relatorio.docx', 'enorme.docx', 'planilha.xlsx', 'apresentacao.pptx', 'texto.odt', 'tabela.ods', 'slides.odp', 'mil.zip', 'comentario.zip', 'nomes.zip']) {
    files.push([n, path.join(dir, n)]);
  }
  // PDFs written by Ghostscript from PostScript made here, the pages joined
  // by pdfunite. The large one's pages are noise pictures kept losslessly,
  // so that it passes 8 MiB.
  const gs = (ps, pdf) => {
    fs.writeFileSync(pdf + '.ps', ps);
    run('gs', ['-q', '-dNOPAUSE', '-dBATCH', '-dSAFER', '-sDEVICE=pdfwrite', '-dAutoFilterColorImages=false', '-sColorImageFilter=FlateEncode',
      '-dDownsampleColorImages=false', '-sOutputFile=' + pdf, pdf + '.ps']);
    return pdf;
  };
  const pages = [1, 2, 3].map((i) =>
    gs(Buffer.from(`%!PS\n<< /PageSize [595 842] >> setpagedevice\n/Helvetica findfont 60 scalefont setfont\n100 600 moveto (Pagina ${i}) show\n0 0 1 setrgbcolor 80 80 435 200 rectfill\nshowpage\n`), path.join(dir, `p${i}.pdf`)));
  run('pdfunite', [...pages, path.join(dir, 'tres.pdf')]);
  files.push(['tres.pdf', path.join(dir, 'tres.pdf')]);
  const side = 1100;
  const big = [1, 2, 3].map((i) => {
    const noise = Buffer.alloc(side * side * 3);
    let x = 777 * i;
    for (let k = 0; k < noise.length; k++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      noise[k] = x >>> 24;
    }
    const head = Buffer.from(`%!PS\n<< /PageSize [${side} ${side}] >> setpagedevice\n${side} ${side} scale\n${side} ${side} 8 [${side} 0 0 -${side} 0 ${side}] currentfile false 3 colorimage\n`);
    return gs(Buffer.concat([head, noise, Buffer.from('\nshowpage\n')]), path.join(dir, `n${i}.pdf`));
  });
  run('pdfunite', [...big, path.join(dir, 'grande.pdf')]);
  files.push(['grande.pdf', path.join(dir, 'grande.pdf')]);
  const mp4 = path.join(dir, 'clipe.mp4');
  run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x120:rate=10', '-pix_fmt', 'yuv420p', mp4]);
  files.push(['clipe.mp4', mp4]);
  return files;
}

/** The FAT32 disk (one partition at 1 MiB) holding every file above. */
// The disk and the very files written to it, cached together: Ghostscript
// and pdfunite stamp dates and ids into the PDFs they make, so files made
// again would not be the bytes the disk holds.
function previewFixture() {
  // The key covers the builders this one calls, not only its own text.
  const recipe = createHash('sha256').update(previewFiles.toString() + jpeg.toString() + ZIPS_PY).digest('hex').slice(0, 12);
  return cachedFixture(`fat32-previews-${recipe}`, (dir, out) => {
    fs.mkdirSync(path.join(out, 'src'), { recursive: true });
    const files = previewFiles(path.join(out, 'src'));
    const img = path.join(out, 'disk.img');
    fs.writeFileSync(img, Buffer.alloc(0));
    fs.truncateSync(img, 112 * 1024 * 1024);
    execFileSync('sfdisk', ['-q', img], { input: 'start=2048, type=c\n' });
    run('mkfs.fat', ['-F', '32', '-s', '1', '-S', '512', '--offset', '2048', img, String(108 * 1024)]);
    const vol = img + '@@1M';
    run('mmd', ['-i', vol, '::/docs']);
    for (const [name, from] of files) run('mcopy', ['-i', vol, from, '::/docs/' + name]);
    // Deleted, the folder kept: what a recovery finds. The copies written
    // one after another on a fresh volume lie in one run each.
    run('mdel', ['-i', vol, ...files.map(([name]) => '::/docs/' + name)]);
    fs.writeFileSync(path.join(out, 'files.json'), JSON.stringify(files.map(([name]) => name)));
  });
}

export function previewDisk() {
  return path.join(previewFixture(), 'disk.img');
}

/** The files written to the disk, copied into dir: [name, path] pairs. */
export function sourceFiles(dir) {
  const fixture = previewFixture();
  const names = JSON.parse(fs.readFileSync(path.join(fixture, 'files.json'), 'utf8'));
  return names.map((name) => {
    const p = path.join(dir, name);
    fs.copyFileSync(path.join(fixture, 'src', name), p);
    return [name, p];
  });
}
