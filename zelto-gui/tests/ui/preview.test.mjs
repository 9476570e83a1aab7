// File previews in Chromium against a real `zelto serve` that scanned a
// FAT32 disk holding one deleted file of every kind (preview_support.mjs):
// each kind with its edge cases as one table, in the small and the large
// preview; PDFs against pdfinfo's page count; the preview inside the
// explorer's inspector and lightbox, with screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { HOSTILE, launch, openPage, startServe, started, shotPath, tempDir } from './support.mjs';
import { mountExplorer, scan, settled } from './explorer_support.mjs';
import { previewDisk, sourceFiles } from './preview_support.mjs';

let browser;
let server;
let page;
let job;
let rows;
let originals;
before(async () => {
  const disk = previewDisk();
  const dir = tempDir('zelto-ui-pv-');
  originals = new Map(sourceFiles(dir).map(([n, p]) => [n, p]));
  server = await startServe();
  browser = await launch();
  page = await openPage(browser, { viewport: { width: 1440, height: 900 } });
  await page.goto(server.url);
  await started(page);
  ({ job } = await scan(page, disk, 'quick'));
  rows = (await page.evaluate(async (j) => (await import('/app.js')).rpc('results', { job: j, query: { limit: 100 } }), job)).items;
});
after(async () => {
  await browser.close();
  server.stop();
});

// A deleted FAT file loses its name's first letter; the rest names it.
const row = (name) => {
  const r = rows.find((x) => x.name.slice(1) === name.slice(1));
  assert.ok(r, 'not found: ' + name);
  return r;
};

/**
 * Shows item in a fresh host (small: 360 px wide; large: 1000 × 700) and
 * waits until the preview has settled; answers what the host shows.
 */
async function show(item, opts = {}) {
  return page.evaluate(
    async ([it, o, j]) => {
      const app = await import('/app.js');
      const { previews } = await import('/pages/explorer.js');
      if (window.__stop) window.__stop();
      const main = document.getElementById('main');
      main.innerHTML = `<div id="pvHost" style="width:${o.large ? 1000 : 360}px;${o.large ? 'height:700px' : ''}"></div>`;
      const host = document.getElementById('pvHost');
      window.__opened = 0;
      window.__external = 0;
      const url = o.badUrl ? app.fileUrl(j, 999999) : o.thumb ? app.thumbUrl(j, it.id, 640) : app.fileUrl(j, it.id);
      window.__stop = previews.render(host, it, {
        url,
        large: !!o.large,
        thumb: !!o.thumb,
        inlineMedia: o.inlineMedia !== false,
        onOpen: () => window.__opened++,
        onExternal: () => window.__external++,
      });
      const t0 = performance.now();
      const busy = () =>
        host.querySelector('.pv-loading') ||
        host.childElementCount === 0 ||
        (host.querySelector('.pv-pdfbar') && !host.getAttribute('data-page')) ||
        (host.querySelector('.pv-note.bad') && !host.querySelector('.pv-hex') && performance.now() - t0 < 1500) ||
        // Bytes that are not text show their note first, then the hex once
        // their second read answers.
        (Array.from(host.querySelectorAll('.pv-note'), (e) => e.textContent).includes('Este arquivo não parece ser texto.') &&
          !host.querySelector('.pv-hex'));
      while (busy() && performance.now() - t0 < 20000) await new Promise((r) => setTimeout(r, 50));
      await new Promise((r) => setTimeout(r, 100));
      const texts = (sel) => Array.from(host.querySelectorAll(sel), (e) => e.textContent);
      return {
        notes: texts('.pv-note'),
        bad: texts('.pv-note.bad'),
        hex: texts('.pv-hex'),
        text: texts('.pv-text'),
        h4: texts('h4'),
        p: texts('.pv-page p, .pv-slide p'),
        slides: texts('.pv-slide'),
        th: texts('.pv-sheet thead th'),
        rows: Array.from(host.querySelectorAll('.pv-sheet tbody tr'), (tr) => Array.from(tr.children, (c) => c.textContent)),
        zip: Array.from(host.querySelectorAll('.pv-zip li'), (li) => [li.children[0].textContent, li.children[1].textContent]),
        img: host.querySelector('img') ? { src: host.querySelector('img').src, w: host.querySelector('img').naturalWidth, h: host.querySelector('img').naturalHeight } : null,
        buttons: Array.from(host.querySelectorAll('button'), (b) => [b.getAttribute('data-pv') || b.getAttribute('aria-label'), b.textContent]),
        why: texts('.pv-why'),
        media: host.querySelector('video, audio') ? host.querySelector('video, audio').className : null,
        label: texts('.pv-pdflabel'),
        classes: host.className,
        evidence: Array.from(host.querySelectorAll('.pv-page, .pv-sheet, .pv-slide .disk-text, .pv-text'), (e) => e.closest('.disk-text, pre') !== null),
        pwned: window.__pwned === 1,
      };
    },
    [item, opts, job],
  );
}

const lines = (hex) => hex[0].split('\n');

test('sizes and kinds: the size text and the kind of every extension', async () => {
  const got = await page.evaluate(async () => {
    const p = await import('/preview.js');
    const kinds = ['JPG', 'svg', '', 'mp4', 'FLAC', 'pdf', 'sqlite3', 'storedata', 'xlsx', 'epub', 'tex', 'exe', null].map((ext) => p.kindOf({ ext }));
    return { sizes: [0, 512, 1023, 1024, 1536, 30720, 24576, 2 * 1024 ** 4].map(p.sizeText), kinds };
  });
  assert.deepEqual(got.sizes, ['0 B', '512 B', '1023 B', '1.0 KB', '1.5 KB', '30.0 KB', '24.0 KB', '2048.0 GB']);
  assert.deepEqual(got.kinds, ['image', 'text', 'hex', 'video', 'audio', 'pdf', 'database', 'database', 'office', 'zip', 'text', 'hex', 'hex']);
});

test('every kind, small and large, with its edge cases', async () => {
  const cases = [
    ['foto.jpg', {}, (r) => {
      assert.deepEqual([r.img.w, r.img.h], [640, 480]);
      assert.match(r.notes[0], /^640 × 480 px\. Clique para alternar/);
      assert.match(r.classes, /zoomable/);
    }],
    ['foto.jpg', { thumb: true }, (r) => {
      assert.match(r.img.src, /\/thumb\//);
      assert.deepEqual(r.notes, []);
      assert.doesNotMatch(r.classes, /zoomable/);
    }],
    ['MAIUSCULA.JPG', { large: true }, (r) => assert.deepEqual([r.img.w, r.img.h], [120, 90])],
    // Over 8 MiB: read whole by ranges, never drawn from the first 8 MiB.
    ['grande.jpg', { large: true }, (r) => {
      assert.match(r.img.src, /^blob:/);
      assert.deepEqual([r.img.w, r.img.h], [2400, 2200]);
    }],
    ['utf8.txt', {}, (r) => assert.ok(r.text[0].startsWith('Ação, coração e pão: à é í ó ú ç ã õ.\n'))],
    ['latin1.txt', {}, (r) => {
      assert.ok(r.text[0].startsWith('Ação, coração e pão: à é í ó ú ç ã õ.\n'));
      assert.ok(!r.text[0].includes('\uFFFD'));
    }],
    ['longo.txt', {}, (r) => {
      assert.equal(r.text[0].length, 24576);
      assert.deepEqual(r.notes, ['Mostrando o início (24.0 KB de 30.0 KB).']);
    }],
    ['longo.txt', { large: true }, (r) => {
      assert.equal(r.text[0].length, 30720);
      assert.deepEqual(r.notes, []);
    }],
    ['binario.txt', {}, (r) => {
      assert.equal(r.notes[0], 'Este arquivo não parece ser texto.');
      assert.equal(lines(r.hex).length, 64);
      assert.equal(r.notes[1], 'Mostrando os primeiros 1.0 KB de 4.0 KB.');
    }],
    ['tabs.txt', {}, (r) => assert.equal(r.text[0].length, 2048)],
    ['desenho.svg', {}, (r) => assert.ok(r.text[0].includes(HOSTILE[0]))],
    ['semextensao', {}, (r) => {
      assert.equal(lines(r.hex).length, 64);
      assert.equal(lines(r.hex)[1], '000010  10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f  ················');
      assert.deepEqual(r.notes, ['Mostrando os primeiros 1.0 KB de 2.9 KB.']);
    }],
    ['semextensao', { large: true }, (r) => {
      assert.equal(lines(r.hex).length, Math.ceil(3000 / 16));
      assert.deepEqual(r.notes, []);
    }],
    ['cem.bin', {}, (r) => {
      const l = lines(r.hex);
      assert.equal(l.length, 7);
      const bytes = Array.from({ length: 4 }, (_, i) => ((96 + i) * 7) & 255);
      const hex = bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ').padEnd(47, ' ');
      const chars = bytes.map((b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : '·')).join('');
      assert.equal(l[6], `000060  ${hex}  ${chars}`);
    }],
    ['relatorio.docx', {}, (r) => {
      assert.deepEqual(r.h4, ['Relatório <b>final</b>']);
      assert.deepEqual(r.p, ['Primeiro parágrafo com <b>dados</b>', 'antes\tdepois\nlinha nova', 'Fim do texto', 'Pasta']);
      assert.deepEqual(r.notes, ['Texto extraído do documento. A formatação, as imagens e os gráficos originais não são exibidos.']);
      assert.deepEqual(r.evidence, [true]);
    }],
    ['enorme.docx', {}, (r) => {
      assert.match(r.bad[0], /^Não foi possível pré-visualizar\.parte grande demais O arquivo pode estar danificado/);
      assert.equal(lines(r.hex).length, Math.ceil(Math.min(1024, row('enorme.docx').size) / 16));
    }],
    ['planilha.xlsx', {}, (r) => {
      // sheet2 before sheet10; 20 columns show A to P.
      assert.deepEqual(r.th, ['', ...'ABCDEFGHIJKLMNOP']);
      assert.deepEqual(r.rows[0], ['1', ...Array.from({ length: 16 }, (_, c) => String(100 + c))]);
      assert.deepEqual(r.rows[3].slice(0, 4), ['4', HOSTILE[0], 'em linha', '']);
      assert.deepEqual(r.evidence, [true]);
    }],
    ['apresentacao.pptx', {}, (r) => {
      assert.deepEqual(r.slides, ['Slide 1Título umponto AImagem', 'Slide 2Sem texto.', 'Slide 3Décimo slide']);
    }],
    ['texto.odt', {}, (r) => {
      assert.deepEqual(r.p, ['Parágrafo do ODT', 'Segundo parágrafo']);
      assert.deepEqual(r.h4, []);
    }],
    ['tabela.ods', {}, (r) => {
      assert.deepEqual(r.th, []);
      assert.deepEqual(r.rows, [['a1', 'b1'], ['a2']]);
    }],
    ['slides.odp', {}, (r) => assert.deepEqual(r.slides, ['Slide 1Primeira página ODPdetalhe', 'Slide 2Sem texto.'])],
    ['mil.zip', {}, (r) => {
      assert.equal(r.zip.length, 400);
      assert.deepEqual(r.zip[0], ['pasta0000/arquivo.txt', '11 B']);
      assert.equal(r.notes.at(-1), '1000 item(ns) no arquivo compactado.');
    }],
    ['comentario.zip', {}, (r) => {
      assert.match(r.bad[0], /diretório do ZIP não encontrado \(arquivo possivelmente incompleto\)/);
      assert.equal(lines(r.hex).length, 64);
    }],
    ['nomes.zip', { large: true }, (r) => {
      assert.deepEqual(r.zip, [[HOSTILE[0], '1 B'], [HOSTILE[1] + '/', 'pasta'], ['ok.txt', '1.5 KB'], ['Fechar', '1 B']]);
      assert.equal(r.notes.at(-1), '4 item(ns) no arquivo compactado.');
    }],
    ['clipe.mp4', {}, (r) => {
      assert.deepEqual(r.buttons, [['open', 'Reproduzir em tela grande']]);
      assert.deepEqual(r.why, []);
    }],
    ['clipe.mp4', { large: true, inlineMedia: false }, (r) => {
      assert.deepEqual(r.buttons, [['ext', 'Abrir no player do sistema']]);
      assert.deepEqual(r.why, ['Neste app o vídeo abre no seu player: o navegador embutido do Linux não traz os codecs e travaria a janela.']);
    }],
    ['clipe.mp4', { large: true }, (r) => assert.equal(r.media, 'pv-video')],
    ['utf8.txt', { badUrl: true }, (r) => {
      assert.match(r.bad[0], /leitura falhou \(404\)/);
      assert.deepEqual(r.hex, []);
    }],
  ];
  for (const [name, opts, check] of cases) {
    const r = await show(row(name), opts);
    try {
      check(r);
      assert.equal(r.pwned, false);
    } catch (e) {
      e.message = `${name} ${JSON.stringify(opts)}: ${e.message}\n${JSON.stringify(r).slice(0, 1500)}`;
      throw e;
    }
  }
});

test("in English the interface is translated and the file's own text is not", async () => {
  await page.evaluate(async () => (await import('/i18n.js')).setLang('en'));
  try {
    let r = await show(row('relatorio.docx'));
    assert.deepEqual(r.p.slice(-2), ['Fim do texto', 'Pasta']);
    assert.deepEqual(r.notes, ['Text extracted from the document. The original formatting, images and charts are not shown.']);
    r = await show(row('apresentacao.pptx'));
    assert.equal(r.slides[0], 'Slide 1Título umponto AImagem');
    r = await show(row('nomes.zip'));
    assert.deepEqual(r.zip.at(-1), ['Fechar', '1 B']);
    assert.equal(r.notes.at(-1), '4 item(s) in the archive.');
  } finally {
    await page.evaluate(async () => (await import('/i18n.js')).setLang('pt'));
  }
});

test('an empty file says so for every kind; video and audio keep their card', async () => {
  for (const ext of ['jpg', 'txt', 'zip', 'docx', 'pdf', 'bin', 'mp4', 'mp3']) {
    const r = await show({ id: 1, name: 'vazio.' + ext, ext, size: 0 });
    if (ext === 'mp4' || ext === 'mp3') assert.equal(r.buttons[0][0], 'open', ext);
    else assert.deepEqual(r.notes, ['Arquivo vazio.'], ext);
  }
});

test('the media card runs the caller: open inside, or the system player', async () => {
  await show(row('clipe.mp4'));
  await page.click('#pvHost [data-pv="open"]');
  await show(row('clipe.mp4'), { inlineMedia: false });
  await page.click('#pvHost [data-pv="ext"]');
  assert.deepEqual(await page.evaluate(() => [window.__opened, window.__external]), [0, 1]);
});

test("PDFs: pdfinfo's page count, the last page drawn, the buttons held at the ends", async () => {
  for (const name of ['tres.pdf', 'grande.pdf']) {
    const info = execFileSync('pdfinfo', [originals.get(name)]).toString();
    const pages = Number(/Pages:\s+(\d+)/.exec(info)[1]);
    const r = await show(row(name), { large: true });
    assert.deepEqual(r.label, [`Página 1 de ${pages}`], name + JSON.stringify(r).slice(0, 600));
    await page.click('#pvHost [aria-label="Página anterior"]');
    await page.waitForTimeout(200);
    assert.equal(await page.textContent('#pvHost .pv-pdflabel'), `Página 1 de ${pages}`);
    for (let n = 2; n <= pages; n++) {
      await page.click('#pvHost [aria-label="Próxima página"]');
      await page.waitForFunction((k) => document.querySelector('#pvHost').getAttribute('data-page') === String(k), n, { timeout: 60000 });
    }
    await page.click('#pvHost [aria-label="Próxima página"]');
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('#pvHost .pv-pdflabel'), `Página ${pages} de ${pages}`);
    // The last page has drawn: its canvas holds ink, not only white.
    const inked = await page.$eval('#pvHost canvas', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let dark = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] < 600) dark++;
      return dark / (d.length / 4);
    });
    assert.ok(inked > 0.01, `${name}: ${inked}`);
    if (name === 'tres.pdf') await page.screenshot({ path: shotPath('preview-pdf-last.png') });
  }
});

// The drawn page's box and the box of the pane that holds it, in page pixels.
const canvasBox = (host, pane) =>
  page.$eval(
    host,
    (h, p) => {
      const c = h.querySelector('canvas').getBoundingClientRect();
      const b = h.closest(p).getBoundingClientRect();
      return { canvas: [c.left, c.right], pane: [b.left, b.right], scrolls: h.scrollWidth > h.clientWidth + 1 };
    },
    pane,
  );
const canvasFits = (box) => box.canvas[0] >= box.pane[0] - 0.5 && box.canvas[1] <= box.pane[1] + 0.5 && !box.scrolls;
const assertCanvasFits = (box, where) => {
  assert.ok(box.canvas[0] >= box.pane[0] - 0.5 && box.canvas[1] <= box.pane[1] + 0.5, `${where}: ${JSON.stringify(box)}`);
  assert.equal(box.scrolls, false, `${where} scrolls sideways: ${JSON.stringify(box)}`);
};
// The page is drawn again after a layout change: a busy machine takes its
// time, so the canvas is given a generous while to come to fit its pane.
const canvasFitsSoon = async (host, pane, where) => {
  const end = Date.now() + 60000;
  let box = await canvasBox(host, pane);
  while (!canvasFits(box) && Date.now() < end) {
    await page.waitForTimeout(100);
    box = await canvasBox(host, pane);
  }
  assertCanvasFits(box, where);
};

test('the explorer shows every kind in its inspector and lightbox', async () => {
  await mountExplorer(page, job, { height: 860 });
  await settled(page);
  await page.click('.xp-vbtn[data-view="list"]');
  const names = ['foto.jpg', 'relatorio.docx', 'planilha.xlsx', 'apresentacao.pptx', 'mil.zip', 'longo.txt', 'semextensao', 'tres.pdf', 'clipe.mp4', 'comentario.zip'];
  for (const name of names) {
    // The search keeps this one file (the first letter is lost on FAT).
    await page.fill('#xpQ', name.slice(1));
    await settled(page);
    await page.waitForFunction((n) => {
      const rows = document.querySelectorAll('.xp-lrow[data-i]');
      return rows.length === 1 && rows[0].querySelector('.xp-lnm').textContent.slice(1) === n.slice(1);
    }, name, { timeout: 60000 });
    await page.click('.xp-lrow[data-i="0"] .xp-lname');
    await page.waitForFunction(() => {
      const h = document.querySelector('#xpPv');
      return h && !h.querySelector('.pv-loading') && (!h.querySelector('.pv-pdfbar') || h.getAttribute('data-page'));
    }, null, { timeout: 60000 });
    await page.waitForTimeout(250);
    const kind = await page.textContent('#xpInsp .xp-isub');
    assert.ok(kind.length > 0);
    await page.screenshot({ path: shotPath(`preview-inspector-${name}.png`) });
    if (name === 'tres.pdf') await canvasFitsSoon('#xpPv', '#xpInsp', 'inspector');
    await page.click('#xpInsp [data-act="lightbox"]');
    await page.waitForSelector('#lightbox[open]');
    await page.waitForFunction(() => {
      const h = document.querySelector('#lbHost');
      return h && !h.querySelector('.pv-loading') && (!h.querySelector('.pv-pdfbar') || h.getAttribute('data-page'));
    }, null, { timeout: 60000 });
    await page.waitForTimeout(250);
    await page.screenshot({ path: shotPath(`preview-lightbox-${name}.png`) });
    if (name === 'tres.pdf') {
      await canvasFitsSoon('#lbHost', '#lightbox', 'lightbox');
      // A page drawn for a wider window still fits once the window narrows
      // (or a scroll bar takes its room): the canvas follows its pane.
      const size = page.viewportSize();
      await page.setViewportSize({ width: 900, height: size.height });
      await canvasFitsSoon('#lbHost', '#lightbox', 'narrowed lightbox');
      await page.setViewportSize(size);
    }
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(page.errors, []);
});

void fs;
void path;
