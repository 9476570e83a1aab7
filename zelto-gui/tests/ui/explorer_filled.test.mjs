// The explorer on the test server that holds a found list (no scan, no
// source): 45,000 matching files load in 15 pages of 2,000, 30,000 rows are
// held and the first 2,000 are drawn before the rest arrive; only rows near
// the visible band exist, in the grid and in the panel's 3,000 folders;
// thumbnails of a job without a source say so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, openPage, started } from './support.mjs';
import { foundRecord, mountExplorer, settled, shotsDir, startFilled } from './explorer_support.mjs';

const FILES = 45000;
const FOLDERS = 3000;
let browser;
let server;
let page;
before(async () => {
  browser = await launch();
  const records = [];
  for (let id = 1; id <= FILES; id++) {
    records.push(
      foundRecord(id, {
        camera: id % 3 ? 'Canon EOS 80D' : null,
        gps: id % 5 === 0,
        category: id % 10 === 0 ? 'document' : 'image',
        ext: id % 10 === 0 ? 'pdf' : 'jpg',
        dir: `DCIM/${1000 + (id % FOLDERS)}CANON`,
      }),
    );
  }
  server = await startFilled(records);
  page = await openPage(browser, { viewport: { width: 1440, height: 900 } });
  await page.goto(server.url);
  await started(page);
});
after(async () => {
  await browser.close();
  server.stop();
});

test('45,000 matching files: 15 pages, 30,000 rows held, the first 2,000 drawn before the rest arrive', async () => {
  await page.evaluate(() => localStorage.clear());
  await mountExplorer(page, server.job);
  // A job without a source: the status says so before any thumbnail fails.
  await page.evaluate(() => window.__xp.onStatus({ status: 'done', found: 45000, enriching: null, source: false }));
  await page.waitForFunction(() => /mostrando 30\.000/.test(document.querySelector('#xpActions').textContent), null, { timeout: 60000 });
  await settled(page);
  const pages = await page.evaluate(() => window.__calls.filter((c) => c.method === 'results'));
  assert.deepEqual(
    pages.map((c) => [c.params.query.offset, c.params.query.limit]),
    Array.from({ length: 15 }, (_, k) => [k * 2000, 2000]),
  );
  // Nothing drawn while the first page was asked, rows on screen from the
  // second request after it on, while pages were still arriving.
  assert.equal(pages[0].drawn, 0);
  assert.ok(pages[2].drawn > 0, JSON.stringify(pages.map((c) => c.drawn)));
  assert.equal(await page.textContent('#xpActions .xp-ainfo'), '45.000 itens nesta vista (mostrando 30.000)');
  // Only the band near the view exists, at the top and at the bottom.
  const top = await page.$$eval('#xpSizer [data-i]', (e) => e.length);
  assert.ok(top > 0 && top < 400, String(top));
  await page.$eval('#xpScroll', (s) => (s.scrollTop = s.scrollHeight));
  await page.waitForFunction(() => document.querySelector('#xpSizer [data-i="29999"]') !== null, null, { timeout: 120000 });
  const bottom = await page.$$eval('#xpSizer [data-i]', (els) => els.map((e) => Number(e.getAttribute('data-i'))));
  assert.ok(bottom.length < 400 && bottom.includes(29999), String(bottom.length));
  await page.$eval('#xpScroll', (s) => (s.scrollTop = 0));
  await page.waitForTimeout(300);
  // Thumbnails of a job without a source: the disconnected block, not the warning.
  await page.waitForFunction(() => document.querySelectorAll('.xp-ico[title="Origem desconectada: sem miniatura"]').length > 0);
  assert.equal(await page.$$eval('.xp-ico.c-bad', (e) => e.length), 0);
  await page.click('.xp-tile[data-i="4"] .xp-thumb');
  await page.waitForSelector('#xpInsp .xp-ititle');
  await page.screenshot({ path: path.join(shotsDir(), 'explorer-filled-inspector.png') });
});

test('the panel counts the found list; a camera and the GPS filter narrow to the core count', async () => {
  await page.evaluate(() => localStorage.clear());
  await mountExplorer(page, server.job);
  await settled(page);
  const facets = await page.evaluate(async () => (await import('/app.js')).rpc('facets', { job: 'j1' }));
  assert.equal(await page.textContent('#xpNav .xp-node[data-act="all"] .n'), facets.total.toLocaleString('pt-BR'));
  await page.click('#xpNav .xp-node[data-act="gps"]');
  await settled(page);
  assert.equal(await page.textContent('#xpCrumb .xp-ccount'), facets.gps.toLocaleString('pt-BR'));
  await page.click('#xpNav .xp-node[data-act="camera"]');
  await settled(page);
  const both = await page.evaluate(async () =>
    (await import('/app.js')).rpc('results', { job: 'j1', query: { has_gps: true, camera: 'Canon EOS 80D', limit: 1 } }),
  );
  assert.equal(await page.textContent('#xpCrumb .xp-ccount'), both.total.toLocaleString('pt-BR'));
  assert.deepEqual(await page.$$eval('#xpChips .xp-chip', (c) => c.map((x) => x.textContent)), ['Canon EOS 80D', 'Com GPS', 'Limpar filtros']);
  await page.click('#xpChips [data-chip="all"]');
  await settled(page);
  assert.equal(await page.textContent('#xpCrumb .xp-ccount'), facets.total.toLocaleString('pt-BR'));
});

test('3,000 folders in the panel: only entries near its visible band exist, the last one filters', async () => {
  await page.evaluate(() => localStorage.clear());
  await mountExplorer(page, server.job);
  await settled(page);
  await page.click('#xpNav .xp-node[data-v=\'"DCIM"\'] [data-chev]');
  const folders = () => page.$$eval('#xpNav .xp-node[data-act="folder"]', (e) => e.map((x) => x.getAttribute('data-v')));
  const first = await folders();
  assert.ok(first.includes('"DCIM/1000CANON"') && first.length < 120, String(first.length));
  // The section is as tall as every entry, so the panel scrolls to the last.
  await page.$eval('#xpNav', (n) => (n.scrollTop = n.scrollHeight));
  await page.waitForFunction(() => document.querySelector('#xpNav .xp-node[data-v=\'"DCIM/3999CANON"\']') !== null);
  const last = await folders();
  assert.ok(last.length < 120 && !last.includes('"DCIM/1000CANON"'), String(last.length));
  await page.click('#xpNav .xp-node[data-v=\'"DCIM/3999CANON"\']');
  await settled(page);
  const want = await page.evaluate(async () =>
    (await import('/app.js')).rpc('results', { job: 'j1', query: { folder: 'DCIM/3999CANON', limit: 1 } }),
  );
  assert.equal(want.total, FILES / FOLDERS);
  assert.equal(await page.textContent('#xpCrumb .xp-ccount'), String(want.total));
  // The chosen entry is drawn as chosen where the panel stands.
  assert.equal(await page.getAttribute('#xpNav .xp-node[data-v=\'"DCIM/3999CANON"\']', 'aria-pressed'), 'true');
  await page.screenshot({ path: path.join(shotsDir(), 'explorer-panel-folders-end.png') });
});
