// The cost of English at run time, measured in Chromium on the real page
// served by `zelto serve`: inserting 2,000 explorer-like rows (file names in
// a never-translated region) in English mode against the same insert in
// Portuguese, in the same run; and what an unchanged poll redraw through
// setHTML changes in the document (it must change nothing).
//
//   node bench/page_translation.mjs <zelto program>
//
// Prints the medians and the ratio; ends with status 1 when English costs
// more than 1.5 times Portuguese or the unchanged redraw mutates the page.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'zelto-gui', 'package.json'));
const { chromium } = require('playwright-core');

const zelto = process.argv[2] || path.join(here, '..', 'build', 'release', 'zelto-cli', 'zelto');
const ROWS = 2000;
const RUNS = 15;

const config = fs.mkdtempSync(path.join(os.tmpdir(), 'zelto-bench-'));
fs.writeFileSync(path.join(config, 'settings.json'), '{"lang": "pt", "ui_lang": "pt"}');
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
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('versionTag').textContent !== '');
  const result = await page.evaluate(
    async ([rows, runs]) => {
      const i18n = await import('/i18n.js');
      const app = await import('/app.js');
      const cats = ['alta', 'média', 'baixa'];
      let html = '';
      for (let i = 0; i < rows; i++) {
        html +=
          `<div class="xp-lrow" role="option" aria-selected="false" title="Recuperar este arquivo">` +
          `<span class="xp-chk"></span><span class="xp-thumb"><img alt="" loading="lazy"></span>` +
          `<span class="xp-lnm">IMG_${String(i).padStart(5, '0')}.JPG</span>` +
          `<span class="xp-ldate">12/03/2024 10:${String(i % 60).padStart(2, '0')}</span>` +
          `<span class="xp-lsize">${(i % 97) / 10 + 1} MB</span><span class="pill ok">${cats[i % 3]}</span></div>`;
      }
      const main = document.getElementById('main');
      const once = async () => {
        main.textContent = '';
        await new Promise((r) => requestAnimationFrame(r));
        const t0 = performance.now();
        const box = document.createElement('div');
        box.innerHTML = html;
        main.append(box);
        // The watcher runs before the script's turn ends; the layout is forced
        // so that both languages pay the same drawing work.
        await Promise.resolve();
        void main.offsetHeight;
        return performance.now() - t0;
      };
      const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const pt = [];
      const en = [];
      for (let r = 0; r < runs; r++) {
        i18n.setLang('pt');
        pt.push(await once());
        i18n.setLang('en');
        en.push(await once());
      }
      const translated = main.querySelector('.pill').textContent;
      const name = main.querySelector('.xp-lnm').textContent;

      // An unchanged poll: setHTML with the same text makes no mutation.
      const block = document.createElement('div');
      main.append(block);
      const poll = '<div class="stat"><b>1.234</b> arquivos encontrados</div>';
      app.setHTML(block, poll);
      await Promise.resolve();
      let mutations = 0;
      const obs = new MutationObserver((recs) => (mutations += recs.length));
      obs.observe(block, { subtree: true, childList: true, characterData: true, attributes: true });
      for (let i = 0; i < 100; i++) app.setHTML(block, poll);
      await Promise.resolve();
      obs.disconnect();
      i18n.setLang('pt');
      return { pt: median(pt), en: median(en), translated, name, mutations };
    },
    [ROWS, RUNS]);
  const ratio = result.en / result.pt;
  console.log(`insert ${ROWS} rows, median of ${RUNS}: Portuguese ${result.pt.toFixed(2)} ms, English ${result.en.toFixed(2)} ms, ratio ${ratio.toFixed(2)} (at most 1.5)`);
  console.log(`English row sample: confidence "${result.translated}", name "${result.name}"`);
  console.log(`unchanged redraws through setHTML: ${result.mutations} mutations (must be 0)`);
  if (ratio > 1.5 || result.mutations !== 0 || result.translated !== 'high' || result.name !== 'IMG_00000.JPG') status = 1;
} finally {
  await browser.close();
  server.kill('SIGTERM');
  fs.rmSync(config, { recursive: true, force: true });
}
process.exit(status);
