// What following a long deep scan costs the page, measured in Chromium on
// the real page served by `zelto serve`: a deep scan of a sparse image that
// holds a small JPEG every few MiB (so the found count keeps growing) is
// started from the device page and followed by the scan page's polling.
// Meanwhile a PerformanceObserver records every long task (over 50 ms) of
// the page, and the browser's own main-thread figures (through the DevTools
// protocol) are sampled every two seconds against the number of status
// polls answered in that window: script time, style and layout time (what a
// poll's redraw costs), and all main-thread task time (which also holds the
// painting of the progress bar's animation between polls).
//
//   node bench/scan_page_polling.mjs [zelto program] [image GiB] [MiB between JPEGs]
//
// Prints one line per window (found count, polls, ms per poll) and the long
// tasks; ends with status 1 when there was a long task or the last third's
// script, style and layout time per poll is more than twice the first
// third's (the cost must stay flat as the found count grows). Run it on an
// otherwise idle machine: a busy one starves the page and shows long tasks
// that are not its own.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'zelto-gui', 'package.json'));
const { chromium } = require('playwright-core');

const zelto = process.argv[2] || path.join(here, '..', 'build', 'release', 'zelto-cli', 'zelto');
const GIB = Number(process.argv[3] || 24);
const EVERY_MIB = Number(process.argv[4] || 2);
const WINDOW_MS = 2000;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zelto-bench-poll-'));
const config = path.join(work, 'config');
fs.mkdirSync(config);
fs.writeFileSync(path.join(config, 'settings.json'), '{"lang": "pt", "ui_lang": "pt", "updates": false}');

// A 64 × 48 JPEG made by cjpeg, written every EVERY_MIB MiB of a sparse file.
function makeImage() {
  const w = 64;
  const h = 48;
  const pixels = Buffer.alloc(w * h * 3);
  for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 7) & 255;
  const ppm = path.join(work, 'in.ppm');
  fs.writeFileSync(ppm, Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), pixels]));
  const jpeg = execFileSync('cjpeg', ['-quality', '85', ppm]);
  const img = path.join(work, 'disk.img');
  const fd = fs.openSync(img, 'w');
  const size = GIB * 1024 ** 3;
  const step = EVERY_MIB * 1024 ** 2;
  for (let at = step; at + jpeg.length < size; at += step) fs.writeSync(fd, jpeg, 0, jpeg.length, at);
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
  return img;
}

const img = makeImage();
const server = spawn(zelto, ['serve'], { env: { ...process.env, ZELTO_CONFIG_DIR: config }, stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  let out = '';
  server.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(out.split('\n')[0].trim());
  });
  server.on('exit', (code) => reject(new Error('zelto serve ended: ' + code)));
});

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
let status = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  let polls = 0;
  page.on('requestfinished', (req) => {
    if (req.url().includes('/rpc/status')) polls++;
  });
  await page.goto(url);
  await page.evaluate(async () => {
    await (await import('/app.js')).startup;
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(Math.round(e.duration));
    }).observe({ type: 'longtask', buffered: false });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const sample = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const v = (name) => metrics.find((m) => m.name === name).value * 1000;
    return { script: v('ScriptDuration'), redraw: v('RecalcStyleDuration') + v('LayoutDuration'), task: v('TaskDuration') };
  };
  await page.evaluate(async (p) => {
    const home = await import('/pages/home.js');
    const device = await import('/pages/device.js');
    await device.openDevice(home.imageRecord(p));
  }, img);
  await page.click('#goDeep');
  await page.waitForSelector('[data-act="pause"]');
  // Only the scan page counts, not loading the page and the device page.
  await page.evaluate(() => (window.__long = []));
  const rows = [];
  for (;;) {
    const t0 = await sample();
    const p0 = polls;
    await page.waitForTimeout(WINDOW_MS);
    const t1 = await sample();
    const st = await page.evaluate(async () => (await import('/app.js')).S.status);
    const n = polls - p0;
    if (n > 0) {
      const r = {
        found: st ? st.found : 0,
        polls: n,
        script: (t1.script - t0.script) / n,
        redraw: (t1.redraw - t0.redraw) / n,
        task: (t1.task - t0.task) / n,
      };
      r.msPerPoll = r.script + r.redraw;
      rows.push(r);
      console.log(
        `found ${String(r.found).padStart(7)}  polls ${String(r.polls).padStart(2)}  script ${r.script.toFixed(2)}` +
          `  style+layout ${r.redraw.toFixed(2)}  all tasks ${r.task.toFixed(2)} ms/poll`);
    }
    if (!st || st.status !== 'running') break;
  }
  const long = await page.evaluate(() => window.__long);
  // Flatness is judged while files are being found; before that the bar is
  // indeterminate and its animation's style and layout work fills the windows.
  const growing = rows.filter((r) => r.found > 0).length >= 3 ? rows.filter((r) => r.found > 0) : rows;
  const third = Math.max(1, Math.floor(growing.length / 3));
  const mean = (rs) => rs.reduce((s, r) => s + r.msPerPoll, 0) / rs.length;
  const first = mean(growing.slice(0, third));
  const last = mean(growing.slice(-third));
  console.log(`windows ${rows.length} (${growing.length} while finding files); script+style+layout: first third ${first.toFixed(2)} ms/poll, last third ${last.toFixed(2)} ms/poll; long tasks: ${long.length ? long.join(', ') + ' ms' : 'none'}`);
  if (long.length) status = 1;
  if (growing.length >= 3 && last > 2 * first) status = 1;
} finally {
  await browser.close();
  server.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);
