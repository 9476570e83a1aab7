// The explorer on real scans through a real `zelto serve`: a FAT32 disk of
// deleted photos, documents and a damaged JPEG made here (cjpeg, exiftool,
// mtools), and the NTFS disk whose names are markup. Thumbnails, filters,
// the search box, the folders view, selection, folder marks checked file for
// file against the core's selection_count, the lightbox, status-driven
// reloads, and screenshots of each view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { HOSTILE, launch, openPage, startServe, started } from './support.mjs';
import { hostileDeletedNtfs, mountExplorer, photoDisk, scan, settled, shotsDir } from './explorer_support.mjs';

let browser;
let serve;
let job;
let page;
before(async () => {
  browser = await launch();
  serve = await startServe();
  page = await openPage(browser, { viewport: { width: 1440, height: 900 } });
  await page.goto(serve.url);
  await started(page);
  const done = await scan(page, photoDisk());
  assert.equal(done.status.status, 'done');
  job = done.job;
});
after(async () => {
  await browser.close();
  serve.stop();
});

const core = (method, params) => page.evaluate(async ([m, p]) => (await import('/app.js')).rpc(m, p), [method, params]);
const calls = (method) => page.evaluate((m) => window.__calls.filter((c) => c.method === m), method);
const info = () => page.textContent('#xpActions .xp-ainfo');
const shot = (name) => page.screenshot({ path: path.join(shotsDir(), name) });

async function fresh(options) {
  await page.evaluate(() => {
    localStorage.removeItem('zelto-view');
    localStorage.removeItem('zelto-tile');
  });
  await mountExplorer(page, job, options);
  await settled(page);
}

test('the grid shows real thumbnails, a warning for the damaged JPEG and icons for the rest', async () => {
  await fresh();
  const all = await core('results', { job, query: { limit: 5000 } });
  // Only rows near the visible band are drawn (the photos' dates make
  // several groups): the tiles at the top, then those at the bottom.
  const drawn = () => page.$$eval('.xp-tile', (els) =>
    els.map((e) => {
      const img = e.querySelector('img[data-th]');
      const ico = e.querySelector('.xp-ico');
      return {
        id: Number(e.getAttribute('data-id')),
        thumb: img ? [img.naturalWidth, img.naturalHeight] : null,
        ico: ico ? ico.className : null,
        title: ico ? ico.getAttribute('title') : null,
      };
    }),
  );
  const pictures = () =>
    page.waitForFunction(() => [...document.querySelectorAll('.xp-tile img[data-th]')].every((i) => i.complete));
  await pictures();
  const seen = new Map((await drawn()).map((t) => [t.id, t]));
  await page.$eval('#xpScroll', (el) => {
    el.scrollTop = el.scrollHeight;
  });
  await settled(page);
  await pictures();
  for (const t of await drawn()) seen.set(t.id, t);
  const tiles = [...seen.values()];
  assert.equal(tiles.length, all.total);
  const byId = new Map(all.items.map((r) => [r.id, r]));
  for (const t of tiles) {
    const row = byId.get(t.id);
    if (row.category !== 'image') {
      assert.equal(t.ico, `xp-ico c-${row.category}`, row.name);
    } else if (/uebrada/.test(row.name)) {
      assert.equal(t.thumb, null);
      assert.equal(t.ico, 'xp-ico c-bad');
      assert.equal(t.title, 'Não foi possível gerar a miniatura (arquivo possivelmente danificado)');
    } else {
      // Decoded pictures at the asked size: 150 px tiles on a 1× screen ask for 256.
      assert.ok(t.thumb && t.thumb[0] > 0 && Math.max(...t.thumb) <= 256, `${row.name}: ${t.thumb}`);
    }
  }
  assert.ok(all.items.some((r) => r.origin === 'carved' && r.category === 'image'));
  await shot('explorer-grid-light.png');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot('explorer-grid-dark.png');
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
});

test('"Fotos" narrows the total to the core count; one request follows a burst of typing', async () => {
  await fresh();
  const facets = await core('facets', { job });
  await page.click('#xpNav .xp-node[data-act="category"][data-v="\\"image\\""]');
  await settled(page);
  const photos = await core('results', { job, query: { category: 'image', limit: 1 } });
  assert.equal(photos.total, facets.categories.image);
  assert.equal(await page.textContent('#xpCrumb .xp-ccount'), String(photos.total));
  assert.equal(await page.$$eval('.xp-tile', (e) => e.length), photos.total);
  assert.match(await page.textContent('#xpChips'), /Fotos/);

  await page.evaluate(() => (window.__calls.length = 0));
  await page.click('#xpQ');
  // Typed inside the page, a key every 40 ms: keys sent from outside can
  // reach a loaded browser more than the search's pause apart, while the
  // page's own timers run in the order they are due, each key before the
  // pause that the previous one started.
  await page.evaluate(async (text) => {
    const box = document.getElementById('xpQ');
    for (const ch of text) {
      box.value += ch;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 40));
    }
  }, '  IMG_000 ');
  await page.waitForTimeout(700);
  await settled(page);
  const sent = await calls('results');
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.deepEqual(sent[0].params.query, { category: 'image', query: 'IMG_000', sort: 'date', offset: 0, limit: 2000 });
  const matching = await core('results', { job, query: { category: 'image', query: 'IMG_000', limit: 1 } });
  assert.equal(await page.textContent('#xpCrumb .xp-ccount'), String(matching.total));

  // Blanks only: no query key at all.
  await page.fill('#xpQ', '   ');
  await page.waitForTimeout(400);
  await settled(page);
  const last = (await calls('results')).at(-1);
  assert.equal('query' in last.params.query, false);
});

// A busy browser may take its time to handle a double click or a key: the
// path bar showing `want` is waited for, with a minute's deadline.
async function crumbIs(want) {
  const crumb = () => JSON.stringify([...document.querySelectorAll('#xpCrumb button')].map((x) => x.textContent));
  try {
    await page.waitForFunction(`(${crumb})() === ${JSON.stringify(JSON.stringify(want))}`, null, { timeout: 60000 });
  } catch (e) {
    throw new Error(`the path bar shows ${await page.evaluate(crumb)}, not ${JSON.stringify(want)}: ${e.message}`);
  }
}

// Opens a folder of the folders view: a click selects it, which opens the
// inspector and so narrows the list, whose rows are drawn anew; the double
// click follows on the rows as they are then. The driver checks that each
// press lands on the element it aimed at, and a row drawn anew between the
// two clicks of a double click is another element: on a loaded machine the
// folder was then not opened.
async function openFolder(d, want) {
  const row = `.xp-dir[data-dir="${d}"]`;
  await page.click(`${row} .xp-lname`);
  await page.waitForSelector(`${row}[data-cur="1"]`);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.dblclick(`${row} .xp-lname`);
  await crumbIs(want);
}

test('the folders view lists the root folders by path with "Por assinatura" last, and walks in and out', async () => {
  await fresh();
  await page.click('.xp-vbtn[data-view="folders"]');
  await settled(page);
  const browse = await core('browse', { job, path: '' });
  const rows = await page.$$eval('.xp-dir', (els) => els.map((e) => e.querySelector('b').textContent));
  assert.deepEqual(
    rows,
    browse.folders.map((f) => f.name),
  );
  assert.equal(rows.at(-1), 'Por assinatura');
  assert.deepEqual(rows.slice(0, -1), ['DCIM', 'a', 'docs']);
  // The files at the root itself follow the folder rows.
  assert.equal(await page.$$eval('.xp-lrow[data-i]', (e) => e.length), browse.total_files);
  // The view is remembered; double click goes into a folder, Backspace out.
  assert.equal(await page.evaluate(() => localStorage.getItem('zelto-view')), 'folders');
  await openFolder(0, ['Raiz', 'DCIM']);
  await settled(page);
  assert.deepEqual(await page.$$eval('#xpCrumb button', (b) => b.map((x) => x.textContent)), ['Raiz', 'DCIM']);
  await page.focus('#xpScroll');
  await page.keyboard.press('Backspace');
  await crumbIs(['Raiz']);
  await settled(page);
  assert.deepEqual(await page.$$eval('#xpCrumb button', (b) => b.map((x) => x.textContent)), ['Raiz']);
});

test("the explorer's folder marks agree with selection_count file for file", async () => {
  const out = await page.evaluate(async (j) => {
    const app = await import('/app.js');
    const m = await import('/pages/explorer.js');
    const all = (await app.rpc('results', { job: j, query: { limit: 5000 } })).items;
    const facets = await app.rpc('facets', { job: j });
    const folders = ['', '@carved', ...facets.folders.map((f) => f.path)];
    let seed = 7;
    const rand = (n) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    const disagreements = [];
    const check = async (fs, label) => {
      const selection = m.fsSelection(fs);
      const whole = await app.rpc('selection_count', { job: j, selection });
      let files = 0;
      let bytes = 0;
      for (const f of all) {
        const mine = m.fileOn(fs, f.id, m.dirOf(f));
        // The core's view of this one file: every other file excluded.
        const others = all.filter((g) => g.id !== f.id).map((g) => g.id);
        const one = await app.rpc('selection_count', { job: j, selection: { ...selection, exclude: [...selection.exclude, ...others] } });
        if ((one.files === 1) !== mine) disagreements.push([label, f.name, m.dirOf(f), mine, JSON.stringify(selection)]);
        if (mine) {
          files++;
          bytes += f.size;
        }
      }
      if (whole.files !== files || whole.bytes !== bytes) disagreements.push([label, 'totals', whole, files, bytes]);
    };
    // The scenarios: the root then a; a/b; "@carved".
    const s = m.newMarks();
    m.toggleDir(s, '');
    await check(s, 'root');
    m.toggleDir(s, 'a');
    await check(s, 'root without a');
    m.toggleDir(s, 'a/b');
    await check(s, 'and a/b');
    const c = m.newMarks();
    m.toggleDir(c, '@carved');
    await check(c, '@carved');
    for (let round = 0; round < 25; round++) {
      const fs = m.newMarks();
      const steps = 1 + rand(6);
      for (let k = 0; k < steps; k++) {
        if (rand(2)) m.toggleDir(fs, folders[rand(folders.length)]);
        else {
          const f = all[rand(all.length)];
          m.toggleFile(fs, f.id, m.dirOf(f));
        }
      }
      await check(fs, 'round ' + round);
    }
    return disagreements;
  }, job);
  assert.deepEqual(out, []);
});

test('marking in the folders view counts through the core and hands the selection to recovery', async () => {
  await fresh();
  await page.click('.xp-vbtn[data-view="folders"]');
  await settled(page);
  assert.match(await info(), /^4 pastas · 2 arquivos aqui$/);
  await page.evaluate(() => (window.__calls.length = 0));
  // Mark the root, unmark "a", then one file back inside "a".
  // Read in the same turn as the clicks: the count may come back a moment
  // later, before a separate read from here on a busy machine.
  const meanwhile = await page.evaluate(() => {
    document.querySelector('#xpActions [data-act="markHere"]').click();
    document.querySelector('.xp-dir[data-dir="1"] .xp-chk').click();
    return document.querySelector('#xpActions .xp-ainfo').textContent;
  });
  assert.equal(meanwhile, 'Calculando seleção…');
  await settled(page);
  const counts = await calls('selection_count');
  // Two changes 120 ms apart at most: only the last one was asked.
  assert.equal(counts.length, 1);
  assert.deepEqual(counts[0].params.selection, { folders: [''], ids: [], exclude: [], exclude_folders: ['a'] });
  const want = await core('selection_count', { job, selection: counts[0].params.selection });
  assert.equal(await info(), `${want.files} arquivos · ${await page.evaluate((b) => import('/app.js').then((m) => m.human(b)), want.bytes)}`);
  assert.deepEqual(
    await page.$$eval('.xp-dir', (els) => els.map((e) => e.getAttribute('data-state'))),
    ['on', 'off', 'on', 'on'],
  );
  await openFolder(1, ['Raiz', 'a']);
  await settled(page);
  await page.click('.xp-dir[data-dir="0"] .xp-chk'); // a/b marked inside the unmarked a
  await page.click('#xpCrumb button[data-go=""]');
  await settled(page);
  assert.deepEqual(
    await page.$$eval('.xp-dir', (els) => els.map((e) => e.getAttribute('data-state'))),
    ['on', 'mixed', 'on', 'on'],
  );
  await shot('explorer-folders-marks.png');
  await page.click('#xpActions [data-act="recoverSel"]');
  const target = await page.evaluate(() => window.__rec.at(-1));
  assert.deepEqual(target, { selection: { folders: ['', 'a/b'], ids: [], exclude: [], exclude_folders: ['a'] }, filtered: false });
  // Escape clears every mark and no count is asked.
  await page.evaluate(() => (window.__calls.length = 0));
  await page.focus('#xpScroll');
  await page.keyboard.press('Escape');
  await settled(page);
  assert.equal((await calls('selection_count')).length, 0);
  assert.match(await info(), /aqui$/);
});

test('Ctrl+A selects the whole view; Ctrl+click and "Selecionar grupo" start from the loaded rows', async () => {
  await fresh();
  const { total } = await core('results', { job, query: { limit: 1 } });
  await page.focus('#xpScroll');
  await page.keyboard.press('Control+a');
  assert.equal(await info(), `${total} selecionados (todos desta vista)`);
  await page.click('.xp-tile[data-i="2"] .xp-thumb', { modifiers: ['Control'] });
  assert.equal(await info(), `${total - 1} selecionados`);
  assert.equal(await page.getAttribute('.xp-tile[data-i="2"]', 'aria-selected'), 'false');

  await page.keyboard.press('Control+a');
  const group = await page.$eval('.xp-hsel', (b) => Number(b.getAttribute('data-n')));
  await page.hover('.xp-head');
  await page.click('.xp-hsel');
  assert.equal(await info(), `${group} ${group === 1 ? 'selecionado' : 'selecionados'}`);

  // "Recuperar selecionados" after Ctrl+A hands the filter, not ids.
  await page.click('#xpNav .xp-node[data-act="category"][data-v="\\"image\\""]');
  await settled(page);
  await page.focus('#xpScroll');
  await page.keyboard.press('Control+a');
  await page.click('#xpActions [data-act="recoverPicked"]');
  assert.deepEqual(await page.evaluate(() => window.__rec.at(-1)), { filter: { category: 'image' } });
  // A shift range from a click: ids in order.
  await page.click('.xp-tile[data-i="0"] .xp-thumb');
  // A chosen file gives the inspector its column and the grid flows again:
  // the range's end is clicked where it lies once that is done.
  await page.waitForFunction(() => document.querySelector('.xp:not([data-insp])') !== null, null, { timeout: 60000 });
  await settled(page);
  await page.click('.xp-tile[data-i="2"] .xp-thumb', { modifiers: ['Shift'] });
  await page.click('#xpActions [data-act="recoverPicked"]');
  const ids = await page.$$eval('.xp-tile', (els) => els.slice(0, 3).map((e) => Number(e.getAttribute('data-id'))));
  assert.deepEqual(await page.evaluate(() => window.__rec.at(-1)), { ids });
});

test('the inspector shows the current file; the lightbox steps and stops at the last item', async () => {
  await fresh();
  await page.click('.xp-vbtn[data-view="list"]');
  await page.click('.xp-lrow[data-i="0"] .xp-lname');
  await page.waitForSelector('#xpInsp .xp-ititle');
  const first = await page.$eval('.xp-lrow[data-i="0"] .xp-lnm', (e) => e.textContent);
  assert.equal(await page.textContent('#xpInsp .xp-ititle b'), first);
  await shot('explorer-list-inspector.png');
  const n = await page.$$eval('.xp-lrow[data-i]', (e) => e.length);
  await page.focus('#xpScroll');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#lightbox[open]');
  assert.equal(await page.isDisabled('#lightbox [data-lb="next"]'), true);
  assert.match(await page.textContent('#lightbox .lb-sub'), new RegExp(`${n} de ${n}$`));
  const lastName = await page.textContent('#lightbox .lb-title b');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#lightbox .lb-title b'), lastName);
  await page.keyboard.press('ArrowLeft');
  assert.match(await page.textContent('#lightbox .lb-sub'), new RegExp(`${n - 1} de ${n}$`));
  assert.equal(await page.isDisabled('#lightbox [data-lb="next"]'), false);
  await shot('explorer-lightbox.png');
  await page.click('#lightbox [data-lb="recover"]');
  assert.equal(await page.evaluate(() => document.getElementById('lightbox').open), false);
  const cur = await page.$eval('.xp-lrow[data-cur="1"]', (e) => Number(e.getAttribute('data-id')));
  assert.deepEqual(await page.evaluate(() => window.__rec.at(-1)), { ids: [cur] });
});

// Each step redraws the viewer: the focus must stay inside it, or the keys
// after the first one reach nothing.
test('the lightbox steps with the arrow keys for as long as it is open, the focus kept inside', async () => {
  await fresh();
  await page.click('.xp-vbtn[data-view="list"]');
  const n = await page.$$eval('.xp-lrow[data-i]', (e) => e.length);
  assert.ok(n >= 5, `${n} rows`);
  const names = await page.$$eval('.xp-lrow[data-i]', (rows) =>
    rows.sort((a, b) => a.dataset.i - b.dataset.i).map((r) => r.querySelector('.xp-lnm').textContent),
  );
  await page.dblclick('.xp-lrow[data-i="0"] .xp-lname');
  await page.waitForSelector('#lightbox[open]', { timeout: 60000 });
  const shown = () =>
    page.evaluate(() => {
      const d = document.getElementById('lightbox');
      return { name: d.querySelector('.lb-title b').textContent, pos: d.querySelector('.lb-sub').lastElementChild.textContent, inside: d.contains(document.activeElement) };
    });
  const seen = [await shown()];
  for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowLeft', 'ArrowLeft']) {
    await page.keyboard.press(key);
    seen.push(await shown());
  }
  const at = (i) => ({ name: names[i], pos: `${i + 1} de ${n}`, inside: true });
  assert.deepEqual(seen, [at(0), at(1), at(2), at(3), at(4), at(3), at(2)]);
  // A click on the viewer's body keeps the keys working too.
  await page.click('#lightbox .lb-foot span');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await shown(), at(3));
  // The explorer's cursor followed: closing leaves that row current.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('lightbox').open, null, { timeout: 60000 });
  assert.equal(await page.$eval('.xp-lrow[data-cur="1"]', (e) => e.dataset.i), '3');
});

test('status answers reload at most every 1.5 s while files are found, and always at the end', async () => {
  await fresh();
  await page.evaluate(() => (window.__calls.length = 0));
  const times = await page.evaluate(async () => {
    const t0 = performance.now();
    let found = 11;
    while (performance.now() - t0 < 4200) {
      window.__xp.onStatus({ status: 'running', found: found++, enriching: null, source: true });
      await new Promise((r) => setTimeout(r, 200));
    }
    const end = performance.now();
    window.__xp.onStatus({ status: 'done', found, enriching: null, source: true });
    await new Promise((r) => setTimeout(r, 300));
    return { end, reloads: window.__calls.filter((c) => c.method === 'results').map((c) => c.t) };
  });
  const r = times.reloads;
  assert.ok(r.length >= 3 && r.length <= 4, JSON.stringify(r));
  for (let i = 1; i < r.length - 1; i++) assert.ok(r[i] - r[i - 1] >= 1500, `${r[i] - r[i - 1]} ms`);
  assert.ok(r.at(-1) >= times.end, 'the end of the scan reloads');
  // Each status-driven reload also asks the counts again.
  assert.equal((await calls('facets')).length, r.length);
});

test('a running job whose list shows nothing loads it at once when files are counted; a list that shows some waits', async () => {
  const all = (await core('results', { job, query: { limit: 5000 } })).total;
  // The page's clock stands still through this test: every step below
  // falls within 1.5 s of the last load however slowly the machine runs it.
  await page.evaluate(() => {
    window.__realNow = Date.now;
    const t = Date.now();
    Date.now = () => t;
  });
  try {
    // The first load answered before the scan had listed anything.
    await page.route('**/rpc/results', (route) => route.fulfill({ json: { items: [], total: 0 } }), { times: 1 });
    await fresh();
    await page.evaluate(() => window.__xp.onStatus({ status: 'running', found: 0, enriching: null, source: true }));
    assert.equal(await page.textContent('#xpNone'), 'Os arquivos aparecem aqui assim que são encontrados.');
    // Counted within 1.5 s of that load: the list does not keep saying none
    // beside the count.
    await page.evaluate((n) => window.__xp.onStatus({ status: 'running', found: n, enriching: null, source: true }), all);
    await settled(page);
    assert.equal((await calls('results')).length, 2);
    assert.equal(await page.textContent('.xp-ccount'), String(all));
    assert.equal(await page.isHidden('#xpNone'), true);
    // Once it shows files, a new count waits its 1.5 s as before.
    await page.evaluate((n) => window.__xp.onStatus({ status: 'running', found: n + 1, enriching: null, source: true }), all);
    await settled(page);
    assert.equal((await calls('results')).length, 2);
  } finally {
    await page.evaluate(() => (Date.now = window.__realNow));
  }
});

test('a paused job that is stopped loads again, though no answer showed the pass after the stop under way', async () => {
  await fresh();
  const all = (await core('results', { job, query: { limit: 5000 } })).total;
  const status = (state) => page.evaluate(([n, s]) => window.__xp.onStatus({ status: s, found: n, enriching: null, source: true }), [all, state]);
  await status('running');
  await status('paused');
  await settled(page);
  const before = (await calls('results')).length;
  await status('paused');
  await settled(page);
  assert.equal((await calls('results')).length, before, 'an unchanged paused answer changes nothing');
  await status('stopped');
  await settled(page);
  assert.equal((await calls('results')).length, before + 1);
  assert.equal((await calls('facets')).length, before + 1);
});

test('the Dates filter shows the latest counts, whatever order their answers arrive in', async () => {
  const real = await core('facets', { job });
  const years = real.years.map((y) => String(y.year));
  assert.ok(years.length > 0 && !years.includes('2026'));
  // The counts asked for first answer last, from before the pass that gave
  // the photos their dates: all under the year they were copied in.
  let releaseFirst;
  const held = new Promise((r) => (releaseFirst = r));
  let n = 0;
  await page.route('**/rpc/facets', async (route) => {
    if (++n > 1) return route.continue();
    await held;
    await route.fulfill({ json: { ...real, years: [{ year: 2026, count: real.total, months: [{ month: 12, count: real.total }] }], undated: 0 } });
  });
  try {
    await page.evaluate(() => localStorage.removeItem('zelto-view'));
    await mountExplorer(page, job);
    await page.evaluate((t) => window.__xp.onStatus({ status: 'running', found: t, enriching: null, source: true }), real.total);
    await page.evaluate((t) => window.__xp.onStatus({ status: 'done', found: t, enriching: null, source: true }), real.total);
    await page.waitForFunction(() => window.__calls.filter((c) => c.method === 'facets').length === 2);
    await page.waitForSelector('.xp-node[data-act="year"]');
    releaseFirst();
    await settled(page);
    const shown = await page.$$eval('.xp-node[data-act="year"] .xp-nl', (els) => els.map((e) => e.textContent));
    assert.deepEqual(shown, years);
  } finally {
    releaseFirst();
    await page.unroute('**/rpc/facets');
  }
});

test('a job that ended before the first status loads again when the list shows less than it found, else not', async () => {
  const all = (await core('results', { job, query: { limit: 5000 } })).total;
  assert.ok(all > 0);
  // The first load answered while the scan was still listing (nothing yet);
  // the first status already says done: the list is loaded again.
  await page.route('**/rpc/results', (route) => route.fulfill({ json: { items: [], total: 0 } }), { times: 1 });
  await fresh();
  assert.equal(await info(), '0 itens nesta vista');
  await page.evaluate((n) => window.__xp.onStatus({ status: 'done', found: n, enriching: null, source: true }), all);
  await settled(page);
  assert.equal((await calls('results')).length, 2);
  assert.equal(await info(), `${all} itens nesta vista`);
  // Later answers of the ended job change nothing.
  await page.evaluate((n) => window.__xp.onStatus({ status: 'done', found: n, enriching: null, source: true }), all);
  await settled(page);
  assert.equal((await calls('results')).length, 2);

  // A first load that already holds every file is kept, even when the
  // status arrives while it is still on its way.
  await page.evaluate(() => localStorage.removeItem('zelto-view'));
  await mountExplorer(page, job);
  await page.evaluate((n) => window.__xp.onStatus({ status: 'done', found: n, enriching: null, source: true }), all);
  await settled(page);
  assert.equal((await calls('results')).length, 1);
  assert.equal(await info(), `${all} itens nesta vista`);
});

test('the drawers of narrow windows', async () => {
  await fresh();
  for (const width of [1100, 860]) {
    await page.setViewportSize({ width, height: 800 });
    await page.waitForTimeout(100);
    await page.click('#xpNavBtn');
    await page.waitForTimeout(400);
    await shot(`explorer-${width}-nav.png`);
    await page.click('#xpVeil', { position: { x: width - 20, y: 400 } });
    await page.click('.xp-tile[data-i="1"] .xp-thumb');
    await page.waitForFunction(() => document.querySelector('.xp').classList.contains('show-insp'), null, { timeout: 120000 });
    await shot(`explorer-${width}-inspector.png`);
    await page.click('#xpInsp [data-x="close"]');
  }
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('names from the disk show literally everywhere and make no element', { skip: process.getuid() !== 0 && 'ntfs-3g needs root for FUSE' }, async () => {
  const p = await openPage(browser, { viewport: { width: 1440, height: 900 } });
  await p.goto(serve.url);
  await started(p);
  const { job: j } = await scan(p, hostileDeletedNtfs(), 'quick');
  const rows = (await p.evaluate(async (jj) => (await import('/app.js')).rpc('results', { job: jj, query: { limit: 10 } }), j)).items;
  // The folders keep the markup; the file under b is the picture.
  const photo = rows.find((r) => r.dir === HOSTILE[1]);
  assert.ok(photo && rows.length === 2, JSON.stringify(rows));
  const [a, b] = HOSTILE;
  await p.evaluate(() => localStorage.clear());
  await mountExplorer(p, j);
  await settled(p);
  const seen = [];
  const look = async (where) => seen.push([where, await p.evaluate(() => document.body.innerText)]);
  await look('grid');
  // The hostile folder as a filter: chip, heading and panel.
  await p.evaluate((name) => {
    const nodes = [...document.querySelectorAll('#xpNav .xp-node[data-act="folder"]')];
    nodes.find((n) => n.querySelector('.xp-nl').textContent === name).click();
  }, b);
  await settled(p);
  assert.equal(await p.textContent('#xpChips .xp-chip span'), b);
  assert.equal(await p.textContent('#xpCrumb .xp-ctitle'), b);
  await p.click('.xp-tile[data-i="0"] .xp-thumb');
  await p.waitForSelector('#xpInsp .xp-ititle');
  await look('inspector');
  assert.equal(await p.textContent('#xpInsp .xp-ititle b'), photo.name);
  assert.equal(await p.textContent('#xpInsp dd.disk-text'), b);
  await p.focus('#xpScroll');
  await p.keyboard.press('Space');
  await p.waitForSelector('#lightbox[open]');
  assert.equal(await p.textContent('#lightbox .lb-title b'), photo.name);
  await p.keyboard.press('Escape');
  await p.click('.xp-vbtn[data-view="list"]');
  await look('list');
  await p.click('.xp-vbtn[data-view="folders"]');
  await settled(p);
  await look('folders');
  const folderNames = await p.$$eval('.xp-dir b', (els) => els.map((e) => e.textContent));
  assert.ok(folderNames.includes(a) && folderNames.includes(b), JSON.stringify(folderNames));
  for (const [where, text] of seen) assert.ok(text.includes(a) || text.includes(b), where);
  const made = await p.evaluate(() => ({
    pwned: window.__pwned,
    img: document.querySelectorAll('img[src="x"]').length,
    svg: [...document.querySelectorAll('svg')].filter((s) => s.hasAttribute('onload')).length,
  }));
  assert.deepEqual(made, { pwned: undefined, img: 0, svg: 0 });
  await p.screenshot({ path: path.join(shotsDir(), 'explorer-hostile-folders.png') });
  await p.context().close();
});

test('the inspector of a photo with a position: its coordinates, and the map only when maps are on', async () => {
  // Map tiles come from the network, which tests do not reach: a plain tile
  // stands in for each, so that the picture shows where they go.
  const tile = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mPs2LH/PwAGhwLjqlH1IQAAAABJRU5ErkJggg==',
    'base64',
  );
  const asked = [];
  await page.route('https://tile.openstreetmap.org/**', (route) => {
    asked.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'image/png', body: tile });
  });
  try {
    const all = await core('results', { job, query: { limit: 5000 } });
    // A deleted short FAT name keeps all but its first letter.
    const photo = all.items.find((r) => r.name === '_MG_0001.JPG');
    assert.ok(photo && photo.gps, JSON.stringify(photo));
    const open = async (maps) => {
      await fresh({ settings: { maps } });
      await page.click('.xp-vbtn[data-view="list"]');
      await page.click(`.xp-lrow[data-id="${photo.id}"] .xp-lname`);
      await page.waitForSelector('#xpInsp .xp-gpsb');
    };
    await open(true);
    assert.equal(await page.textContent('#xpInsp .xp-gpsb .mono'), '-23.55050, -46.63330');
    await page.waitForFunction(() => [...document.querySelectorAll('#xpInsp .xp-map img')].every((i) => i.complete && i.naturalWidth > 0));
    assert.equal(await page.$$eval('#xpInsp .xp-map img', (e) => e.length), 9);
    assert.equal(asked.length, 9);
    assert.equal(await page.isVisible('#xpInsp #xpOsm'), true);
    await shot('explorer-inspector-gps.png');
    await open(false);
    assert.equal(await page.textContent('#xpInsp .xp-gpsb .mono'), '-23.55050, -46.63330');
    assert.equal(await page.$$eval('#xpInsp .xp-map img', (e) => e.length), 0);
    assert.equal(asked.length, 9);
  } finally {
    await page.unroute('https://tile.openstreetmap.org/**');
  }
});
