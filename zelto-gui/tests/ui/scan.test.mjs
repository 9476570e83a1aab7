// The scan page in Chromium against a real `zelto serve`: quick and deep
// scans of images built here, polling, pause, resume and stop, the painted
// states, and the source dialog and exports. Route mocks stand in for the
// core only where a real one cannot answer that way (a disk that comes back
// renamed, what the page sends for its exports).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, startServe, started, shotPath, tempDir, until, untranslated, HOSTILE } from './support.mjs';
import { gptImage, longScanImage } from './disk-images.mjs';

let browser;
let serve;
let tmp;
before(async () => {
  browser = await launch();
  serve = await startServe();
  tmp = tempDir('zelto-ui-scan-');
});
after(async () => {
  await browser.close();
  serve.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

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

// Waits for the scan page's heading to read `text` (a busy machine may take
// minutes); a timeout says what the page showed instead, so that a failure
// in a CI log tells its cause.
async function titleBecomes(page, text, ms = 120000) {
  try {
    await page.waitForFunction((t) => document.getElementById('scanTitle').textContent === t, text, { timeout: ms });
  } catch (e) {
    const seen = await page
      .evaluate(async () => {
        const { S } = await import('/app.js');
        const el = (id) => (document.getElementById(id) || {}).textContent;
        return { title: el('scanTitle'), toast: el('toast'), status: S.status && S.status.status, phase: S.status && S.status.progress && S.status.progress.phase, polling: S.poll !== null };
      })
      .catch((x) => ({ unreadable: String(x) }));
    const sent = (page.rpcLog || []).slice(-10).map((r) => r.method);
    throw new Error(`heading never read "${text}": ${JSON.stringify(seen)}; last requests ${sent.join(', ')}; ${e.message}`);
  }
}

async function fresh(options = {}) {
  const page = await openPage(browser, { viewport: { width: 1280, height: 800 }, ...options });
  await page.goto(serve.url);
  await started(page);
  return page;
}

// A fresh page running a deep scan of the long image; answers the page and
// the scan's job.
async function longDeepScan() {
  const page = await fresh();
  page.setDefaultTimeout(60000);
  await openImage(page, longScanImage());
  await page.click('#goDeep');
  await page.waitForSelector('[data-act="pause"]');
  return { page, job: await mods(page, (m) => m.app.S.job) };
}

async function openImage(page, file) {
  await mods(page, (m, p) => m.device.openDevice(m.home.imageRecord(p)), file);
  await page.waitForSelector('.diskmap');
}

const statusCalls = (page) => page.rpcLog.filter((r) => r.method === 'status').length;

// Pages whose job exists only in route-mocked answers: the core has no such
// job, so the results explorer (which asks the core itself) is left out.
const withoutExplorer = (page) => mods(page, (m) => (m.app.screens.createExplorer = null));

async function core(method, params) {
  const res = await fetch(serve.origin + '/rpc/' + method, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Zelto-Token': serve.token },
    body: JSON.stringify(params),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error);
  return body;
}

test('a quick scan adds its entry first, opens the scan page and ends on the summary bar with the core\'s count', async () => {
  const page = await fresh();
  const img = gptImage();
  await openImage(page, img);
  await page.click('#goQuick');
  await page.waitForSelector('.done-bar');
  const job = await mods(page, (m) => m.app.S.job);
  const { total } = await core('results', { job });
  assert.ok(total > 0);
  const got = await page.evaluate(() => ({
    title: document.getElementById('scanTitle').textContent,
    sub: document.getElementById('scanSub').textContent,
    count: document.querySelector('.done-bar b').textContent,
    acts: [...document.querySelectorAll('.done-bar [data-act]')].map((b) => [b.dataset.act, b.disabled]),
    entry: [...document.querySelectorAll('#sessionList .dev')].map((b) => [b.textContent, b.getAttribute('aria-current')]),
    fixed: document.getElementById('main').classList.contains('fixed'),
  }));
  assert.equal(got.title, 'Varredura concluída');
  assert.equal(got.sub, img);
  assert.equal(got.count, total.toLocaleString('pt-BR'));
  // Exports once something was found.
  assert.deepEqual(got.acts, [['csv', false], ['report', false], ['save', false]]);
  // The entry: the source's name, the kind of scan and when it began, the path.
  assert.equal(got.entry.length, 1);
  assert.equal(got.entry[0][1], 'true');
  // (the time alone for a scan of today; the date once it is another day)
  const started = '(\\d{2}:\\d{2}|\\d{2}/\\d{2}/\\d{4})';
  const when = '\\d{2}/\\d{2}/\\d{4}, \\d{2}:\\d{2}';
  const quoted = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.match(got.entry[0][0], new RegExp(`^${quoted(path.basename(img))}Varredura rápida · ${started}${quoted(img)}$`));
  assert.ok(got.fixed);
  // The ended job stopped the polling, once the pass after it was over too,
  // and reloaded the recent list.
  assert.ok(await until(() => mods(page, (m) => m.app.S.poll === null)), 'polling ends after the pass');
  assert.ok(page.rpcLog.some((r) => r.method === 'sessions_list'));
  const before = statusCalls(page);
  await page.waitForTimeout(1200);
  assert.equal(statusCalls(page), before);
  await page.screenshot({ path: shotPath('scan-done.png') });
  await page.click('[data-theme-pick="dark"]');
  await page.screenshot({ path: shotPath('scan-done-dark.png') });

  // "Exportar CSV" and "Relatório" write through the core: one row per found
  // file, and a PDF report for a name ending in .pdf.
  const csvFile = path.join(tmp, 'achados.csv');
  await page.click('[data-act="csv"]');
  await page.fill('#dlg input[name="value"]', csvFile);
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction((n) => document.getElementById('toast').textContent === n + ' linhas gravadas', total.toLocaleString('pt-BR'));
  const rows = fs.readFileSync(csvFile, 'utf8').split('\r\n').filter(Boolean);
  assert.equal(rows.length, total + 1);
  const reportFile = path.join(tmp, 'relatorio.PDF');
  await page.click('[data-act="report"]');
  await page.waitForSelector('#dlg[open] textarea[name="notes"]');
  await page.fill('#dlg input[name="path"]', reportFile);
  await page.fill('#dlg input[name="case_id"]', '7/2026');
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Relatório gravado');
  assert.equal(fs.readFileSync(reportFile).subarray(0, 8).toString(), '%PDF-1.4');

  // "Salvar sessão…" writes through the core; the file loads back through
  // "Abrir sessão salva…" as the same job's page without a second entry.
  const file = path.join(tmp, 'sessao.json');
  await page.click('[data-act="save"]');
  assert.equal(await page.inputValue('#dlg input[name="value"]'), (await core('defaults', {})).home + '/zelto-sessao.json');
  await page.fill('#dlg input[name="value"]', file);
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Sessão salva');
  assert.ok(fs.statSync(file).size > 0);
  await page.click('#loadSessionBtn');
  await page.fill('#dlg input[name="value"]', file);
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction((j) => window.__m.app.S.job !== j && document.querySelector('.done-bar'), job);
  const loaded = await page.evaluate(() => ({
    job: window.__m.app.S.job,
    entries: [...document.querySelectorAll('#sessionList .dev-name')].map((e) => e.textContent),
  }));
  assert.deepEqual(loaded.entries, ['Sessão: ' + path.basename(img), path.basename(img)]);
  assert.deepEqual(page.rpcLog.filter((r) => r.method === 'session_load').map((r) => r.params), [{ path: file }]);
  // A session file that is not one: the core's text in the information dialog.
  fs.writeFileSync(path.join(tmp, 'nada.json'), '{');
  await page.click('#loadSessionBtn');
  await page.fill('#dlg input[name="value"]', path.join(tmp, 'nada.json'));
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.querySelector('#dlg h2').textContent === 'Não foi possível abrir a sessão');
  assert.equal(await mods(page, (m) => m.app.S.job), loaded.job);
  await page.click('#dlg button[value="ok"]');
  // The automatic save of the finished scan is in the recent list; a click
  // loads it as a job of its own.
  await page.waitForSelector('#recentList .dev');
  // Its kind, its count and its state, as the core's list of sessions has them.
  const [summary] = await core('sessions_list', {});
  assert.equal(summary.mode, 'quick');
  const [kind, state] = await page.$$eval('#recentList li:first-child .dev-sub', (e) => e.map((x) => x.textContent));
  assert.equal(kind, `Varredura rápida · ${summary.found.toLocaleString('pt-BR')} arquivos`);
  assert.match(state, new RegExp(`^${summary.status} · ${when}$`));
  const recentPath = await page.getAttribute('#recentList .dev', 'title');
  await page.click('#recentList .dev');
  await page.waitForFunction((j) => window.__m.app.S.job !== j, loaded.job, { timeout: 60000 });
  assert.deepEqual(page.rpcLog.filter((r) => r.method === 'session_load').map((r) => r.params.path).slice(-1), [recentPath]);
  assert.equal(await page.textContent('#sessionList li:first-child .dev-name'), 'Sessão: ' + path.basename(img));
  assert.deepEqual(page.errors, []);
});

test("the recent list shows the finished scan's autosave, written after the job ended", async () => {
  const own = await startServe();
  try {
    const page = await openPage(browser, { viewport: { width: 1280, height: 800 } });
    await page.goto(own.url);
    await started(page);
    await openImage(page, gptImage());
    await mods(page, (m) => m.device.startScan({ mode: 'quick' }));
    await page.waitForSelector('.done-bar', { timeout: 60000 });
    const file = await mods(page, (m) => m.app.S.status.session_file);
    assert.ok(file);
    // The page saw the end first: the list it loaded then may predate the
    // save; it must come to hold it without any action.
    await page.waitForFunction((f) => [...document.querySelectorAll('#recentList .dev')].some((b) => b.title === f), file, {
      timeout: 60000,
    });
  } finally {
    own.stop();
  }
});

test("a loaded session's summary gives the scan's own running time, not the time since the load", async () => {
  const page = await fresh();
  await openImage(page, gptImage());
  await mods(page, (m) => m.device.startScan({ mode: 'quick' }));
  await page.waitForSelector('.done-bar', { timeout: 60000 });
  const job = await mods(page, (m) => m.app.S.job);
  const file = path.join(tmp, 'duracao.json');
  await core('session_save', { job, path: file });
  // The quick scan takes well under a second: the saved time is set to one
  // the summary cannot show by chance.
  const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(typeof saved.elapsed, 'number');
  saved.elapsed = 125;
  fs.writeFileSync(file, JSON.stringify(saved));
  await page.click('#loadSessionBtn');
  await page.fill('#dlg input[name="value"]', file);
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction((j) => window.__m.app.S.job !== j && document.querySelector('.done-bar'), job);
  assert.match(await page.textContent('.done-bar span'), / arquivos em 2min 5s$/);
  assert.deepEqual(page.errors, []);
});

test("a reloaded page lists the server's scans, running and ended, and opens them", async () => {
  const own = await startServe();
  try {
    const page = await openPage(browser, { viewport: { width: 1280, height: 800 } });
    await page.goto(own.url);
    await started(page);
    const small = gptImage();
    await openImage(page, small);
    await mods(page, (m) => m.device.startScan({ mode: 'quick' }));
    await page.waitForSelector('.done-bar', { timeout: 60000 });
    const ended = await mods(page, (m) => m.app.S.job);
    const big = longScanImage();
    await openImage(page, big);
    await mods(page, (m) => m.device.startScan({ mode: 'deep' }));
    await page.waitForSelector('[data-act="pause"]');
    const running = await mods(page, (m) => m.app.S.job);
    // Each entry: the source's name, the kind of scan and its start, the path.
    const entries = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#sessionList .dev')].map((b) => {
          const [kind, where] = [...b.querySelectorAll('.dev-sub')].map((e) => e.textContent);
          return [b.querySelector('.dev-name').textContent, kind.replace(/ · (\d{2}:\d{2}|\d{2}\/\d{2}\/\d{4})$/, ''), where];
        }),
      );
    const before = await entries();
    assert.deepEqual(before, [[path.basename(big), 'Varredura profunda', big], [path.basename(small), 'Varredura rápida', small]]);
    await page.reload();
    await started(page);
    await page.waitForFunction(() => document.querySelectorAll('#sessionList .dev').length === 2);
    assert.deepEqual(await entries(), before);
    assert.ok(page.rpcLog.some((r) => r.method === 'jobs_list'));
    // Each entry reaches its own job: the running one polls, the ended one
    // shows its summary.
    await page.click('#sessionList li:first-child .dev');
    await page.waitForSelector('[data-act="stop"]');
    assert.equal(await mods(page, (m) => m.app.S.job), running);
    await page.click('[data-act="stop"]');
    await titleBecomes(page, 'Varredura interrompida');
    await page.click('#sessionList li:last-child .dev');
    await page.waitForSelector('.done-bar');
    assert.equal(await mods(page, (m) => m.app.S.job), ended);
    assert.deepEqual(page.errors, []);
  } finally {
    own.stop();
  }
});

test('a deep scan pauses with a full bar and no polling, resumes at 500 ms and stops', async () => {
  const { page, job } = await longDeepScan();
  await page.waitForTimeout(1000);
  await page.screenshot({ path: shotPath('scan-running.png') });
  await page.click('[data-act="pause"]');
  // The scan's own thread ends the run at its next check: on a busy machine
  // that can take a while.
  await titleBecomes(page, 'Varredura pausada');
  const paused = await page.evaluate(() => ({
    bar: document.querySelector('.bar').className,
    width: document.querySelector('.bar > i').style.width,
    acts: [...document.querySelectorAll('#progressArea [data-act]')].map((b) => b.dataset.act),
  }));
  assert.equal(paused.bar, 'bar');
  assert.deepEqual(paused.acts, ['resume', 'relink', 'stop']);
  assert.equal(await mods(page, (m) => m.app.S.poll), null);
  let n = statusCalls(page);
  await page.waitForTimeout(1500);
  assert.equal(statusCalls(page), n, 'a paused job is not polled');
  await page.screenshot({ path: shotPath('scan-paused.png') });

  // Resumed, the page polls on the 500 ms timer: the median gap between
  // status requests (a 700 ms timer would give 700).
  const sentAt = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/rpc/status')) sentAt.push(Date.now());
  });
  await page.click('[data-act="resume"]');
  await titleBecomes(page, 'Procurando…');
  assert.ok(await until(() => sentAt.length >= 6), `${sentAt.length} polls`);
  const gaps = sentAt.slice(1).map((t, i) => t - sentAt[i]).sort((a, b) => a - b);
  assert.ok(gaps.length >= 3, `${gaps.length + 1} polls`);
  const median = gaps[Math.floor(gaps.length / 2)];
  assert.ok(median >= 400 && median < 620, `median gap ${median} ms`);
  await page.click('[data-act="stop"]');
  await titleBecomes(page, 'Varredura interrompida');
  const sent = page.rpcLog.filter((r) => ['scan_pause', 'scan_resume', 'scan_stop'].includes(r.method));
  assert.deepEqual(sent, [
    { method: 'scan_pause', params: { job }, token: serve.token },
    { method: 'scan_resume', params: { job }, token: serve.token },
    { method: 'scan_stop', params: { job }, token: serve.token },
  ]);
  assert.equal((await core('status', { job })).status, 'stopped');
});

// A paused scan can be ended where it is: "Parar" in its card ends it
// stopped, and the summary tells how far it got, as the core's own
// progress says.
test('a paused deep scan stops from its card and says how far it got', async () => {
  const { page, job } = await longDeepScan();
  // Into the carving, which counts bytes.
  await page.waitForFunction(() => /%/.test(document.querySelector('.progress-card .row')?.textContent || ''), null, { timeout: 60000 });
  await page.click('[data-act="pause"]');
  const long = { timeout: 120000 };
  await titleBecomes(page, 'Varredura pausada');
  assert.deepEqual(await page.$$eval('#progressArea [data-act]', (bs) => bs.map((b) => b.dataset.act)), ['resume', 'relink', 'stop']);
  await page.screenshot({ path: shotPath('scan-paused-stop.png') });
  const loadsBefore = page.rpcLog.filter((r) => r.method === 'results').length;
  await page.click('#progressArea [data-act="stop"]');
  await titleBecomes(page, 'Varredura interrompida');
  const st = await core('status', { job });
  assert.equal(st.status, 'stopped');
  const pct = Math.min(100, Math.floor((st.progress.done / st.progress.total) * 100));
  assert.equal(await page.textContent('.done-bar .stopped-at'), `Parou em ${pct}% · ${st.progress.phase}`);
  // Ended: what it found can be exported now.
  assert.equal(st.found > 0, true);
  assert.deepEqual(await page.$$eval('#progressArea [data-act]', (bs) => bs.map((b) => b.dataset.act)), ['csv', 'report', 'save']);
  // What it found is read after the stop as after a finished scan (the
  // listed files' checks, the photos' dates): the page polls until that
  // pass ends, and its list, loaded again then, shows every file the core has.
  assert.ok(await until(async () => (await mods(page, (m) => m.app.S.poll)) === null), 'the polling ends');
  const after = await core('status', { job });
  assert.equal(after.enriching, null);
  assert.equal(after.checking, false);
  const last = await mods(page, (m) => m.app.S.status);
  assert.equal(last.enriching, null);
  assert.equal(last.status, 'stopped');
  await page.waitForFunction((n) => document.querySelector('.xp-ccount')?.textContent === String(n), after.found, long);
  assert.ok(page.rpcLog.filter((r) => r.method === 'results').length > loadsBefore, 'the list is loaded again after the stop');
  // The recent list follows: its save of the session no longer says paused.
  await page.waitForFunction(() => /incompleta/.test(document.querySelector('#recentList li:first-child')?.textContent || ''), null, long);
  await page.screenshot({ path: shotPath('scan-stopped-at.png') });
  assert.deepEqual(page.errors, []);
});

// A status request that fails ends the polling with a toast; "Parar" still
// shows the scan's end (it polls again), and a stop the core refuses says so.
test('"Parar" shows the end of a scan whose polling had ended, and a refused stop toasts', async () => {
  const { page, job } = await longDeepScan();
  await page.route('**/rpc/scan_stop', (r) => r.fulfill({ status: 400, json: { error: 'parada recusada pelo teste' } }));
  await page.click('[data-act="stop"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('parada recusada pelo teste'));
  await page.unroute('**/rpc/scan_stop');
  await page.route('**/rpc/status', (r) => r.abort());
  await page.waitForFunction(async () => (await import('/app.js')).S.poll === null, null, { timeout: 120000 });
  await page.unroute('**/rpc/status');
  assert.equal(await page.textContent('#scanTitle'), 'Procurando…');
  await page.click('[data-act="stop"]');
  await titleBecomes(page, 'Varredura interrompida');
  assert.equal((await core('status', { job })).status, 'stopped');
  assert.deepEqual(page.errors, []);
});

// A scan that finds nothing, and a filter that matches nothing, say so in
// the explorer instead of leaving it blank; in English too.
test('a scan that finds nothing, and a view that shows nothing, say so', async () => {
  const page = await fresh();
  page.setDefaultTimeout(60000);
  const zeros = path.join(tmp, 'zeros.img');
  fs.writeFileSync(zeros, Buffer.alloc(0));
  fs.truncateSync(zeros, 8 * 1024 * 1024);
  const nothing = (await core('scan_start', { path: zeros, options: { mode: 'quick' } })).job;
  await mods(page, (m, j) => m.scan.openJob({ job: j }), nothing);
  await page.waitForSelector('#xpNone:not([hidden]) h3', { timeout: 60000 });
  assert.equal(await core('status', { job: nothing }).then((s) => s.found), 0);
  assert.deepEqual(await page.$$eval('#xpNone > *', (e) => e.map((x) => x.textContent)), [
    'Nenhum arquivo encontrado',
    'A varredura terminou sem encontrar arquivos.',
    'A varredura rápida lê só os registros do sistema de arquivos; a profunda também procura arquivos pelo conteúdo em todo o espaço livre.',
  ]);
  await page.screenshot({ path: shotPath('scan-nothing-found.png') });
  const english = await untranslated(page, '#xpNone', async () => {
    await mods(page, (m, j) => m.scan.openJob({ job: j }), nothing);
    await page.waitForSelector('#xpNone:not([hidden]) h3', { timeout: 60000 });
  });
  assert.deepEqual(english, []);

  // Found files, but a search that matches none of them: the same place
  // says so and clears the filters.
  const some = (await core('scan_start', { path: gptImage(), options: { mode: 'quick' } })).job;
  await mods(page, (m, j) => m.scan.openJob({ job: j }), some);
  await page.waitForSelector('.xp-tile, .xp-lrow', { timeout: 60000 });
  assert.equal(await page.isHidden('#xpNone'), true);
  await page.fill('#xpQ', 'zqxjzqxj');
  await page.waitForSelector('#xpNone:not([hidden]) [data-chip="all"]', { timeout: 60000 });
  assert.equal(await page.textContent('#xpNone p'), 'Nenhum arquivo desta varredura corresponde aos filtros.');
  await page.click('#xpNone [data-chip="all"]');
  await page.waitForSelector('#xpNone[hidden]', { state: 'attached', timeout: 60000 });
  assert.equal(await page.inputValue('#xpQ'), '');
  assert.deepEqual(page.errors, []);
});

test('the painted states: percentages, time left, enrichment, buttons by state', async () => {
  const page = await fresh();
  const base = {
    id: 'j9', target: '/dev/sdx', found: 0, confidence: { high: 0, medium: 0, low: 0 }, elapsed: 0,
    enriching: null, warnings: [], error: null, source: true, source_path: null, layout: null, progress: { phase: '', done: 0, total: 0 },
  };
  const cases = [
    { running: { status: 'running', progress: { phase: 'Lendo', done: 5, total: 0 } } },
    { pausedNoTotal: { status: 'paused', progress: { phase: 'Lendo', done: 5, total: 0 } } },
    { over: { status: 'running', elapsed: 3, progress: { phase: 'Lendo', done: 150, total: 100 } } },
    // The first answer of a phase gives no time left, however long the job
    // ran before it (a 4-second scan was once told a quarter of an hour);
    // 4 s later and 1 % further on, the rate is known.
    { firstOfPhase: { status: 'running', elapsed: 96, progress: { phase: 'Lendo', done: 24, total: 100 } } },
    { left: { status: 'running', elapsed: 100, progress: { phase: 'Lendo', done: 25, total: 100 } } },
    { early: { status: 'running', elapsed: 0.8, progress: { phase: 'Lendo', done: 25, total: 100 } } },
    { stopped: { status: 'stopped', found: 3, progress: { phase: 'Varredura profunda por assinatura', done: 42, total: 100 } } },
    { stoppedReading: { status: 'stopped', progress: { phase: 'Lendo metadados NTFS (partição 1)', done: 0, total: 0 } } },
    { enriching: { status: 'done', found: 1234, enriching: { done: 10, total: 40 } } },
    // From the scan's end the pass is due: before it has its list, no counts.
    { enrichingDue: { status: 'done', enriching: { done: 0, total: 0 } } },
    { checking: { status: 'done', found: 40, checking: true, enriching: { done: 12, total: 40 } } },
    { checkingDue: { status: 'done', checking: true, enriching: { done: 0, total: 0 } } },
    { pausedNoSource: { status: 'paused', source: false } },
    { stoppedNoSource: { status: 'stopped', source: false } },
    { doneEmpty: { status: 'done' } },
    { error: { status: 'error', warnings: ['<b>aviso</b>'], error: 'falhou <i>feio</i>' } },
  ];
  const got = await mods(page, (m, [base, cases]) => {
    m.app.S.job = 'j9';
    m.scan.renderScan();
    const out = {};
    for (const c of cases) {
      const [name, patch] = Object.entries(c)[0];
      m.app.S.status = { ...base, ...patch };
      m.scan.paintStatus();
      const bar = document.querySelector('.bar');
      out[name] = {
        title: document.getElementById('scanTitle').textContent,
        head: document.querySelector('.progress-card .row > div') ? document.querySelector('.progress-card .row > div').textContent : null,
        bar: bar ? [bar.className, bar.firstChild.style.width] : null,
        left: document.querySelector('.left') ? document.querySelector('.left').textContent : null,
        done: document.querySelector('.done-bar') ? [...document.querySelectorAll('.done-bar > span')].map((e) => e.textContent) : null,
        acts: [...document.querySelectorAll('#progressArea [data-act]')].map((b) => b.dataset.act + (b.classList.contains('primary') ? '*' : '')),
        warn: [...document.querySelectorAll('#warnArea .notice')].map((e) => [e.className, e.textContent]),
      };
    }
    return out;
  }, [base, cases]);
  assert.deepEqual(got.running.bar, ['bar indet', '35%']);
  assert.equal(got.running.head, 'Lendo');
  assert.deepEqual(got.running.acts, ['pause', 'stop']);
  assert.deepEqual(got.pausedNoTotal.acts, ['resume*', 'relink', 'stop']);
  assert.deepEqual(got.pausedNoTotal.bar, ['bar', '100%']);
  assert.equal(got.over.head, 'Lendo · 100%');
  assert.deepEqual(got.over.bar, ['bar', '100%']);
  assert.equal(got.firstOfPhase.left, null);
  assert.equal(got.left.left, ' · faltam ~5min 0s');
  assert.equal(got.early.left, null);
  // A stopped scan says how far it got.
  assert.deepEqual(got.stopped.done, ['3 arquivos em 0s', 'confiança alta 0 · média 0 · baixa 0', 'Parou em 42% · Varredura profunda por assinatura', '']);
  assert.deepEqual(got.stoppedReading.done, ['0 arquivos em 0s', 'confiança alta 0 · média 0 · baixa 0', 'Parou durante: Lendo metadados NTFS (partição 1)', '']);
  assert.deepEqual(got.enriching.done, ['1.234 arquivos em 0s', 'confiança alta 0 · média 0 · baixa 0', 'Lendo datas e metadados das fotos… 10/40', '']);
  assert.deepEqual(got.enriching.acts, ['csv', 'report', 'save']);
  assert.deepEqual(got.enrichingDue.done, ['0 arquivos em 0s', 'confiança alta 0 · média 0 · baixa 0', 'Lendo datas e metadados das fotos…', '']);
  // The listed files' check under way says that the confidences may still fall.
  assert.deepEqual(got.checking.done, [
    '40 arquivos em 0s', 'confiança alta 0 · média 0 · baixa 0',
    'Conferindo os arquivos listados (a confiança pode mudar)… 12/40', '',
  ]);
  assert.deepEqual(got.checkingDue.done, [
    '0 arquivos em 0s', 'confiança alta 0 · média 0 · baixa 0',
    'Conferindo os arquivos listados (a confiança pode mudar)…', '',
  ]);
  assert.deepEqual(got.pausedNoSource.acts, ['reconnect*', 'relink', 'stop']);
  assert.deepEqual(got.stoppedNoSource.acts, ['relink*']);
  assert.equal(got.stoppedNoSource.title, 'Varredura interrompida');
  assert.deepEqual(got.doneEmpty.acts, []);
  assert.equal(got.doneEmpty.title, 'Varredura concluída');
  assert.equal(got.error.title, 'Algo deu errado');
  assert.deepEqual(got.error.warn, [['notice', '<b>aviso</b>'], ['notice bad', 'falhou <i>feio</i>']]);
});

test('polling: an unchanged answer mutates nothing, a foreign answer is dropped, enrichment keeps polling, an error toasts once, a late running answer re-arms at 700 ms', async () => {
  const page = await fresh();
  let answer = null;
  await withoutExplorer(page);
  await page.route('**/rpc/status', (route) => route.fulfill({ json: answer }));
  const st = (patch) => ({
    id: 'j7', target: HOSTILE[0], found: 3, confidence: { high: 1, medium: 1, low: 1 }, elapsed: 12, enriching: null,
    warnings: [], error: null, source: true, source_path: null, layout: null, status: 'running',
    progress: { phase: 'Varredura profunda por assinatura', done: 10, total: 100 }, ...patch,
  });
  answer = st({});
  await mods(page, (m) => m.scan.openJob({ job: 'j7' }));
  await page.waitForSelector('.progress-card');
  await page.evaluate(() => {
    window.__mut = 0;
    new MutationObserver((r) => (window.__mut += r.length)).observe(document.getElementById('main'), {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
  });
  const n = statusCalls(page);
  assert.ok(await until(() => statusCalls(page) - n >= 2));
  assert.equal(await page.evaluate(() => window.__mut), 0);
  assert.equal(await page.textContent('#scanSub'), HOSTILE[0]);
  // Another job's answer (a late one after switching) is never painted.
  answer = st({ id: 'j1', status: 'done', found: 99 });
  // Two polls later the first was answered with it and handled.
  const late = statusCalls(page);
  assert.ok(await until(() => statusCalls(page) - late >= 2));
  assert.equal(await page.evaluate(() => window.__mut), 0);
  assert.equal(await mods(page, (m) => m.app.S.status.id), 'j7');
  // Ended but still reading photo metadata: polled on at 700 ms.
  answer = st({ status: 'done', enriching: { done: 10, total: 40 } });
  await page.waitForSelector('.done-bar');
  // Polled on while the photos are read, on the timer already armed.
  const m0 = statusCalls(page);
  assert.ok(await until(() => statusCalls(page) - m0 >= 3), `${statusCalls(page) - m0} polls`);
  assert.notEqual(await mods(page, (m) => m.app.S.poll), null);
  // The error ends the polling with one toast and a notice.
  answer = st({ status: 'error', error: 'leitura falhou' });
  await page.waitForSelector('#warnArea .notice.bad');
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => window.__toasts.push(document.getElementById('toast').textContent)).observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
  });
  await page.waitForTimeout(1000);
  assert.equal(await mods(page, (m) => m.app.S.poll), null);
  assert.equal(await page.textContent('#toast'), 'leitura falhou');
  assert.deepEqual(await page.evaluate(() => window.__toasts), []);
  // An answer that shows the job running after polling stopped (a late one)
  // arms the 700 ms timer: the median gap between the requests that follow.
  answer = st({});
  const sentAt = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/rpc/status')) sentAt.push(Date.now());
  });
  await mods(page, (m) => m.scan.tick());
  assert.ok(await until(() => sentAt.length >= 6), `${sentAt.length} polls`);
  const gaps = sentAt.slice(2).map((t, i) => t - sentAt[i + 1]).sort((a, b) => a - b);
  assert.ok(gaps.length >= 2, `${gaps.length} gaps`);
  const median = gaps[Math.floor(gaps.length / 2)];
  assert.ok(median >= 600 && median < 850, `median gap ${median} ms`);
  await mods(page, (m) => m.scan.stopPoll());
  assert.equal(await page.evaluate(() => window.__pwned === undefined), true);
});

// From the scan's end until the deleted files the file systems listed are
// checked whole, their confidences may still fall: the page says so, in
// either language, and polls on until the check and the pass are over. The
// state lasts a moment on a real scan, so the core's answers are stood in.
test('after the scan, the check of the listed files is said and polled until it ends', async () => {
  const page = await fresh();
  await withoutExplorer(page);
  let answer = null;
  await page.route('**/rpc/status', (route) => route.fulfill({ json: answer }));
  const st = (patch) => ({
    id: 'j5', target: '/dev/sdx', found: 40, confidence: { high: 0, medium: 38, low: 2 }, elapsed: 9, enriching: null,
    checking: false, warnings: [], error: null, source: true, source_path: null, layout: null, status: 'done',
    progress: { phase: 'Lendo metadados FAT32 (partição 1)', done: 0, total: 0 }, ...patch,
  });
  const said = () => page.$$eval('.done-bar > span', (e) => e.map((x) => x.textContent));
  answer = st({ checking: true, enriching: { done: 0, total: 0 } });
  await mods(page, (m) => m.scan.openJob({ job: 'j5' }));
  await page.waitForSelector('.done-bar');
  assert.equal((await said())[2], 'Conferindo os arquivos listados (a confiança pode mudar)…');
  answer = st({ checking: true, enriching: { done: 12, total: 40 } });
  await page.waitForFunction(() => document.querySelector('.done-bar').textContent.includes('12/40'));
  const n = statusCalls(page);
  assert.ok(await until(() => statusCalls(page) - n >= 2), 'polled on while the check runs');
  assert.notEqual(await mods(page, (m) => m.app.S.poll), null);
  await page.screenshot({ path: shotPath('scan-checking.png') });
  const english = await untranslated(page, '.done-bar', async () => {
    await mods(page, (m) => m.scan.paintStatus());
  });
  assert.deepEqual(english, []);
  // Checked and the pass over: polling ends with the settled counts.
  answer = st({ checking: false, enriching: null, confidence: { high: 31, medium: 7, low: 2 } });
  assert.ok(await until(() => mods(page, (m) => m.app.S.poll === null)), 'polling ends with the pass');
  assert.equal((await said())[1], 'confiança alta 31 · média 7 · baixa 2');
  assert.equal((await said()).length, 3);
  assert.deepEqual(page.errors, []);
});

test("polls that change the numbers keep the status area's buttons in place, in either language", async () => {
  const page = await fresh();
  await withoutExplorer(page);
  let polls = 0;
  let patch = {};
  await page.route('**/rpc/status', (route) => {
    polls += 1;
    route.fulfill({
      json: {
        id: 'j8', target: '/dev/sdx', found: polls, confidence: { high: polls, medium: 0, low: 0 }, elapsed: polls,
        enriching: null, warnings: [], error: null, source: true, source_path: null, layout: null, status: 'running',
        progress: { phase: 'Varredura profunda por assinatura', done: polls, total: 1000 }, ...patch,
      },
    });
  });
  await mods(page, (m) => m.scan.openJob({ job: 'j8' }));
  await page.waitForSelector('.progress-card [data-act="stop"]');
  // Each button gets a mark; polls redraw the numbers around them.
  const mark = () =>
    page.evaluate(() => {
      window.__marks = [...document.querySelectorAll('#progressArea [data-act]')];
      return window.__marks.map((b) => b.dataset.act);
    });
  const kept = () =>
    page.evaluate(() => window.__marks.map((b) => b.isConnected && document.querySelector(`#progressArea [data-act="${b.dataset.act}"]`) === b));
  const pollsGo = async (n) => {
    const from = polls;
    assert.ok(await until(() => polls - from >= n), `${polls - from} polls`);
    // The last answer painted.
    await page.waitForFunction((p) => Number(document.querySelector('#progressArea .stat b').textContent) >= p, polls);
  };
  assert.deepEqual(await mark(), ['pause', 'stop']);
  const text = await page.textContent('#progressArea .stats');
  await pollsGo(3);
  assert.notEqual(await page.textContent('#progressArea .stats'), text);
  assert.deepEqual(await kept(), [true, true]);
  // A click lands between polls.
  await page.click('[data-act="stop"]');
  assert.ok(await until(() => page.rpcLog.some((r) => r.method === 'scan_stop')));

  // In English the kept buttons keep their English.
  await page.evaluate(async () => (await import('/i18n.js')).setLang('en'));
  await page.waitForFunction(() => document.querySelector('[data-act="stop"]').textContent === 'Stop');
  await mark();
  await pollsGo(3);
  assert.deepEqual(await kept(), [true, true]);
  assert.equal(await page.textContent('[data-act="stop"]'), 'Stop');
  await page.evaluate(async () => (await import('/i18n.js')).setLang('pt'));

  // Other buttons for another state; the summary bar keeps its own while
  // the photos' metadata is read.
  patch = { status: 'done', enriching: { done: 1, total: 400 } };
  await page.waitForSelector('.done-bar [data-act="csv"]');
  assert.deepEqual(await mark(), ['csv', 'report', 'save']);
  patch = { status: 'done', enriching: { done: 2, total: 400 } };
  await page.waitForFunction(() => / 2\/400$/.test([...document.querySelectorAll('.done-bar .sub')].pop().textContent));
  assert.deepEqual(await kept(), [true, true, true]);
  await mods(page, (m) => m.scan.stopPoll());
  assert.deepEqual(page.errors, []);
});

test('the source dialog: badges, a failed candidate list, an empty path, a refusal and a renamed reconnection', async () => {
  const page = await fresh();
  const routes = {
    status: { json: null },
    session_candidates: { json: [] },
    session_relink: { json: {} },
    session_reconnect: { json: { renamed: '/dev/sdc' } },
  };
  await withoutExplorer(page);
  for (const m of Object.keys(routes)) await page.route('**/rpc/' + m, (route) => route.fulfill(routes[m]));
  routes.status.json = {
    id: 'j3', target: '/dev/sdb', found: 2, confidence: { high: 2, medium: 0, low: 0 }, elapsed: 5, enriching: null,
    warnings: [], error: null, source: false, source_path: '/dev/sdq', layout: { size: 8e9, partitions: [], gaps: [], warnings: [] },
    status: 'paused', progress: { phase: 'x', done: 1, total: 2 },
  };
  routes.session_candidates.json = [
    { device: { path: '/dev/sdc', name: HOSTILE[1], kind: 'USB', size: 8e9 }, same_size: true, same_content: true },
    { device: { path: '/dev/sdd', name: 'B', kind: 'HD', size: 8e9 }, same_size: true, same_content: false },
    { device: { path: '/dev/sde', name: 'C', kind: 'SSD', size: 8e9 }, same_size: true, same_content: null },
    { device: { path: '/dev/sdf', name: 'D', kind: 'SSD', size: 9e9 }, same_size: false, same_content: null },
  ];
  await mods(page, (m) => m.scan.openJob({ job: 'j3' }));
  await page.waitForSelector('[data-act="reconnect"]');
  await page.click('[data-act="relink"]');
  await page.waitForSelector('#dlg .cand');
  const dlg = await page.evaluate(() => ({
    text: document.querySelector('#dlg p').textContent,
    names: [...document.querySelectorAll('#dlg .dev-name')].map((e) => e.textContent),
    badges: [...document.querySelectorAll('#dlg [data-cand]')].map((b) => (b.querySelector('.pill') ? b.querySelector('.pill').className + ':' + b.querySelector('.pill').textContent : '')),
    value: document.getElementById('srcPath').value,
  }));
  assert.equal(dlg.text, 'Esta sessão foi feita sobre /dev/sdb (7.5 GB). Escolha o disco que voltou ou uma imagem dele.');
  assert.deepEqual(dlg.names, [HOSTILE[1], 'B', 'C', 'D']);
  assert.deepEqual(dlg.badges, [
    'pill ok:mesmo disco',
    'pill warn:tamanho igual, conteúdo diferente',
    'pill accent:mesmo tamanho (precisa de administrador para conferir)',
    '',
  ]);
  assert.equal(dlg.value, '/dev/sdq');
  await page.screenshot({ path: shotPath('scan-source-dialog.png') });
  await page.click('#dlg [data-cand="1"]');
  assert.equal(await page.inputValue('#srcPath'), '/dev/sdd');
  assert.deepEqual(await page.$$eval('#dlg [data-cand]', (b) => b.map((e) => e.getAttribute('aria-current'))), ['false', 'true', 'false', 'false']);
  // A refusal: the core's text in the information dialog, the force box as ticked.
  routes.session_relink = { status: 400, json: { error: 'O conteúdo inicial dessa origem é diferente do disco da sessão.' } };
  await page.check('#dlg input[name="force"]');
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.querySelector('#dlg h2').textContent === 'Não foi possível usar essa origem');
  assert.equal(await page.textContent('#dlg p'), 'O conteúdo inicial dessa origem é diferente do disco da sessão.');
  assert.deepEqual(page.rpcLog.filter((r) => r.method === 'session_relink').map((r) => r.params), [{ job: 'j3', path: '/dev/sdd', force: true }]);
  await page.click('#dlg button[value="ok"]');
  // The candidate list fails: the path field still offers itself; an empty path sends nothing.
  routes.session_candidates = { status: 500, json: { error: 'x' } };
  await page.click('[data-act="relink"]');
  await page.waitForSelector('#dlg #srcPath');
  assert.equal(await page.textContent('#dlg .cand'), 'Nenhum disco encontrado. Informe o caminho abaixo.');
  await page.fill('#srcPath', '   ');
  await page.click('#dlg button[value="ok"]');
  await page.waitForTimeout(150);
  assert.equal(page.rpcLog.filter((r) => r.method === 'session_relink').length, 1);
  // A disk found again under another name: its path in the toast, the page reopened.
  const opened = statusCalls(page);
  await page.click('[data-act="reconnect"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Disco encontrado como /dev/sdc');
  assert.deepEqual(page.rpcLog.filter((r) => r.method === 'session_reconnect').map((r) => r.params), [{ job: 'j3' }]);
  assert.ok(await until(() => statusCalls(page) > opened), 'the page reopened and polled');
  // A failed resume toasts the core's text and opens the source dialog.
  routes.status.json = { ...routes.status.json, source: true };
  await mods(page, (m) => m.scan.openJob({ job: 'j3' }));
  await page.waitForSelector('[data-act="resume"]');
  await page.route('**/rpc/scan_resume', (route) => route.fulfill({ status: 400, json: { error: 'a varredura não está pausada' } }));
  await page.click('[data-act="resume"]');
  await page.waitForSelector('#dlg #srcPath');
  assert.equal(await page.textContent('#toast'), 'a varredura não está pausada');
});

test('the exports send what the page chose: the CSV filter, the report without another source\'s hashes', async () => {
  const page = await fresh();
  await withoutExplorer(page);
  await page.route('**/rpc/export_csv', (route) => route.fulfill({ json: { rows: 12345 } }));
  await page.route('**/rpc/export_report', (route) => route.fulfill({ json: {} }));
  await page.route('**/rpc/status', (route) =>
    route.fulfill({
      json: {
        id: 'j4', target: '/dev/sdb', found: 2, confidence: { high: 2, medium: 0, low: 0 }, elapsed: 5, enriching: null,
        warnings: [], error: null, source: true, source_path: null, layout: null, status: 'done', progress: { phase: '', done: 0, total: 0 },
      },
    }));
  const home = (await core('defaults', {})).home;
  await mods(page, (m) => {
    m.app.S.sourceHashes = { path: '/dev/sda', md5: 'a', sha1: 'b', sha256: 'c' };
    m.scan.openJob({ job: 'j4' });
  });
  await page.waitForSelector('.done-bar');
  const csv = mods(page, (m) => m.scan.exportCsv());
  await page.waitForSelector('#dlg[open]');
  assert.equal(await page.inputValue('#dlg input[name="value"]'), home + '/zelto-achados.csv');
  await page.click('#dlg button[value="ok"]');
  await csv;
  await page.waitForFunction(() => document.getElementById('toast').textContent === '12.345 linhas gravadas');
  const rep = mods(page, (m) => m.scan.exportReport());
  await page.waitForSelector('#dlg[open] textarea[name="notes"]');
  assert.equal(await page.inputValue('#dlg input[name="path"]'), home + '/zelto-relatorio.html');
  await page.fill('#dlg input[name="case_id"]', ' 42/2026 ');
  await page.fill('#dlg textarea[name="notes"]', 'nota');
  await page.click('#dlg button[value="ok"]');
  await rep;
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Relatório gravado');
  // The same with the hashes of this job's own source.
  await mods(page, (m) => (m.app.S.sourceHashes = { path: '/dev/sdb', md5: 'a', sha1: 'b', sha256: 'c' }));
  const rep2 = mods(page, (m) => m.scan.exportReport());
  await page.waitForSelector('#dlg[open] textarea[name="notes"]');
  await page.click('#dlg button[value="ok"]');
  await rep2;
  const sent = page.rpcLog.filter((r) => r.method.startsWith('export_')).map((r) => [r.method, r.params]);
  assert.deepEqual(sent, [
    ['export_csv', { job: 'j4', path: home + '/zelto-achados.csv', query: null }],
    ['export_report', { job: 'j4', path: home + '/zelto-relatorio.html', case: { case_id: '42/2026', examiner: '', organization: '', notes: 'nota' }, hashes: null, overwrite: false }],
    // The next report starts from what was typed for the last one.
    ['export_report', { job: 'j4', path: home + '/zelto-relatorio.html', case: { case_id: '42/2026', examiner: '', organization: '', notes: 'nota' }, hashes: { md5: 'a', sha1: 'b', sha256: 'c' }, overwrite: false }],
  ]);
});

// Against the real core: a report never replaces a file without asking, and
// the form keeps what was typed through a refusal, a failed write and the
// next report.
test('a report never overwrites without asking; the form keeps what was typed', async () => {
  const page = await fresh();
  page.setDefaultTimeout(60000);
  const job = (await core('scan_start', { path: gptImage(), options: { mode: 'quick' } })).job;
  await mods(page, (m, j) => m.scan.openJob({ job: j }), job);
  await page.waitForSelector('.done-bar [data-act="report"]', { timeout: 60000 });
  const file = path.join(tmp, 'relatorio-existente.html');
  fs.writeFileSync(file, 'o relatório de ontem');
  const form = () =>
    page.$$eval('#dlg[open] [name]', (els) => Object.fromEntries(els.map((e) => [e.name, e.value])));
  const heading = (text) =>
    page.waitForFunction((t) => document.querySelector('#dlg[open] h2')?.textContent === t, text, { timeout: 60000 });
  const typed = { path: file, case_id: 'C-17/2026', examiner: 'Ana Lima', organization: 'Perícia', notes: 'linha 1\nlinha 2' };
  await page.click('.done-bar [data-act="report"]');
  await heading('Relatório de recuperação');
  for (const [name, value] of Object.entries(typed)) await page.fill(`#dlg [name="${name}"]`, value);
  await page.click('#dlg button[value="ok"]');
  // Asked, the file untouched; "Cancelar" goes back to the form as it was.
  await heading('Substituir o relatório?');
  assert.ok((await page.textContent('#dlg[open] .dlg-text')).includes(file));
  assert.equal(fs.readFileSync(file, 'utf8'), 'o relatório de ontem');
  await page.screenshot({ path: shotPath('report-replace-pt.png') });
  await page.click('#dlg button[value="cancel"]');
  await heading('Relatório de recuperação');
  assert.deepEqual(await form(), typed);
  assert.equal(fs.readFileSync(file, 'utf8'), 'o relatório de ontem');
  // Confirmed: replaced, with the case in it.
  await page.click('#dlg button[value="ok"]');
  await heading('Substituir o relatório?');
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Relatório gravado', null, { timeout: 60000 });
  const html = fs.readFileSync(file, 'utf8');
  assert.ok(html.startsWith('<!doctype html>') && html.includes('C-17/2026') && html.includes('Ana Lima'), html.slice(0, 200));
  // The next report starts from the same case; a write that fails opens the
  // form again with the reason and what was typed.
  await page.click('.done-bar [data-act="report"]');
  await heading('Relatório de recuperação');
  assert.deepEqual(await form(), typed);
  await page.fill('#dlg [name="path"]', '/proc/zelto-relatorio.html');
  await page.click('#dlg button[value="ok"]');
  await page.waitForSelector('#dlg[open] .notice.bad', { timeout: 60000 });
  assert.equal(
    await page.textContent('#dlg[open] .notice.bad'),
    'erro de E/S: A pasta não existe ou não aceita arquivos novos (No such file or directory (os error 2))',
  );
  assert.deepEqual(await form(), { ...typed, path: '/proc/zelto-relatorio.html' });
  await page.screenshot({ path: shotPath('report-failed-pt.png') });
  await page.click('#dlg button[value="cancel"]');
  // Only the replacement was written.
  const reports = page.rpcLog.filter((r) => r.method === 'export_report').map((r) => [r.params.path, r.params.overwrite]);
  assert.deepEqual(reports, [[file, false], [file, false], [file, true], ['/proc/zelto-relatorio.html', false]]);
  assert.deepEqual(page.errors, []);
});
