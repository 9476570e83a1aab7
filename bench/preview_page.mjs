// File previews in Chromium against `zelto serve`: the first page of a
// 300-page PDF of about 60 MB drawn in the large preview, with the bytes it
// read through the file address (every answer's Content-Range or length, as
// the page's network log records them); and a text preview of a 1 MiB file,
// which reads no more than its 24 KiB cap.
//
//   node bench/preview_page.mjs [zelto program]
//
// Prints each figure beside its target; ends with status 1 when one is missed.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'zelto-gui', 'package.json'));
const { chromium } = require('playwright-core');
const zelto = process.argv[2] || path.join(here, '..', 'build', 'release', 'zelto-cli', 'zelto');
const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 28, ...opts });

// ---- The disk: the PDF (Ghostscript, pages of noise kept losslessly) and a
// long text, deleted from a FAT32 volume ----

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelto-bench-preview-'));
const PAGES = 300;
const SIDE = 256;
{
  const out = fs.openSync(path.join(dir, 'big.ps'), 'w');
  fs.writeSync(out, '%!PS\n');
  let x = 99;
  for (let p = 1; p <= PAGES; p++) {
    const noise = Buffer.alloc(SIDE * SIDE * 3);
    for (let k = 0; k < noise.length; k++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      noise[k] = x >>> 24;
    }
    fs.writeSync(out, `gsave 40 200 translate 500 500 scale ${SIDE} ${SIDE} 8 [${SIDE} 0 0 -${SIDE} 0 ${SIDE}] currentfile false 3 colorimage\n`);
    fs.writeSync(out, noise);
    fs.writeSync(out, `\ngrestore /Helvetica findfont 30 scalefont setfont 40 100 moveto (Pagina ${p}) show showpage\n`);
  }
  fs.closeSync(out);
}
const pdf = path.join(dir, 'big.pdf');
run('gs', ['-q', '-dNOPAUSE', '-dBATCH', '-dSAFER', '-sDEVICE=pdfwrite', '-dAutoFilterColorImages=false', '-sColorImageFilter=FlateEncode',
  '-dDownsampleColorImages=false', '-sOutputFile=' + pdf, path.join(dir, 'big.ps')]);
const pdfSize = fs.statSync(pdf).size;
const text = path.join(dir, 'long.txt');
fs.writeFileSync(text, 'uma linha de texto qualquer, repetida.\n'.repeat(Math.ceil((1 << 20) / 39)));
const img = path.join(dir, 'disk.img');
fs.writeFileSync(img, Buffer.alloc(0));
fs.truncateSync(img, 160 * 1024 * 1024);
run('sfdisk', ['-q', img], { input: 'start=2048, type=c\n', stdio: ['pipe', 'pipe', 'inherit'] });
run('mkfs.fat', ['-F', '32', '-s', '1', '-S', '512', '--offset', '2048', img, String(156 * 1024)]);
for (const f of [pdf, text]) run('mcopy', ['-i', img + '@@1M', f, '::/' + path.basename(f)]);
run('mdel', ['-i', img + '@@1M', '::/big.pdf', '::/long.txt']);

// ---- The server and the page ----

const child = spawn(zelto, ['serve'], { env: { ...process.env, ZELTO_CONFIG_DIR: dir }, stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(out.split('\n')[0].trim());
  });
});
const browser = await chromium.launch({ executablePath: process.env.ZELTO_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await (await browser.newContext({ locale: 'pt-BR', viewport: { width: 1400, height: 900 } })).newPage();
let fileBytes = 0;
let fileReads = 0;
page.on('response', async (res) => {
  if (!/\/file\//.test(res.url())) return;
  fileReads++;
  const range = /bytes (\d+)-(\d+)\//.exec(res.headers()['content-range'] || '');
  fileBytes += range ? Number(range[2]) - Number(range[1]) + 1 : Number(res.headers()['content-length'] || 0);
});
await page.goto(url);
await page.evaluate(async () => (await import('/app.js')).startup);
const rows = await page.evaluate(async (p) => {
  const app = await import('/app.js');
  const { job } = await app.rpc('scan_start', { path: p, options: { mode: 'quick' } });
  for (;;) {
    const st = await app.rpc('status', { job });
    if (st.status !== 'running' && !st.enriching) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const { items } = await app.rpc('results', { job, query: { limit: 10 } });
  return items.map((it) => ({ ...it, url: app.fileUrl(job, it.id) }));
}, img);

const show = (item, large) =>
  page.evaluate(
    async ([it, lg]) => {
      const { previews } = await import('/pages/explorer.js');
      await import('/preview.js');
      const main = document.getElementById('main');
      main.innerHTML = '<div id="h" style="width:900px;height:800px"></div>';
      const host = document.getElementById('h');
      const t0 = performance.now();
      previews.render(host, it, { url: it.url, large: lg });
      while (!host.getAttribute('data-page') && !host.querySelector('.pv-note') && performance.now() - t0 < 60000) {
        await new Promise((r) => setTimeout(r, 5));
      }
      return { ms: performance.now() - t0, shown: host.textContent.slice(0, 80) };
    },
    [item, large],
  );

let missed = false;
const report = (what, value, target, ok) => {
  console.log(`${what.padEnd(46)} ${value.padStart(14)}   target ${target}${ok ? '' : '   MISSED'}`);
  if (!ok) missed = true;
};
const pdfRow = rows.find((r) => r.ext === 'pdf');
const textRow = rows.find((r) => r.ext === 'txt');
// PDF.js loads once per page: its first load is part of the first PDF.
fileBytes = 0;
fileReads = 0;
const first = await show(pdfRow, true);
report(`PDF ${PAGES} pages, ${(pdfSize / 1e6).toFixed(1)} MB: first page drawn`, `${first.ms.toFixed(0)} ms`, '< 2000 ms', first.ms < 2000);
report(`  bytes read through the file address (${fileReads} reads)`, `${((100 * fileBytes) / pdfSize).toFixed(2)} %`, '< 10 %', fileBytes < pdfSize / 10);
const again = await show(pdfRow, true);
report('  the same again, PDF.js loaded', `${again.ms.toFixed(0)} ms`, '< 2000 ms', again.ms < 2000);
await new Promise((r) => setTimeout(r, 300));
fileBytes = 0;
await show(textRow, false);
await new Promise((r) => setTimeout(r, 300));
report('text preview of 1 MiB: bytes read', `${fileBytes} B`, '<= 24576 B', fileBytes <= 24576);

await browser.close();
child.kill('SIGTERM');
fs.rmSync(dir, { recursive: true, force: true });
process.exit(missed ? 1 : 0);
