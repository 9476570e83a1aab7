// The results explorer with 1,000,000 found files in 50,000 folders, in
// Chromium, against the found-list test server (zelto-serve-filled, built
// with the benchmarks): how soon the first 2,000 rows are on screen after
// createExplorer and the 30,000 held; the frame intervals and long tasks of
// wheel scrolling through the grid; the navigation panel's repaint; and how
// soon marking the root shows its count.
// The found list has no source, so the server has no thumbnails: the page's
// thumbnail requests are answered with real JPEGs (16 made by ffmpeg, by id),
// as a scan of photos would show them, since painting them is the cost.
//
//   node bench/explorer_page.mjs [zelto-serve-filled] [files] [folders]
//   (node bench/explorer_page.mjs build/release/bench/zelto-serve-filled 3600 60:
//    a finished scan of 3,600 photos)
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

const server = process.argv[2] || path.join(here, '..', 'build', 'release', 'bench', 'zelto-serve-filled');
const FILES = Number(process.argv[3] || 1000000);
const FOLDERS = Number(process.argv[4] || 50000);

// ---- The found list ----

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelto-bench-explorer-'));
const listPath = path.join(dir, 'found.json');
{
  const out = fs.openSync(listPath, 'w');
  let chunk = '[';
  for (let id = 1; id <= FILES; id++) {
    const f = {
      id,
      name: `IMG_${String(id).padStart(7, '0')}.JPG`,
      dir: `Pasta ${String(id % FOLDERS).padStart(5, '0')}`,
      ext: 'jpg',
      category: id % 10 === 0 ? 'document' : 'image',
      size: 100000 + (id % 977) * 1000,
      origin: 'fat',
      confidence: id % 3 === 0 ? 'medium' : 'high',
      data: { kind: 'extents', extents: [{ offset: 4096 * id, len: 4096 }] },
      modified: 1500000000 + id * 300,
      note: null,
    };
    chunk += (id > 1 ? ',' : '') + JSON.stringify(f);
    if (chunk.length > 1 << 20) {
      fs.writeSync(out, chunk);
      chunk = '';
    }
  }
  fs.writeSync(out, chunk + ']');
  fs.closeSync(out);
}

// ---- The thumbnails ----

const thumbs = [];
for (let k = 0; k < 16; k++) {
  const out = path.join(dir, `thumb-${k}.jpg`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=256x256:rate=1', '-vf', `hue=h=${k * 22}`,
    '-frames:v', '1', '-q:v', '4', out]);
  thumbs.push(fs.readFileSync(out));
}

const child = spawn(server, [listPath], { env: { ...process.env, ZELTO_CONFIG_DIR: dir }, stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(out.split('\n')[0].trim());
  });
  child.on('exit', (code) => reject(new Error('zelto-serve-filled ended: ' + code)));
});

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const results = [];
const report = (what, value, target, unit = 'ms') => {
  results.push({ what, value: Math.round(value * 10) / 10, target, ok: value <= target });
  console.log(`${what.padEnd(48)} ${String(Math.round(value * 10) / 10).padStart(9)} ${unit}   (target ≤ ${target} ${unit})`);
};

try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, locale: process.env.BENCH_LOCALE || 'pt-BR' });
  page.on('crash', () => console.error('the page crashed'));
  page.on('pageerror', (e) => console.error('page error: ' + e.message));
  await page.route('**/thumb/**', (route) => {
    const m = /\/thumb\/[^/]+\/(\d+)/.exec(new URL(route.request().url()).pathname);
    route.fulfill({ status: 200, contentType: 'image/jpeg', body: thumbs[Number(m ? m[1] : 0) % thumbs.length] });
  });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('versionTag').textContent !== '');
  // Start-up ends by drawing the home page into #main: the explorer goes in after it.
  await page.evaluate(async () => {
    await (await import('/app.js')).startup;
  });
  // The counts of a million files are computed once before timing, as a
  // scan's status polls would have done.
  await page.evaluate(async () => (await import('/app.js')).rpc('facets', { job: 'j1' }));

  // What the actions bar says once every row it holds has arrived.
  const heldText =
    FILES > 30000
      ? `(mostrando ${(30000).toLocaleString('pt-BR')})`
      : `${FILES.toLocaleString('pt-BR')} itens nesta vista`;
  const load = await page.evaluate(async (heldText) => {
    const app = await import('/app.js');
    const { createExplorer } = await import('/pages/explorer.js');
    localStorage.removeItem('zelto-view');
    const main = document.getElementById('main');
    main.innerHTML = '<div class="page wide fill"><div id="xpHost" style="flex:1;min-height:0;height:820px;display:flex;flex-direction:column"></div></div>';
    const t0 = performance.now();
    let first = null;
    let held = null;
    window.__xp = createExplorer({
      host: document.getElementById('xpHost'),
      job: 'j1',
      rpc: app.rpc,
      esc: app.esc,
      human: app.human,
      fileUrl: app.fileUrl,
      thumbUrl: app.thumbUrl,
      toast: app.toast,
      onRecover: () => {},
      getSettings: () => app.SETTINGS,
    });
    await new Promise((resolve) => {
      const tick = () => {
        if (first === null && document.querySelector('#xpSizer [data-i]')) first = performance.now() - t0;
        if (document.querySelector('#xpActions').textContent.includes(heldText)) {
          held = performance.now() - t0;
          resolve();
          return;
        }
        requestAnimationFrame(tick);
      };
      tick();
    });
    return { first, held };
  }, heldText);
  report('first 2,000 rows on screen', load.first, 1000);
  report('30,000 rows held', load.held, 5000);

  // Wheel scrolling through the grid: frame intervals and long tasks.
  await page.evaluate(() => {
    window.__frames = [];
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: 'longtask' });
    let last = performance.now();
    const frame = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (!window.__stopFrames) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  await page.mouse.move(800, 450);
  for (let i = 0; i < 240; i++) {
    await page.mouse.wheel(0, 400);
    await page.waitForTimeout(16);
  }
  const scrolling = await page.evaluate(() => {
    window.__stopFrames = true;
    window.__thumbsShown = [...document.querySelectorAll('#xpSizer img[data-th]')].filter((i) => i.complete && i.naturalWidth > 0).length;
    const f = window.__frames.slice(2).sort((a, b) => a - b);
    return {
      p95: f[Math.floor(f.length * 0.95)] || 0,
      longest: window.__long.length ? Math.max(...window.__long) : 0,
      top: document.getElementById('xpScroll').scrollTop,
      thumbs: window.__thumbsShown,
    };
  });
  console.log(`thumbnails drawn at the end of the scroll: ${scrolling.thumbs}; scrolled to ${Math.round(scrolling.top)} px`);
  report('wheel scrolling, p95 frame interval', scrolling.p95, 20);
  report('wheel scrolling, longest task', scrolling.longest, 50);

  // The panel with its 50,000 folders, repainted: a year opened.
  const panel = await page.evaluate(async () => {
    const win = document.querySelector("#xpNav .xp-fwin");
    const nodes = win ? Math.round(win.offsetHeight / 31) : 0;
    const chev = document.querySelector('#xpNav [data-chev^="y"]');
    const t = performance.now();
    chev.click();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return { nodes, ms: performance.now() - t };
  });
  console.log(`panel folder entries: ${panel.nodes}`);
  report('panel repaint', panel.ms, 100);

  // Marking the root in the folders view until its count shows.
  await page.click('.xp-vbtn[data-view="folders"]');
  await page.waitForSelector('#xpActions [data-act="markHere"]', { timeout: 120000 });
  const mark = await page.evaluate(async () => {
    const t = performance.now();
    document.querySelector('#xpActions [data-act="markHere"]').click();
    await new Promise((resolve) => {
      const tick = () => {
        if (/arquivos ·/.test(document.querySelector('#xpActions').textContent)) resolve();
        else requestAnimationFrame(tick);
      };
      tick();
    });
    return performance.now() - t;
  });
  report('marking the root shows its count', mark, 500);
} finally {
  await browser.close();
  child.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(results.every((r) => r.ok) ? 0 : 1);
