// The ZIP reader and the office parsers of the previews over damaged
// archives, in Chromium (the parsers use its XML parser and decompression
// stream): the fixture's documents cut at every byte, each byte flipped, and
// hostile counts, sizes and offsets. Each case ends in a result or in one
// of the known failures, within bounded reads and time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launch, openPage, startServe, started, tempDir } from './support.mjs';
import { sourceFiles } from './preview_support.mjs';

let browser;
let server;
let page;
let files;
before(async () => {
  files = new Map(sourceFiles(tempDir('zelto-ui-zipmut-')));
  server = await startServe();
  browser = await launch();
  page = await openPage(browser);
  await page.goto(server.url);
  await started(page);
});
after(async () => {
  await browser.close();
  server.stop();
});

const KNOWN = [
  'diretório do ZIP não encontrado (arquivo possivelmente incompleto)',
  'diretório do ZIP inconsistente',
  'parte grande demais',
  'compressão não suportada',
  'leitura falhou (416)',
];

/**
 * Runs every mutation of the archive in the page: answers the failure
 * texts met (with counts), the most bytes one case asked for, the most
 * reads and the longest case in ms.
 */
function runMutations(name, ext, kinds) {
  const bytes = fs.readFileSync(files.get(name)).toString('base64');
  return page.evaluate(
    async ([b64, e, which]) => {
      const p = await import('/preview.js');
      const orig = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const seen = {};
      let maxBytes = 0;
      let maxReads = 0;
      let maxMs = 0;
      const one = async (buf) => {
        let asked = 0;
        let reads = 0;
        // As the file address answers: a range past the end is refused.
        const read = async (a, z) => {
          reads++;
          if (a > z || z >= buf.length || a < 0) throw new Error('leitura falhou (416)');
          asked += z - a + 1;
          return buf.slice(a, z + 1);
        };
        const t0 = performance.now();
        let out;
        try {
          const work = e === 'zip' ? p.zipDirectory(read, buf.length) : p.officeContent(e, read, buf.length);
          await Promise.race([work, new Promise((_, rej) => setTimeout(() => rej(new Error('timeout')), 5000))]);
          out = 'ok';
        } catch (err) {
          out = err.name === 'TypeError' ? 'TypeError' : err.message;
          if (/^parte .* ausente$/.test(out)) out = 'parte ausente';
        }
        seen[out] = (seen[out] || 0) + 1;
        maxBytes = Math.max(maxBytes, asked);
        maxReads = Math.max(maxReads, reads);
        maxMs = Math.max(maxMs, performance.now() - t0);
      };
      const le = (buf, at, v, n) => {
        for (let i = 0; i < n; i++) buf[at + i] = (v >>> (8 * i)) & 255;
      };
      if (which.includes('cut')) for (let k = 0; k < orig.length; k++) await one(orig.slice(0, k));
      if (which.includes('flip')) {
        for (let k = 0; k < orig.length; k++) {
          const m = orig.slice();
          m[k] ^= 0xff;
          await one(m);
        }
      }
      if (which.includes('hostile')) {
        let eocd = orig.length - 22;
        while (eocd > 0 && !(orig[eocd] === 0x50 && orig[eocd + 1] === 0x4b && orig[eocd + 2] === 5 && orig[eocd + 3] === 6)) eocd--;
        const cd = orig[eocd + 16] | (orig[eocd + 17] << 8) | (orig[eocd + 18] << 16) | (orig[eocd + 19] << 24);
        const edits = [
          [eocd + 10, 0xffff, 2], [eocd + 8, 0xffff, 2], [eocd + 12, 0xffffffff, 4], [eocd + 16, 0xffffffff, 4], [eocd + 16, 0, 4],
          [cd + 20, 0xffffffff, 4], [cd + 24, 0xffffffff, 4], [cd + 24, 0, 4], [cd + 42, 0xffffffff, 4], [cd + 42, 0x7fffffff, 4],
          [cd + 28, 0xffff, 2], [cd + 30, 0xffff, 2], [cd + 10, 0xffff, 2], [cd + 10, 0, 2], [26, 0xffff, 2], [28, 0xffff, 2],
        ];
        for (const [at, v, n] of edits) {
          const m = orig.slice();
          le(m, at, v, n);
          await one(m);
        }
      }
      return { seen, maxBytes, maxReads, maxMs };
    },
    [bytes, ext, kinds],
  );
}

test('damaged archives end in a result or a known failure, within bounded reads and time', async () => {
  const cases = [
    ['relatorio.docx', 'docx', ['cut', 'flip', 'hostile']],
    ['planilha.xlsx', 'xlsx', ['cut', 'flip', 'hostile']],
    ['apresentacao.pptx', 'pptx', ['cut', 'hostile']],
    ['texto.odt', 'odt', ['cut', 'hostile']],
    ['tabela.ods', 'ods', ['cut', 'hostile']],
    ['slides.odp', 'odp', ['cut', 'hostile']],
    ['nomes.zip', 'zip', ['cut', 'flip', 'hostile']],
    ['mil.zip', 'zip', ['hostile']],
  ];
  for (const [name, ext, kinds] of cases) {
    const size = fs.statSync(files.get(name)).size;
    const r = await runMutations(name, ext, kinds);
    const info = `${name}: ${JSON.stringify(r)}`;
    for (const text of Object.keys(r.seen)) {
      assert.ok(text === 'ok' || text === 'TypeError' || text === 'parte ausente' || KNOWN.includes(text), info);
    }
    assert.ok(!r.seen.timeout, info);
    // Nothing read beyond the archive's bytes, each a handful of times.
    assert.ok(r.maxBytes <= 8 * size, info);
    assert.ok(r.maxReads <= 20, info);
    assert.ok(r.maxMs < 2000, info);
    // Cutting the end record off is met as the Part's failure.
    if (kinds.includes('cut')) assert.ok(r.seen['diretório do ZIP não encontrado (arquivo possivelmente incompleto)'] > 0, info);
  }
});

test('a directory that claims more than the file holds, or a part that inflates past its size', async () => {
  const r = await page.evaluate(async () => {
    const p = await import('/preview.js');
    const mem = (buf) => async (a, z) => {
      if (a > z || z >= buf.length) throw new Error('leitura falhou (416)');
      return buf.slice(a, z + 1);
    };
    // A stored entry whose directory says 8 MiB + 1.
    const big = await p.zipPart(mem(new Uint8Array(64)), { method: 0, csize: 10, usize: 8 * 1024 * 1024 + 1, offset: 0 }).catch((e) => e.message);
    // A deflated entry that declares 10 bytes but inflates to 9 MiB.
    const raw = new Uint8Array(9 * 1024 * 1024);
    const deflated = new Uint8Array(await new Response(new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate-raw'))).arrayBuffer());
    const file = new Uint8Array(30 + deflated.length);
    file.set(deflated, 30);
    const bomb = await p.zipPart(mem(file), { method: 8, csize: deflated.length, usize: 10, offset: 0 }).catch((e) => e.message);
    const method = await p.zipPart(mem(file), { method: 12, csize: 1, usize: 1, offset: 0 }).catch((e) => e.message);
    return { big, bomb, method };
  });
  assert.deepEqual(r, { big: 'parte grande demais', bomb: 'parte grande demais', method: 'compressão não suportada' });
});
