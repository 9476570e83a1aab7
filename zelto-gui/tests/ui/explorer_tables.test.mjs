// The explorer's layout, filter and mark rules as tables, run in Chromium on
// the module the page serves: grid geometry, thumbnail sizes, date groups,
// the query sent for the filters, panel clicks, the folder tree of the
// panel, keyboard moves and the tri-state folder marks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, startServe } from './support.mjs';

let browser;
let serve;
let page;
before(async () => {
  browser = await launch();
  serve = await startServe();
  page = await openPage(browser);
  await page.goto(serve.url);
});
after(async () => {
  await browser.close();
  serve.stop();
});

const inPage = (fn, arg) => page.evaluate(fn, arg);

test('grid geometry follows the client width and the tile size', async () => {
  const rows = await inPage(async () => {
    const { geometry } = await import('/pages/explorer.js');
    const cases = [
      [1024, 'grid', 150],
      [1024, 'grid', 100],
      [724, 'grid', 300],
      [150, 'grid', 150],
      [1024, 'list', 150],
      [1024, 'folders', 300],
    ];
    return cases.map(([w, v, t]) => {
      const g = geometry(w, v, t);
      return [g.cols, g.tw, g.cap, g.rowH];
    });
  });
  assert.deepEqual(rows, [
    [6, 158, 42, 210],
    [9, 102, 0, 112],
    [2, 345, 42, 397],
    [1, 200, 42, 252],
    [1, 1000, 0, 54],
    [1, 1000, 0, 54],
  ]);
});

test('thumbnail sizes follow the drawn size and the pixel ratio', async () => {
  const sizes = await inPage(async () => {
    const { thumbSize } = await import('/pages/explorer.js');
    return [
      [158, 1],
      [158, 2],
      [326, 2],
      [200, 1],
      [201, 1],
      [330, 1],
      [331, 1],
    ].map(([tw, r]) => thumbSize(tw, r));
  });
  assert.deepEqual(sizes, [256, 384, 640, 256, 384, 384, 640]);
});

test('items are grouped by day unless fewer than 2.5 fall on a day', async () => {
  const out = await inPage(async () => {
    const { groupMode, groupKey } = await import('/pages/explorer.js');
    const day = (d, h) => ({ when: Date.UTC(2023, 4, d, h) / 1000 });
    const five = [day(1, 1), day(1, 2), day(1, 3), day(2, 1), day(2, 2)];
    const four = [day(1, 1), day(1, 2), day(2, 1), day(2, 2)];
    return {
      five: groupMode(five),
      four: groupMode(four),
      keys: [groupKey(five[0], 'day'), groupKey(five[0], 'month'), groupKey({ when: null }, 'month')],
    };
  });
  assert.deepEqual(out, { five: 'day', four: 'month', keys: ['2023-05-01', '2023-05', 'Sem data'] });
});

test('the filters become Query keys only while set, and panel clicks change them', async () => {
  const out = await inPage(async () => {
    const { toQuery, clearFilters, panelClick } = await import('/pages/explorer.js');
    const all = {
      ...clearFilters(),
      category: 'image',
      year: 2023,
      month: 5,
      undated: true,
      folder: '@raiz',
      camera: 'Canon EOS 80D',
      minConf: 'medium',
      gps: true,
      dedupe: true,
      bigOnly: true,
      mp1: true,
      query: 'praia',
    };
    let f = clearFilters();
    const steps = [];
    const click = (kind, value) => {
      f = panelClick(f, kind, value);
      steps.push([f.year, f.month, f.undated]);
    };
    click('year', 2023); // select the year
    click('month', [2023, 5]); // a month of it
    click('year', 2023); // the year while its month is selected: the whole year
    click('year', 2023); // the selected year again: cleared
    click('month', [2022, 3]);
    click('undated'); // "Sem data" clears year and month
    click('year', 2021); // a year clears "Sem data"
    click('month', [2021, 7]);
    click('month', [2021, 7]); // the selected month again: year and month cleared
    let g = panelClick(clearFilters(), 'category', 'video');
    const again = panelClick(g, 'category', 'video').category;
    g = panelClick(g, 'gps');
    return { empty: toQuery(clearFilters()), all: toQuery(all), steps, again, g: toQuery(g) };
  });
  assert.deepEqual(out.empty, {});
  assert.deepEqual(out.all, {
    category: 'image',
    year: 2023,
    month: 5,
    undated: true,
    folder: '@raiz',
    camera: 'Canon EOS 80D',
    min_confidence: 'medium',
    has_gps: true,
    dedupe: true,
    min_size: 30720,
    min_mp: 1,
    query: 'praia',
  });
  assert.deepEqual(out.steps, [
    [2023, null, false],
    [2023, 5, false],
    [2023, null, false],
    [null, null, false],
    [2022, 3, false],
    [null, null, true],
    [2021, null, false],
    [2021, 7, false],
    [null, null, false],
  ]);
  assert.equal(out.again, null);
  assert.deepEqual(out.g, { category: 'video', has_gps: true });
});

test('the panel tree keeps a collapsed folder closed next to an open sibling with a common prefix', async () => {
  const out = await inPage(async () => {
    const { visibleFolders } = await import('/pages/explorer.js');
    const folders = ['a', 'a/b', 'a/b/c', 'a/bc', 'a/bc/d', 'z'].map((path) => ({ path, depth: path.split('/').length - 1 }));
    const shown = (expanded, selected) =>
      visibleFolders(folders, new Set(expanded), selected).map((e) => `${e.f.path}${e.kids ? (e.turned ? 'v' : '>') : ''}`);
    return {
      closed: shown([], null),
      selBc: shown([], 'a/bc'),
      expandedB: shown(['da', 'da/b'], null),
      special: shown([], '@carved'),
    };
  });
  assert.deepEqual(out.closed, ['a>', 'z']);
  // a/bc selected opens a and a/bc, not a/b: "a/bc" does not begin with "a/b/".
  assert.deepEqual(out.selBc, ['av', 'a/b>', 'a/bc>', 'a/bc/d', 'z']);
  assert.deepEqual(out.expandedB, ['av', 'a/bv', 'a/b/c', 'a/bc>', 'z']);
  assert.deepEqual(out.special, ['a>', 'z']);
});

test('keys move the cursor by columns and pages, kept within the items', async () => {
  const out = await inPage(async () => {
    const { keyTarget } = await import('/pages/explorer.js');
    const n = 40;
    return [
      keyTarget('ArrowDown', 3, n, 6),
      keyTarget('ArrowDown', 36, n, 6),
      keyTarget('ArrowUp', 3, n, 6),
      keyTarget('PageDown', 0, n, 6),
      keyTarget('PageUp', 30, n, 6),
      keyTarget('ArrowRight', 39, n, 6),
      keyTarget('ArrowLeft', -1, n, 6),
      keyTarget('Home', 17, n, 6),
      keyTarget('End', 2, n, 6),
      keyTarget('ArrowDown', 5, n, 1),
      keyTarget('Tab', 5, n, 6),
    ];
  });
  assert.deepEqual(out, [9, 39, 0, 24, 6, 39, 0, 0, 39, 6, null]);
});

test('folder marks: the deepest marked or unmarked folder decides', async () => {
  const out = await inPage(async () => {
    const m = await import('/pages/explorer.js');
    const fs = m.newMarks();
    const states = (...ds) => ds.map((d) => m.dirState(fs, d));
    const log = [];
    m.toggleDir(fs, ''); // the root
    m.toggleDir(fs, 'a'); // unmark a inside it
    log.push(['root, then a off', states('', 'a', 'a/b', 'x', '@carved'), m.fileOn(fs, 1, 'x'), m.fileOn(fs, 2, 'a/b'), m.fsSelection(fs)]);
    m.toggleDir(fs, 'a/b');
    log.push(['a/b on again', states('', 'a', 'a/b', 'a/c'), m.fileOn(fs, 2, 'a/b'), m.fileOn(fs, 3, 'a/c')]);
    // One file out of a marked folder, then back.
    m.toggleFile(fs, 2, 'a/b');
    log.push(['file out', states('a/b'), m.fileOn(fs, 2, 'a/b'), [...fs.xfiles.keys()]]);
    m.toggleFile(fs, 2, 'a/b');
    log.push(['file back', states('a/b'), m.fileOn(fs, 2, 'a/b'), [...fs.xfiles.keys()]]);
    // A mixed folder toggled becomes wholly marked, replacing the inner marks.
    m.toggleDir(fs, 'a');
    log.push(['a whole', states('', 'a', 'a/b'), m.fsSelection(fs)]);
    // "@carved" lies only in itself and in the root.
    const c = m.newMarks();
    m.toggleDir(c, '@carved');
    log.push(['carved', m.dirState(c, '@carved'), m.dirState(c, ''), m.fileOn(c, 9, '@carved'), m.fileOn(c, 8, 'x')]);
    // The inner mark is replaced by the outer one.
    const d = m.newMarks();
    m.toggleDir(d, 'a/b');
    const before = m.dirState(d, 'a');
    m.toggleDir(d, 'a');
    log.push(['outer replaces inner', before, [...d.folders]]);
    // Marking the folder shown.
    const e = m.newMarks();
    m.toggleFile(e, 5, 'q');
    m.markWhole(e, 'q');
    log.push(['mark here', m.fsSelection(e), m.dirState(e, 'q')]);
    return log;
  });
  assert.deepEqual(out[0], [
    'root, then a off',
    ['mixed', 'off', 'off', 'on', 'on'],
    true,
    false,
    { folders: [''], ids: [], exclude: [], exclude_folders: ['a'] },
  ]);
  assert.deepEqual(out[1], ['a/b on again', ['mixed', 'mixed', 'on', 'off'], true, false]);
  assert.deepEqual(out[2], ['file out', ['mixed'], false, [2]]);
  assert.deepEqual(out[3], ['file back', ['on'], true, []]);
  assert.deepEqual(out[4], ['a whole', ['on', 'on', 'on'], { folders: [''], ids: [], exclude: [], exclude_folders: [] }]);
  assert.deepEqual(out[5], ['carved', 'on', 'mixed', true, false]);
  assert.deepEqual(out[6], ['outer replaces inner', 'mixed', ['a']]);
  assert.deepEqual(out[7], ['mark here', { folders: ['q'], ids: [], exclude: [], exclude_folders: [] }, 'on']);
});

test('the map takes 3 × 3 tiles around the point with the pin in the middle tile', async () => {
  const out = await inPage(async () => {
    const { mapTiles, osmUrl } = await import('/pages/explorer.js');
    // Near the edge of a tile and near the antimeridian.
    return [mapTiles(-23.5505, -46.6333), mapTiles(0.00001, 179.9999), osmUrl(-23.5505, -46.6333)];
  });
  for (const m of out.slice(0, 2)) {
    assert.equal(m.tiles.length, 9);
    assert.ok(m.left >= 100 / 3 && m.left < 200 / 3, String(m.left));
    assert.ok(m.top >= 100 / 3 && m.top < 200 / 3, String(m.top));
  }
  // São Paulo at zoom 15: x = ⌊(180 − 46.6333) / 360 × 32768⌋, y from the Mercator formula.
  assert.equal(out[0].tiles[4], 'https://tile.openstreetmap.org/15/12139/18590.png');
  assert.equal(out[0].tiles[0], 'https://tile.openstreetmap.org/15/12138/18589.png');
  // Tile numbers are not wrapped at the edge of the world.
  assert.equal(out[1].tiles[5], 'https://tile.openstreetmap.org/15/32768/16383.png');
  assert.equal(out[2], 'https://www.openstreetmap.org/?mlat=-23.5505&mlon=-46.6333#map=15/-23.5505/-46.6333');
});

test('metadata: "Dimensões" alone shows nothing; dates read as UTC; the map only when maps are on', async () => {
  const out = await inPage(async () => {
    const { metaMarkup } = await import('/pages/explorer.js');
    const { esc } = await import('/app.js');
    const gps = [-23.5505, -46.6333];
    const el = (html) => {
      const d = document.createElement('div');
      d.innerHTML = html;
      return d;
    };
    const onlyDims = metaMarkup({ kind: 'JPEG', fields: [['Dimensões', '4000 × 3000']], gps }, true, esc);
    const withMap = el(metaMarkup({ kind: 'JPEG', fields: [['Dimensões', '1 × 1'], ['Data original', '2023-05-01T09:12:00Z'], ['Modelo', '<b>x</b>']], gps }, true, esc));
    const noMap = el(metaMarkup({ kind: '', fields: [['Modelo', 'Canon']], gps }, false, esc));
    return {
      onlyDims,
      rows: [...withMap.querySelectorAll('dt')].map((d) => d.textContent),
      date: withMap.querySelectorAll('dd')[0].textContent,
      hostile: [withMap.querySelectorAll('dd')[1].textContent, withMap.querySelectorAll('dd b').length],
      tiles: withMap.querySelectorAll('.xp-map img').length,
      credit: !!withMap.querySelector('.xp-osmc'),
      noMapTiles: noMap.querySelectorAll('.xp-map img').length,
      noMapButton: !!noMap.querySelector('#xpOsm'),
      coords: noMap.querySelector('.xp-gpsb .mono').textContent,
    };
  });
  assert.equal(out.onlyDims, '');
  assert.deepEqual(out.rows, ['Data original', 'Modelo']);
  assert.equal(out.date, '1 de mai. de 2023, 09:12:00');
  assert.deepEqual(out.hostile, ['<b>x</b>', 0]);
  assert.equal(out.tiles, 9);
  assert.equal(out.credit, true);
  assert.equal(out.noMapTiles, 0);
  assert.equal(out.noMapButton, true);
  assert.equal(out.coords, '-23.55050, -46.63330');
});
