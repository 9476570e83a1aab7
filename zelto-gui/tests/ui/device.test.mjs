// The sidebar, the home page and the device page in Chromium against a real
// `zelto serve`, on a GPT image built here (sgdisk, mkfs.fat + mtools,
// mkfs.ext4, mkntfs). Route mocks stand in for the core only where a real
// one cannot answer that way (a failing disk, an empty device list).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, startServe, started, shotPath, tempDir, HOSTILE } from './support.mjs';
import { gptImage, GPT_PARTS } from './disk-images.mjs';

let browser;
let serve;
let hostileImg;
let tmp;
before(async () => {
  browser = await launch();
  serve = await startServe();
  tmp = tempDir('zelto-ui-dev-');
  // A file name that is markup, as ext4 and tmpfs allow.
  hostileImg = path.join(tmp, HOSTILE[0] + '.img');
  fs.symlinkSync(gptImage(), hostileImg);
});
after(async () => {
  await browser.close();
  serve.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// Runs fn(m, arg) in the page with m = {app, home, device, scan}, the page's
// own module instances.
async function mods(page, fn, arg) {
  await page.evaluate(async () => {
    window.__m = window.__m || {
      app: await import('/app.js'),
      home: await import('/pages/home.js'),
      device: await import('/pages/device.js'),
      scan: await import('/pages/scan.js'),
    };
  });
  return page.evaluate(`(${fn.toString()})(window.__m, ${JSON.stringify(arg === undefined ? null : arg)})`);
}

async function fresh(options = {}) {
  const page = await openPage(browser, options);
  await page.goto(serve.url);
  await started(page);
  return page;
}

async function openImageThroughSidebar(page, file) {
  await page.click('#openImageBtn');
  await page.fill('#dlg input[name="value"]', file);
  await page.click('#dlg button[value="ok"]');
  await page.waitForSelector('.diskmap');
}

test('an image opened from the sidebar shows its layout, map, legend and health, and its markup name stays text', async () => {
  const page = await fresh();
  await openImageThroughSidebar(page, hostileImg);
  await page.waitForSelector('#healthArea section');
  const got = await page.evaluate(() => ({
    heading: document.querySelector('.dev-head h1').textContent,
    headingEvidence: !!document.querySelector('.dev-head h1 .disk-text'),
    sub: document.querySelector('.dev-head .sub').textContent,
    segs: [...document.querySelectorAll('.diskmap .seg')].map((s) => ({
      cls: s.className,
      flex: parseFloat(getComputedStyle(s).flexGrow),
      bold: s.querySelector('b').textContent,
      title: s.title,
    })),
    mapRole: [document.querySelector('.diskmap').getAttribute('role'), document.querySelector('.diskmap').getAttribute('aria-label')],
    legend: [...document.querySelectorAll('.legend .lg-item')].map((l) => l.textContent),
    health: document.querySelector('#healthArea').textContent,
    made: document.querySelectorAll('#main img, #main svg, #sidebar .dev-name img').length,
    pwned: window.__pwned === undefined ? null : window.__pwned,
  }));
  assert.equal(got.heading, HOSTILE[0] + '.img');
  assert.ok(got.headingEvidence);
  // The page's own record has size 0: the layout's size shows instead.
  assert.equal(got.sub, 'Imagem · 50.0 MB · ' + hostileImg);
  // Start order, the gap striped between FAT and ext, every factor ≥ 1.4.
  assert.deepEqual(got.segs.map((s) => s.cls), ['seg fs-fat', 'seg gap', 'seg fs-ext', 'seg fs-ntfs']);
  for (const s of got.segs) assert.ok(s.flex >= 1.4, JSON.stringify(s));
  assert.ok(Math.abs(got.segs[0].flex - (GPT_PARTS[0].len / (50 * 1048576)) * 100) < 1e-6);
  assert.equal(got.segs[1].title, 'Espaço não particionado: 2.0 MB');
  // The GPT name of the ext partition is markup: shown as text.
  assert.equal(got.segs[2].bold, HOSTILE[1]);
  assert.equal(got.segs[2].title, 'ext2/3/4 · 4.0 MB');
  assert.deepEqual(got.mapRole, ['img', 'Mapa do disco']);
  assert.equal(got.legend[0], 'Partição 1 FAT32 · 34.0 MB · FOTOS');
  assert.equal(got.legend[1], 'Partição 2 ext2/3/4 · 4.0 MB · ' + HOSTILE[1]);
  assert.equal(got.legend[3], 'Espaço não particionado 2.0 MB');
  assert.equal(got.health, 'Saúde do discoImagem de disco: não há SMART para avaliar.');
  assert.equal(got.made, 0);
  assert.equal(got.pwned, null);
  // The core was asked with the chosen path, and nothing else was started.
  const inspect = page.rpcLog.filter((r) => r.method === 'inspect');
  assert.deepEqual(inspect.map((r) => r.params), [{ path: hostileImg }]);
  assert.deepEqual(page.rpcLog.filter((r) => r.method === 'health').map((r) => r.params), [{ path: hostileImg }]);
  await page.screenshot({ path: shotPath('device-light.png'), fullPage: true });
  await page.click('[data-theme-pick="dark"]');
  await page.screenshot({ path: shotPath('device-dark.png'), fullPage: true });
  // In English the interface words change and the names from the disk do not.
  await page.click('[data-theme-pick="light"]');
  await page.evaluate(async () => (await import('/i18n.js')).setLang('en'));
  const en = await page.evaluate(() => ({
    heading: document.querySelector('.dev-head h1').textContent,
    sub: document.querySelector('.dev-head .sub').textContent,
    legend: document.querySelector('.legend .lg-item:nth-child(2)').textContent,
    gap: document.querySelector('.seg.gap').title,
  }));
  assert.deepEqual(en, {
    heading: HOSTILE[0] + '.img',
    sub: 'Image · 50.0 MB · ' + hostileImg,
    legend: 'Partition 2 ext2/3/4 · 4.0 MB · ' + HOSTILE[1],
    gap: 'Unpartitioned space: 2.0 MB',
  });
  await page.screenshot({ path: shotPath('device-en.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
});

test('opening image A then image B at once ends on B, whichever inspect answers last', async () => {
  const page = await fresh();
  const a = path.join(tmp, 'a.img');
  const b = path.join(tmp, 'b.img');
  fs.writeFileSync(a, Buffer.alloc(0));
  fs.truncateSync(a, 8 * 1048576);
  if (!fs.existsSync(b)) fs.symlinkSync(gptImage(), b);
  // A's inspect answers only after B's page is drawn.
  let releaseA;
  const heldA = new Promise((r) => (releaseA = r));
  await page.route('**/rpc/inspect', async (route) => {
    if (JSON.parse(route.request().postData()).path === a) await heldA;
    await route.continue();
  });
  await mods(page, (m, [a, b]) => {
    m.device.openDevice(m.home.imageRecord(a));
    m.device.openDevice(m.home.imageRecord(b));
  }, [a, b]);
  await page.waitForSelector('.diskmap');
  releaseA();
  await page.waitForTimeout(600);
  const got = await page.evaluate(() => ({
    heading: document.querySelector('.dev-head h1').textContent,
    segs: document.querySelectorAll('.diskmap .seg').length,
  }));
  assert.deepEqual(got, { heading: 'b.img', segs: 4 });
  assert.equal(await mods(page, (m) => m.app.S.device.path), b);
});

test('the disk map, colour classes and health tiles on the edge cases', async () => {
  const page = await fresh();
  const got = await mods(page, (m) => {
    const T = 2 * 1024 ** 4;
    const host = document.createElement('div');
    const flexes = (layout) => {
      host.innerHTML = m.device.diskMap(layout);
      return [...host.querySelectorAll('.seg')].map((s) => [s.className, Number(/flex: ([0-9.e+-]+)/.exec(s.getAttribute('style'))[1])]);
    };
    const tiny = flexes({
      size: T,
      partitions: [
        { index: 1, start: 1048576 + 1e6, len: T - 4e6, fs: 'ntfs' },
        { index: 0, start: 1048576, len: 1e6, fs: 'fat16' },
      ],
      gaps: [{ start: 1048576, len: 1e6 }],
    });
    const empty = flexes({ size: 0, partitions: [{ index: 0, start: 0, len: 0, fs: 'unknown' }], gaps: [{ start: 0, len: 0 }] });
    const cls = [
      { fs: 'btrfs' },
      { fs: 'FAT32' },
      { fs: 'ext' },
      { fs: 'ntfs', encrypted: 'bitlocker' },
      { fs: 'luks', encrypted: 'luks' },
      { fs: 'refs' },
    ].map((p) => m.device.fsClass(p));
    host.innerHTML = m.device.diskMap({ size: 100, partitions: [{ index: 0, start: 0, len: 100, fs: 'btrfs' }], gaps: [] });
    const btrfs = [host.querySelector('b').textContent, host.querySelector('.seg').title];
    // Health tiles: temperature colours, a failing report's notice.
    m.app.S.device = { path: '/x', name: 'x', kind: 'HD', size: 1000, readable: true, mounted_at: [] };
    m.app.S.layout = null;
    m.device.renderDevice(null);
    const temps = [49, 50, 60].map((t) => {
      m.app.S.health = { available: true, status: 'ok', summary: 's', temperature_c: t, attributes: [] };
      m.device.paintHealth();
      return [...document.querySelectorAll('.h-tile')].find((e) => e.textContent.includes('Temperatura')).className;
    });
    m.app.S.health = {
      available: true,
      status: 'failing',
      summary: 'Ruim mesmo',
      health_pct: 40,
      details: [['Modelo', 'M'], ['Setores realocados', '12']],
      advice: ['Crie a imagem.'],
      power_on_hours: 12345,
      attributes: [{ id: '5', name: 'Reallocated', value: null, worst: 90, thresh: null, raw: '12', status: 'failing' }],
    };
    m.device.paintHealth();
    const area = document.getElementById('healthArea');
    return {
      tiny,
      empty,
      cls,
      btrfs,
      temps,
      failing: {
        notice: area.querySelector('.notice.bad b').textContent,
        details: [...area.querySelectorAll('.notice dt')].map((e) => e.textContent),
        state: area.querySelector('.h-status').textContent,
        hours: [...area.querySelectorAll('.h-tile')].map((e) => e.textContent),
        open: area.querySelector('details').open,
        dashes: [...area.querySelectorAll('tbody td')].map((e) => e.textContent),
      },
    };
  });
  // 1 MB on 2 TB gets the minimum factor; the big one its share.
  assert.deepEqual(got.tiny.map(([c]) => c), ['seg fs-fat', 'seg gap', 'seg fs-ntfs']);
  assert.equal(got.tiny[0][1], 1.4);
  assert.equal(got.tiny[1][1], 1.4);
  assert.ok(got.tiny[2][1] > 99);
  assert.deepEqual(got.empty, [['seg fs-unknown', 1.4], ['seg gap', 1.4]]);
  assert.deepEqual(got.cls, ['fs-unknown', 'fs-fat', 'fs-ext', 'fs-enc', 'fs-enc', 'fs-unknown']);
  assert.deepEqual(got.btrfs, ['btrfs', 'btrfs · 100 B']);
  assert.deepEqual(got.temps, ['h-tile', 'h-tile warning', 'h-tile failing']);
  assert.equal(got.failing.notice, 'Ruim mesmo');
  assert.deepEqual(got.failing.details, ['Setores realocados']);
  assert.equal(got.failing.state, 'EstadoRuim 40%');
  assert.ok(got.failing.hours.includes('Horas ligado12.345 h'));
  assert.equal(got.failing.open, true);
  assert.deepEqual(got.failing.dashes, ['', '5', 'Reallocated', '-', '90', '-', '12']);
});

test('the administrator notes: "sudo zelto ui" in a browser, the relaunch notice only when not elevated', async () => {
  const page = await fresh();
  await page.route('**/rpc/devices', (route) => route.fulfill({ json: [] }));
  const got = await mods(page, async (m) => {
    const out = {};
    await m.home.loadDevices(false);
    m.home.renderHome();
    out.emptyHome = document.querySelector('.home-notice').textContent;
    out.emptyKind = document.querySelector('.home-notice .notice').className;
    m.app.S.devices = [{ path: '/dev/sdz', name: 'Disco', kind: 'USB', size: 1e9, readable: false, mounted_at: ['/media/a', '/media/b'] }];
    m.home.renderHome();
    out.listedHome = document.querySelector('.home-notice');
    m.app.S.elevated = false;
    m.home.renderHome();
    out.notElevated = document.querySelector('.home-notice').textContent;
    m.app.S.elevated = true;
    m.home.renderSide();
    out.side = document.querySelector('#deviceList .dev-sub').textContent;
    m.device.openDevice(m.app.S.devices[0]).catch(() => {});
    return out;
  });
  assert.match(got.emptyHome, /^Nenhum disco apareceu\. Discos brutos exigem administrador\. Rode sudo zelto ui \(Linux\/macOS\)/);
  assert.equal(got.emptyKind, 'notice info');
  assert.equal(got.listedHome, null);
  assert.equal(got.notElevated, 'Este disco exige permissão de administrador. Reiniciar como administrador');
  assert.equal(got.side, 'USB · 954 MB · requer admin');
  await page.waitForSelector('.dev-head');
  const dev = await page.evaluate(() => ({
    notes: [...document.querySelectorAll('.notes .notice')].map((n) => n.textContent),
    disabled: ['goDeep', 'goQuick', 'goImage', 'goSearch', 'goHash'].map((id) => document.getElementById(id).disabled),
  }));
  assert.equal(dev.notes[0], 'Este disco exige permissão de administrador. Feche e rode de novo com sudo zelto ui (Linux/macOS) ou como administrador (Windows).');
  assert.ok(dev.notes.some((n) => n.startsWith('Este disco está em uso (montado em /media/a, /media/b).')));
  assert.deepEqual(dev.disabled, [true, true, true, true, true]);
});

test('the sidebar: a failed refresh keeps the list and toasts the core\'s text; recent sessions with an empty target and markup status', async () => {
  const page = await fresh();
  let devices = { json: [{ path: '/dev/sdq', name: 'Q', kind: 'HD', size: 0, readable: true, mounted_at: [] }] };
  await page.route('**/rpc/devices', (route) => route.fulfill(devices));
  await page.click('#refreshBtn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Lista atualizada');
  assert.equal(await page.textContent('#deviceList .dev-sub'), 'HD · ?');
  devices = { status: 500, json: { error: 'lsblk falhou' } };
  await page.click('#refreshBtn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'lsblk falhou');
  assert.deepEqual(await page.$$eval('#deviceList .dev-name', (e) => e.map((x) => x.textContent)), ['Q']);

  const saved = Date.UTC(2026, 0, 2, 3, 4) / 1000;
  await page.route('**/rpc/sessions_list', (route) =>
    route.fulfill({
      json: [
        { path: '/s/a.json', target: '', found: 1234567, status: '<b>pausada</b>', saved_at: saved },
        { path: '/s/b.json', target: 'C:\\imagens\\' + HOSTILE[0], found: 0, status: 'concluída', saved_at: saved },
      ],
    }));
  await mods(page, (m) => m.home.loadRecent());
  const recent = await page.$$eval('#recentList .dev', (bs) =>
    bs.map((b) => [b.title, b.querySelector('.dev-name').textContent, ...[...b.querySelectorAll('.dev-sub')].map((e) => e.textContent)]),
  );
  const when = await page.evaluate((t) => new Date(t * 1000).toLocaleString('pt-BR', { dateStyle: 'short', timeStyle: 'short' }), saved);
  assert.deepEqual(recent, [
    ['/s/a.json', 'Sessão', '1.234.567 arquivos', `<b>pausada</b> · ${when}`],
    ['/s/b.json', HOSTILE[0], '0 arquivos', `concluída · ${when}`],
  ]);
  // A failed list is an empty one, without a word.
  await page.unroute('**/rpc/sessions_list');
  await page.route('**/rpc/sessions_list', (route) => route.fulfill({ status: 500, json: { error: 'x' } }));
  await page.evaluate(() => (document.getElementById('toast').textContent = ''));
  await mods(page, (m) => m.home.loadRecent());
  assert.equal(await page.$$eval('#recentList .dev', (b) => b.length), 0);
  assert.equal(await page.textContent('#toast'), '');
  assert.equal(await page.evaluate(() => window.__pwned === undefined), true);
});

test('home screenshots: with and without disks, with the relaunch notice, and in English', async () => {
  const page = await fresh({ viewport: { width: 1280, height: 800 } });
  const disks = [
    { path: '/dev/sda', name: 'Samsung SSD 870', kind: 'SSD', size: 500107862016, readable: true, mounted_at: ['/'] },
    { path: '/dev/sdb', name: HOSTILE[1], kind: 'USB', size: 31457280000, readable: false, mounted_at: [] },
  ];
  await mods(page, (m, disks) => {
    m.app.S.devices = disks;
    m.home.renderHome();
  }, disks);
  await page.screenshot({ path: shotPath('home-disks.png'), fullPage: true });
  assert.equal(await page.textContent('#deviceList li:nth-child(2) .dev-name'), HOSTILE[1]);
  await mods(page, (m) => {
    m.app.S.devices = [];
    m.home.renderHome();
  });
  await page.screenshot({ path: shotPath('home-empty.png'), fullPage: true });
  await mods(page, (m, disks) => {
    m.app.S.devices = disks;
    m.app.S.elevated = false;
    m.home.renderHome();
  }, disks);
  await page.screenshot({ path: shotPath('home-elevate.png'), fullPage: true });
  await page.click('[data-theme-pick="dark"]');
  await page.screenshot({ path: shotPath('home-elevate-dark.png'), fullPage: true });
  await mods(page, async (m) => (await import('/i18n.js')).setLang('en'));
  await page.waitForFunction(() => document.querySelector('.hero h1').textContent === 'Find what you thought you had lost.',
    null, { timeout: 120000 });
  assert.equal(await page.textContent('#deviceList li:nth-child(2) .dev-name'), HOSTILE[1]);
  await page.screenshot({ path: shotPath('home-en.png'), fullPage: true });
  assert.equal(await page.evaluate(() => window.__pwned === undefined), true);
});

test('a failing disk: the deep scan asks once per path, "Cancelar" starts nothing, a quick scan never asks', async () => {
  const page = await fresh();
  await page.route('**/rpc/health', (route) =>
    route.fulfill({
      json: {
        available: true,
        status: 'failing',
        summary: 'Este disco mostra sinais sérios de defeito.',
        details: [],
        advice: ['Crie a imagem do disco primeiro.'],
        info: [],
        attributes: [],
        health_pct: null,
        temperature_c: null,
        power_on_hours: null,
        power_cycles: null,
        host_reads: null,
        host_writes: null,
        disk: '',
        partition: null,
      },
    }));
  const img = gptImage();
  await openImageThroughSidebar(page, img);
  await page.waitForSelector('#healthArea .notice.bad');
  const starts = () => page.rpcLog.filter((r) => r.method === 'scan_start');
  // Cancelar, then Escape: nothing starts.
  await page.click('#goDeep');
  await page.waitForSelector('#dlg[open]');
  assert.equal(await page.textContent('#dlg h2'), 'Este disco parece estar com defeito');
  await page.screenshot({ path: shotPath('device-failing-question.png') });
  await page.click('#dlg button[value="cancel"]');
  await page.click('#goDeep');
  await page.keyboard.press('Escape');
  await page.waitForTimeout(100);
  assert.equal(starts().length, 0);
  // "Varrer mesmo assim" goes on and is remembered for this path.
  await page.click('#goDeep');
  await page.click('#dlg button[value="scan"]');
  await page.waitForSelector('#progressArea');
  assert.equal(starts().length, 1);
  assert.equal(starts()[0].params.options.mode, 'deep');
  await page.click('#backBtn');
  await page.waitForSelector('#healthArea .notice.bad');
  await page.click('#goDeep');
  await page.waitForSelector('#progressArea');
  assert.equal(starts().length, 2);
  assert.equal(await page.evaluate(() => document.getElementById('dlg').open), false);
  // A quick scan of another path with the same report: no question.
  const other = path.join(tmp, 'quick.img');
  if (!fs.existsSync(other)) fs.symlinkSync(img, other);
  await mods(page, (m, p) => m.device.openDevice(m.home.imageRecord(p)), other);
  await page.waitForSelector('#healthArea .notice.bad');
  await page.click('#goQuick');
  await page.waitForSelector('#progressArea');
  assert.equal(starts().length, 3);
  assert.equal(await page.evaluate(() => document.getElementById('dlg').open), false);
  // Each started scan put its entry first in this run's list.
  // (its kind of scan on the line above its path, after the date is taken off)
  const entries = await page.$$eval('#sessionList .dev', (bs) =>
    bs.map((b) => [...b.querySelectorAll('.dev-sub')].map((e) => e.textContent.replace(/ · (\d{2}:\d{2}|\d{2}\/\d{2}\/\d{4})$/, ''))),
  );
  assert.deepEqual(entries, [['Varredura rápida', other], ['Varredura profunda', img], ['Varredura profunda', img]]);
});

test('the scan options sent with scan_start, empty and filled', async () => {
  const page = await fresh();
  await page.route('**/rpc/scan_start', (route) => route.fulfill({ status: 500, json: { error: 'recusado pelo teste' } }));
  await openImageThroughSidebar(page, gptImage());
  await page.click('#goQuick');
  await page.waitForSelector('#dlg[open]');
  assert.equal(await page.textContent('#dlg h2'), 'Não foi possível iniciar');
  assert.equal(await page.textContent('#dlg p'), 'recusado pelo teste');
  // Said once, in the dialog.
  assert.equal(await page.textContent('#toast'), '');
  await page.click('#dlg button[value="ok"]');
  await page.evaluate(() => {
    for (const d of document.querySelectorAll('details')) d.open = true;
  });
  await page.fill('#optPw', '  segredo ');
  await page.fill('#optKf', '/chaves/a.BEK');
  await page.fill('#optMembers', ' /dev/sdc \n\n/dev/sdd\n');
  await page.check('#optRaid');
  await page.check('#optRemember');
  await page.check('#optAlloc');
  await page.fill('#optRef', ' /v/bom.mp4 ');
  await page.check('input[name="optCats"][value="video"]');
  await page.check('input[name="optCats"][value="image"]');
  await Promise.all([page.waitForRequest('**/rpc/scan_start'), page.click('#goQuick')]);
  const sent = page.rpcLog.filter((r) => r.method === 'scan_start').map((r) => r.params.options);
  assert.deepEqual(sent, [
    {
      mode: 'quick',
      assembly: { secrets: [], members: [], raid: null, remember_keys: false },
      references: [],
      include_allocated: false,
      categories: [],
    },
    {
      mode: 'quick',
      assembly: {
        secrets: [{ kind: 'password', value: 'segredo' }, { kind: 'keyfile', path: '/chaves/a.BEK' }],
        members: ['/dev/sdc', '/dev/sdd'],
        raid: {},
        remember_keys: true,
      },
      references: ['/v/bom.mp4'],
      // Only carving reads the areas in use: a quick scan never asks for them.
      include_allocated: false,
      categories: ['image', 'video'],
    },
  ]);
  assert.equal(await mods(page, (m) => m.device.scanOptions('deep').include_allocated), true);
});

// A path that does not exist: the device page says so once, in its note
// (the system's reason in the interface's words, its own text apart), and
// every action that needs the source is disabled: no request can fail again
// to repeat it in a dialog and a toast.
test('a source path that does not exist: its error once, and the actions that need it disabled', async () => {
  const page = await fresh();
  const missing = path.join(tmp, 'nao-existe', 'disco.img');
  await page.click('#openImageBtn');
  await page.fill('#dlg input[name="value"]', missing);
  await page.click('#dlg button[value="ok"]');
  await page.waitForSelector('.device .notice.bad');
  const got = await page.evaluate(() => ({
    notes: [...document.querySelectorAll('.device .notice.bad')].map((n) => n.textContent),
    enabled: ['goDeep', 'goQuick', 'goImage', 'goSearch', 'goHash'].filter((id) => !document.getElementById(id).disabled),
    toast: document.getElementById('toast').textContent,
  }));
  assert.equal(got.notes.length, 1, JSON.stringify(got));
  assert.match(got.notes[0], /^Não foi possível abrir a origem\. O arquivo não existe \(No such file or directory \(os error 2\)\)$/);
  assert.deepEqual(got.enabled, []);
  // Enter in the search terms starts nothing either.
  await page.fill('#srchTerms', 'senha');
  await page.press('#srchTerms', 'Enter');
  await page.click('#goDeep', { force: true });
  await page.screenshot({ path: shotPath('device-missing-path.png') });
  assert.deepEqual(page.rpcLog.filter((r) => /_start$/.test(r.method)).map((r) => r.method), []);
  assert.equal(await page.evaluate(() => document.getElementById('dlg').open), false);
  assert.equal(await page.textContent('#toast'), '');
  await page.close();
});

// Many sessions: the lists scroll, the footer (settings, theme) stays in view.
test("with 60 sessions the sidebar's footer stays in view, at 1180×780 and in the narrow window's drawer", async () => {
  for (const viewport of [{ width: 1180, height: 780 }, { width: 420, height: 560 }]) {
    const page = await fresh({ viewport });
    await mods(page, (m) => {
      for (let i = 0; i < 60; i++) m.app.S.sessions.push({ job: 'j' + i, target: '/casos/disco' + i + '.img', label: 'disco' + i + '.img' });
      m.home.renderSide();
      m.app.setMenu(true);
    });
    // The drawer slides in: wait (generously, a busy machine draws slowly)
    // until the footer has come to rest in view, then check it.
    const inView = () => {
      const b = document.getElementById('settingsBtn').getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return b.top >= 0 && b.bottom <= innerHeight && !!(hit && hit.closest('#settingsBtn'));
    };
    await page.waitForFunction(inView, null, { timeout: 60000 }).catch(() => {});
    const foot = await page.evaluate(() => {
      const b = document.getElementById('settingsBtn').getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return { bottom: b.bottom, top: b.top, height: innerHeight, hit: !!(hit && hit.closest('#settingsBtn')) };
    });
    assert.ok(foot.top >= 0 && foot.bottom <= foot.height, JSON.stringify(foot));
    assert.ok(foot.hit, JSON.stringify(foot));
    // The last session is still reachable by scrolling the lists.
    await page.locator('#sessionList li:last-child').scrollIntoViewIfNeeded();
    assert.ok(await page.locator('#sessionList li:last-child').isVisible());
    if (viewport.width === 1180) await page.screenshot({ path: shotPath('sidebar-many-sessions.png') });
    await page.close();
  }
});

// The desktop window's default size: the administrator notice shows without
// scrolling, and the logo is drawn at its own size, not blown up.
test('at 1180×780 the administrator notice is in view and the logo is drawn at its own size', async () => {
  const page = await fresh({ viewport: { width: 1180, height: 780 } });
  await mods(page, (m) => {
    m.app.S.elevated = false;
    m.home.renderHome();
  });
  await page.waitForFunction(() => document.querySelector('.hero-logo').complete);
  const got = await page.evaluate(() => {
    const logo = document.querySelector('.hero-logo');
    const notice = document.querySelector('.home-notice').getBoundingClientRect();
    return { drawn: logo.getBoundingClientRect().width, natural: logo.naturalWidth, noticeBottom: notice.bottom, height: innerHeight };
  });
  assert.equal(got.drawn, got.natural, JSON.stringify(got));
  assert.ok(got.noticeBottom <= got.height, JSON.stringify(got));
  await page.screenshot({ path: shotPath('home-admin-notice.png') });
  await page.close();
});

// In English after a switch: the Recent list's counts, states and dates, and
// the open-image placeholder, without a reload.
test('in English the Recent list and the open-image dialog are English', async () => {
  const page = await fresh();
  const saved = Date.UTC(2026, 0, 2, 3, 4) / 1000;
  await page.route('**/rpc/sessions_list', (route) =>
    route.fulfill({
      json: [
        { path: '/s/a.json', target: '/casos/a.img', found: 3600, status: 'concluída', saved_at: saved, mode: 'deep' },
        { path: '/s/b.json', target: '/casos/b.img', found: 2, status: 'pausada', saved_at: saved, mode: 'quick' },
        // (a summary saved before summaries told the kind)
        { path: '/s/c.json', target: '/casos/c.img', found: 0, status: 'incompleta', saved_at: saved },
      ],
    }));
  await mods(page, (m) => m.home.loadRecent());
  await page.waitForSelector('#recentList .dev');
  // The language switched as the settings dialog does it.
  await page.click('#settingsBtn');
  await page.waitForSelector('#dlg[open] form.settings');
  await page.selectOption('#dlg select[name="lang"]', 'en');
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  const when = await page.evaluate((t) => new Date(t * 1000).toLocaleString('en-US', { dateStyle: 'short', timeStyle: 'short' }), saved);
  await page.waitForFunction(() => /3,600/.test(document.querySelector('#recentList').textContent), null, { timeout: 60000 });
  assert.deepEqual(await page.$$eval('#recentList .dev-sub', (e) => e.map((x) => x.textContent)), [
    'Deep scan · 3,600 files',
    `finished · ${when}`,
    'Quick scan · 2 files',
    `paused · ${when}`,
    '0 files',
    `incomplete · ${when}`,
  ]);
  await page.click('#openImageBtn');
  await page.waitForSelector('#dlg[open] input[name="value"]');
  assert.equal(await page.getAttribute('#dlg input[name="value"]', 'placeholder'), '/path/to/disk.img');
  await page.screenshot({ path: shotPath('english-recent-open.png') });
  await page.click('#dlg button[value="cancel"]');
  await page.close();
});
