// The recovery dialog and the job progress dialog against a real `zelto
// serve` that scanned the previews' FAT32 disk: three files chosen in the
// explorer are recovered to a folder outside the disk and compared with the
// originals by sha256sum, then skipped the second time; the form's folder
// choice, a refused start and an empty destination; and, with the status
// answers stood in by the test (page.route), cancelling, an error, the
// report's counts and a dismissed dialog that another dialog replaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, startServe, started, shotPath, tempDir, until, untranslated } from './support.mjs';
import { mountExplorer, scan, settled } from './explorer_support.mjs';
import { previewDisk, sourceFiles } from './preview_support.mjs';

let browser;
let server;
let page;
let job;
let originals;
before(async () => {
  const disk = previewDisk();
  originals = sourceFiles(tempDir('zelto-ui-rec-src-'));
  server = await startServe();
  browser = await launch();
  page = await openPage(browser, { viewport: { width: 1280, height: 860 } });
  await page.goto(server.url);
  await started(page);
  ({ job } = await scan(page, disk, 'quick'));
  await page.evaluate(async (j) => {
    const app = await import('/app.js');
    app.S.job = j;
  }, job);
});
after(async () => {
  await browser.close();
  server.stop();
});

const sha = (file) => execFileSync('sha256sum', [file]).toString().split(' ')[0];
const walk = (dir) =>
  fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]));
const dialogText = () => page.evaluate(() => document.getElementById('dlg').innerText);
const heading = () => page.textContent('#dlg h2');
const sent = (method) => page.rpcLog.filter((c) => c.method === method).map((c) => c.params);

async function untilHeading(text, timeout = 60000) {
  try {
    await page.waitForFunction((t) => {
      const h = document.querySelector('#dlg[open] h2');
      return h && h.textContent === t;
    }, text, { timeout });
  } catch (e) {
    // What the dialog shows instead, for reading a failed run.
    const shown = await page.evaluate(() => {
      const d = document.getElementById('dlg');
      return `${d && d.open ? 'open' : 'closed'}: ${d ? d.innerText : ''}`;
    });
    throw new Error(`${e.message}\nwaiting for "${text}", the dialog is ${shown}`);
  }
}

test('three files chosen in the explorer: recovered, equal to the originals, then skipped', async () => {
  await mountExplorer(page, job);
  await page.evaluate(async () => {
    const app = await import('/app.js');
    // The scan page hands the page's own recovery to the explorer.
    window.__xp.destroy();
  });
  await page.evaluate(async (j) => {
    const app = await import('/app.js');
    const { createExplorer } = await import('/pages/explorer.js');
    window.__xp = createExplorer({
      host: document.getElementById('xpHost'), job: j, rpc: app.rpc, esc: app.esc, human: app.human,
      fileUrl: app.fileUrl, thumbUrl: app.thumbUrl, toast: app.toast, onRecover: app.screens.recover, getSettings: () => app.SETTINGS,
    });
  }, job);
  await page.waitForSelector('.xp-tile[data-i="2"] .xp-thumb');
  await page.waitForTimeout(500);
  await page.click('.xp-tile[data-i="0"] .xp-thumb');
  await page.click('.xp-tile[data-i="1"] .xp-thumb', { modifiers: ['Control'] });
  await page.click('.xp-tile[data-i="2"] .xp-thumb', { modifiers: ['Control'] });
  await page.click('#xpActions [data-act="recoverPicked"]');
  await untilHeading('Recuperar para…');
  assert.equal(await page.$eval('#dlg select[name="layout"]', (s) => s.value), 'folders');
  assert.equal(await page.$$eval('#dlg select[name="layout"] option', (o) => o.length), 4);
  assert.ok(!(await dialogText()).includes('Atenção:'));
  await page.screenshot({ path: shotPath('recover-form.png') });
  const dest = path.join(tempDir('zelto-ui-rec-'), 'Zelto-Recuperados');
  await page.fill('#dlg input[name="dest"]', dest);
  await page.click('#dlg button[value="ok"]');
  await untilHeading('Pronto');
  await page.screenshot({ path: shotPath('recover-done.png') });
  const start = sent('recover_start').at(-1);
  assert.equal(start.ids.length, 3);
  assert.deepEqual(Object.keys(start).sort(), ['dest', 'ids', 'job', 'layout']);
  // Beside the files: the manifest and the recovery's journal.
  const files = walk(dest).filter((f) => !/^zelto-/.test(path.basename(f)));
  assert.equal(files.length, 3, JSON.stringify(walk(dest)));
  assert.ok(fs.existsSync(path.join(dest, 'zelto-manifesto.json')));
  const want = new Map(originals.map(([n, p]) => [sha(p), n]));
  for (const f of files) assert.ok(want.has(sha(f)), 'not an original: ' + f);
  const bytes = files.reduce((s, f) => s + fs.statSync(f).size, 0);
  const human = await page.evaluate(async (n) => (await import('/app.js')).human(n), bytes);
  assert.equal(await page.textContent('#dlg form > p:first-of-type'), `3 arquivo(s) salvos em ${dest} (${human}).`);
  assert.equal(await page.textContent('#dlg form > p.sub:last-of-type code'), 'zelto-manifesto.json');
  await page.click('#dlg button.primary');
  // The same again: everything is already there and checked.
  await page.click('#xpActions [data-act="recoverPicked"]');
  await untilHeading('Recuperar para…');
  await page.fill('#dlg input[name="dest"]', dest);
  await page.click('#dlg button[value="ok"]');
  await untilHeading('Pronto');
  assert.ok((await dialogText()).includes('3 já estavam recuperados e conferidos (pulados).'));
  // Nothing was written this time, and the dialog says so. The run's own
  // manifest lies beside the first one, which is kept.
  assert.equal(await page.textContent('#dlg form > p:first-of-type'), `Nenhum arquivo novo gravado em ${dest}.`);
  assert.equal(await page.textContent('#dlg form > p.sub:last-of-type code'), 'zelto-manifesto-2.json');
  assert.ok(fs.existsSync(path.join(dest, 'zelto-manifesto.json')));
  assert.ok(fs.existsSync(path.join(dest, 'zelto-manifesto-2.json')));
  await page.click('#dlg button.primary');
});

test('a folder choice: no layout, "folders" with the selection and no filtered, "Atenção:" only when filtered', async () => {
  const selection = { folders: ['docs'], ids: [], exclude: [], exclude_folders: [] };
  for (const filtered of [false, true]) {
    const done = page.evaluate(async ([s, f]) => (await import('/app.js')).recover({ selection: s, filtered: f }), [selection, filtered]);
    await untilHeading('Recuperar para…');
    assert.equal(await page.$$eval('#dlg select', (s) => s.length), 0);
    assert.equal((await dialogText()).includes('Atenção:'), filtered);
    if (!filtered) {
      await page.click('#dlg button[data-cancel]');
      await done;
      continue;
    }
    await page.screenshot({ path: shotPath('recover-form-folders.png') });
    const dest = path.join(tempDir('zelto-ui-rec-'), 'pastas');
    await page.fill('#dlg input[name="dest"]', dest);
    await page.click('#dlg button[value="ok"]');
    await done;
    // The whole folder (a hundred MB, hashed as it is copied) on a build
    // with sanitizers: minutes on a loaded machine.
    await untilHeading('Pronto', 240000);
    assert.deepEqual(sent('recover_start').at(-1), { job, dest, layout: 'folders', selection });
    await page.click('#dlg button.primary');
  }
});

test('an empty destination sends nothing; a refused start shows the core\'s text', async () => {
  const before = sent('recover_start').length;
  let done = page.evaluate(async () => (await import('/app.js')).recover({ ids: [1] }));
  await untilHeading('Recuperar para…');
  await page.fill('#dlg input[name="dest"]', '   ');
  await page.click('#dlg button[value="ok"]');
  await done;
  assert.equal(sent('recover_start').length, before);
  done = page.evaluate(async () => (await import('/app.js')).recover({ ids: [] }));
  await untilHeading('Recuperar para…');
  await page.fill('#dlg input[name="dest"]', tempDir('zelto-ui-rec-'));
  await page.click('#dlg button[value="ok"]');
  await done;
  await untilHeading('Não foi possível recuperar');
  assert.equal(await page.textContent('#dlg p'), 'nenhum arquivo selecionado');
  await page.click('#dlg button.primary');
  // A folder where nothing can be made (/proc has no room to count, and
  // takes no folder): the reason of a write, never "0 B livres" nor a
  // missing file.
  done = page.evaluate(async () => (await import('/app.js')).recover({ ids: [1] }));
  await untilHeading('Recuperar para…');
  await page.fill('#dlg input[name="dest"]', '/proc/zelto-recuperados');
  await page.click('#dlg button[value="ok"]');
  await done;
  await untilHeading('Não foi possível recuperar');
  assert.equal(
    await page.textContent('#dlg p'),
    'erro de E/S: A pasta não existe ou não aceita arquivos novos (No such file or directory (os error 2))',
  );
  await page.click('#dlg button.primary');
});

/** Stands in for the core's status and job_stop of job "jx": running until stopped, then `end`. */
async function fakeJob(end, { running = { phase: 'Copiando', done: 5, total: 10 } } = {}) {
  let stopped = false;
  const calls = { status: 0, stop: 0 };
  await page.unroute('**/rpc/status').catch(() => {});
  await page.unroute('**/rpc/job_stop').catch(() => {});
  await page.route('**/rpc/status', (route) => {
    calls.status++;
    const body = stopped || end.now ? end.status : { status: 'running', progress: running };
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  await page.route('**/rpc/job_stop', (route) => {
    calls.stop++;
    stopped = true;
    route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
  });
  return calls;
}

const watch = (doneReport) =>
  page.evaluate(async (useReport) => {
    const app = await import('/app.js');
    app.watchAux('jx', 'Recuperando arquivos', (st) => (useReport ? app.recoverDoneHtml(st.report, '/media/usb/Zelto-Recuperados', st) : '<p>fim</p>'));
  }, doneReport);

test('progress: the bar while running, "Cancelar" ends in "Interrompido" with its counts', async () => {
  const report = { recovered: [{}, {}], failed: [], skipped: 0, total_bytes: 2048 };
  const calls = await fakeJob({ status: { status: 'stopped', report } });
  await watch(true);
  await page.waitForFunction(() => /50%/.test(document.getElementById('dlg').innerText));
  assert.equal(await page.$eval('#dlg .bar > i', (i) => i.style.width), '50%');
  assert.equal(await page.textContent('#dlg form > p:first-of-type'), 'Copiando');
  await page.screenshot({ path: shotPath('recover-progress.png') });
  await page.click('#dlg button.danger');
  await untilHeading('Interrompido');
  assert.equal(calls.stop, 1);
  assert.equal(await page.textContent('#dlg form > p:first-of-type'), '2 arquivo(s) salvos em /media/usb/Zelto-Recuperados (2.0 KB).');
  const n = calls.status;
  await page.waitForTimeout(1000);
  assert.equal(calls.status, n, 'polling goes on after the end');
  await page.click('#dlg button.primary');
});

test('progress: total 0 is 0 %; an error shows its text; the report example; a null report', async () => {
  const zero = await fakeJob({ status: {} }, { running: { phase: null, done: 3, total: 0 } });
  await watch(true);
  // Drawn once the first answer came (its text, whatever it says, is there).
  assert.ok(await until(() => zero.status >= 1));
  await page.waitForFunction(() => document.querySelector('#dlg p.sub') && document.querySelector('#dlg p.sub').textContent !== '');
  assert.equal(await page.$eval('#dlg .bar > i', (i) => i.style.width), '0%');
  assert.equal(await page.textContent('#dlg p.sub'), '0%');
  await page.keyboard.press('Escape');

  await fakeJob({ now: true, status: { status: 'error', error: 'disco <cheio>' } });
  await watch(true);
  await untilHeading('Algo deu errado');
  assert.equal(await page.textContent('#dlg .notice.bad p'), 'disco <cheio>');
  await page.click('#dlg button.primary');

  const report = { recovered: [{}, {}, {}], failed: [{}], skipped: 2, total_bytes: 1536 };
  await fakeJob({ now: true, status: { status: 'done', report } });
  await watch(true);
  await untilHeading('Pronto');
  const ps = await page.$$eval('#dlg form p', (e) => e.map((x) => x.textContent));
  // Of the 3 listed, 2 were there from an earlier run: 1 was written now
  // (the size counts all 3, so it is not given beside it).
  assert.deepEqual(ps.slice(0, 3), [
    '1 arquivo(s) salvos em /media/usb/Zelto-Recuperados.',
    '2 já estavam recuperados e conferidos (pulados).',
    '1 arquivo(s) não puderam ser gravados.',
  ]);
  await page.screenshot({ path: shotPath('recover-report.png') });
  await page.click('#dlg button.primary');

  await fakeJob({ now: true, status: { status: 'done', report: null } });
  await watch(true);
  await untilHeading('Pronto');
  assert.equal(await page.textContent('#dlg form > p:first-of-type'), '0 arquivo(s) salvos em /media/usb/Zelto-Recuperados (0 B).');
  await page.click('#dlg button.primary');
});

test('failures: how many and each reason once; the manifest named only when written; all failed is an error', async () => {
  const enospc = 'erro de E/S: No space left on device (os error 28)';
  const report = {
    recovered: [{}],
    failed: [[1, enospc], [2, 'Not a directory (os error 20)'], [3, enospc], [4, 'leitura além do fim da origem']],
    skipped: 0,
    total_bytes: 100,
  };
  const some = { status: 'done', report, manifest: 'zelto-manifesto-2.json', warnings: [] };
  await fakeJob({ now: true, status: some });
  await watch(true);
  await untilHeading('Pronto');
  assert.equal(await page.textContent('#dlg .notice.warn p'), '4 arquivo(s) não puderam ser gravados.');
  assert.deepEqual(await page.$$eval('#dlg .fail-kinds li', (e) => e.map((x) => x.textContent)), [
    'Sem espaço no disco (No space left on device (os error 28)) · 2',
    'Parte do caminho não é uma pasta (Not a directory (os error 20)) · 1',
    'leitura além do fim da origem · 1',
  ]);
  assert.equal(
    await page.textContent('#dlg form > p.sub:last-of-type'),
    'O arquivo zelto-manifesto-2.json lista MD5, SHA-1 e SHA-256 de cada arquivo gravado e o motivo de cada falha, para você conferir a integridade.',
  );
  await page.screenshot({ path: shotPath('recover-failures.png') });
  // Every text of it has its English.
  const left = await untranslated(page, '#dlg', async () => {
    await page.click('#dlg button.primary');
    await watch(true);
    // "Pronto", or "Done" in English.
    await page.waitForFunction(() => document.querySelector('#dlg[open] .fail-kinds'));
  });
  assert.deepEqual(left, []);
  await page.click('#dlg button.primary');

  // No manifest: the core's reason instead of any word about one.
  const warning = 'O manifesto /media/usb/Zelto-Recuperados/zelto-manifesto.json não pôde ser gravado (erro de E/S: Read-only file system (os error 30)); os arquivos gravados estão no relatório da recuperação.';
  await fakeJob({ now: true, status: { status: 'done', report: { recovered: [{}], failed: [], skipped: 0, total_bytes: 10 }, manifest: null, warnings: [warning] } });
  await watch(true);
  await untilHeading('Pronto');
  assert.equal(await page.textContent('#dlg .notice.warn p'), warning);
  assert.ok(!(await dialogText()).includes('MD5'), await dialogText());
  await page.screenshot({ path: shotPath('recover-no-manifest.png') });
  await page.click('#dlg button.primary');
  await page.unroute('**/rpc/status');
  await page.unroute('**/rpc/job_stop');

  // A real recovery into /proc, which takes no new file: every write fails,
  // and the job ends in error with the system's reason.
  const done = page.evaluate(async () => (await import('/app.js')).recover({ ids: [1] }));
  await untilHeading('Recuperar para…');
  await page.fill('#dlg input[name="dest"]', '/proc');
  await page.click('#dlg button[value="ok"]');
  await done;
  await untilHeading('Algo deu errado');
  assert.equal(
    await page.textContent('#dlg .notice.bad p'),
    'O arquivo escolhido não pôde ser gravado em /proc: No such file or directory (os error 2).',
  );
  await page.screenshot({ path: shotPath('recover-all-failed.png') });
  await page.click('#dlg button.primary');
});

test('a dismissed progress dialog leaves a later dialog alone', async () => {
  await fakeJob({ status: { status: 'done', report: null } });
  await watch(false);
  await untilHeading('Recuperando arquivos');
  await page.keyboard.press('Escape');
  await page.evaluate(async () => (await import('/app.js')).info({ title: 'Outro', html: '<p>outro diálogo</p>' }));
  await page.waitForTimeout(1200);
  assert.equal(await heading(), 'Outro');
  assert.equal(await page.textContent('#dlg p'), 'outro diálogo');
  await page.click('#dlg button.primary');
  await page.unroute('**/rpc/status');
  await page.unroute('**/rpc/job_stop');
  assert.deepEqual(page.errors, []);
});
