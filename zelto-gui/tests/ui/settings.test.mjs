// The settings dialog, the update card and the close guard in Chromium
// against a real `zelto serve`. The desktop setting is the window's bridge
// as the page sees it, played by a stand-in that carries rpc to the real
// server and records the shell commands, events and window calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launch, openPage, startServe, started, shotPath } from './support.mjs';
import { longScanImage } from './disk-images.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// The bridge stand-in: rpc goes to the server with the address's token;
// update_check and update_apply wait for the test (window.__shell.answer);
// events and close requests are sent by the test.
function fakeBridge() {
  const calls = [];
  const pending = new Map();
  const listeners = new Map();
  const closeHandlers = [];
  let nextId = 1;
  const token = new URLSearchParams(location.search).get('token') || '';
  const invoke = async (cmd, args = {}) => {
    if (cmd === 'rpc') {
      const res = await fetch('/rpc/' + args.method, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zelto-Token': token },
        body: JSON.stringify(args.params || {}),
      });
      const body = await res.json();
      if (!res.ok) throw body.error;
      return body;
    }
    calls.push(cmd);
    if (cmd === 'is_elevated') return true;
    // A relaunch that cannot start: the window answers the system's bare text.
    if (cmd === 'relaunch_elevated') throw 'Permission denied (os error 13)';
    if (cmd === 'update_check' || cmd === 'update_apply') {
      return new Promise((resolve, reject) => pending.set(cmd, { resolve, reject }));
    }
    throw 'comando desconhecido';
  };
  const shell = {
    calls,
    destroyed: 0,
    destroyedAt: null,
    pending: (cmd) => pending.has(cmd),
    answer(cmd, ok, value) {
      const p = pending.get(cmd);
      pending.delete(cmd);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
    },
    listening: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    // As the window's bridge does: every handler runs, then the window is
    // destroyed unless one of them prevented it.
    async requestClose() {
      let prevented = false;
      const ev = { preventDefault: () => (prevented = true) };
      for (const h of closeHandlers) await h(ev);
      if (!prevented) await destroy();
      return prevented;
    },
  };
  const destroy = async () => {
    shell.destroyed++;
    shell.destroyedAt = Date.now();
  };
  window.__shell = shell;
  window.__ZELTO__ = {
    core: { invoke },
    event: {
      listen: async (event, handler) => {
        const id = nextId++;
        listeners.set(id, { event, handler });
        return async () => listeners.delete(id);
      },
    },
    window: {
      onCloseRequested: async (h) => {
        closeHandlers.push(h);
        return () => {};
      },
      destroy,
    },
  };
}

async function desktopPage() {
  const page = await openPage(browser);
  await page.addInitScript(fakeBridge);
  return page;
}

const settingsSets = (page) => page.rpcLog.filter((r) => r.method === 'settings_set');
const toastText = (page) => page.textContent('#toast');

test('browser: the settings dialog saves six keys and switches language at once; Escape changes nothing; no updates', async () => {
  const serve = await startServe({
    settingsText: JSON.stringify({ theme: 'auto', lang: 'pt', ui_lang: 'pt', notify: true, maps: false, updates: true }),
  });
  try {
    const page = await openPage(browser);
    await page.goto(serve.url);
    await started(page);
    await page.click('#settingsBtn');
    await page.waitForSelector('#dlg[open] form.settings');
    assert.equal(await page.textContent('#dlg h2'), 'Configurações');
    // No shell: no updates row, no "Verificar agora".
    assert.equal(await page.locator('#dlg [name="updates"]').count(), 0);
    assert.equal(await page.locator('#updNow').count(), 0);
    assert.equal(await page.inputValue('#dlg select[name="lang"]'), 'pt');
    assert.equal(await page.isChecked('#dlg [name="notify"]'), true);
    assert.equal(await page.isChecked('#dlg [name="maps"]'), false);
    await page.screenshot({ path: shotPath('settings-browser.png') });

    // Escape: nothing sent, nothing changed.
    await page.check('#dlg [name="maps"]');
    await page.selectOption('#dlg select[name="lang"]', 'en');
    const before = page.rpcLog.length;
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('dlg').open);
    assert.equal(page.rpcLog.length, before);
    assert.equal(await page.getAttribute('html', 'lang'), 'pt-BR');
    const kept = await page.evaluate(async () => ({ ...(await import('/app.js')).SETTINGS }));
    assert.equal(kept.maps, false);
    assert.equal(kept.lang, 'pt');

    // Saving in English: one settings_set with all six keys, English at once.
    await page.click('#settingsBtn');
    await page.selectOption('#dlg select[name="lang"]', 'en');
    await page.uncheck('#dlg [name="notify"]');
    await page.check('#dlg [name="maps"]');
    await page.click('#dlg button[value="ok"]');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Saved');
    await page.waitForFunction(() => document.querySelector('.brand-sub').textContent !== 'Recuperação de arquivos');
    assert.equal(await toastText(page), 'Saved');
    assert.equal(await page.getAttribute('#settingsBtn', 'title'), 'Settings');
    await page.waitForTimeout(200);
    const sets = settingsSets(page);
    assert.equal(sets.length, 1);
    assert.deepEqual(sets[0].params, { theme: 'auto', lang: 'en', ui_lang: 'en', notify: false, maps: true, updates: true });
    // The core stored it (its answer may still be on its way under load).
    let stored = {};
    for (let i = 0; i < 100; i++) {
      stored = JSON.parse(fs.readFileSync(serve.settingsPath, 'utf8'));
      if (stored.lang === 'en') break;
      await page.waitForTimeout(100);
    }
    assert.equal(stored.lang, 'en');
    assert.equal(stored.maps, true);
    // No card, and the update functions do nothing here.
    await page.evaluate(async () => {
      const s = await import('/settings.js');
      await s.checkUpdate(true);
      await s.applyUpdate();
    });
    assert.equal(await page.locator('#updateCard').count(), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    serve.stop();
  }
});

test('desktop: check, card, one update at a time with its phases, failure re-enables the buttons', async () => {
  const serve = await startServe({
    settingsText: JSON.stringify({ lang: 'pt', ui_lang: 'pt', updates: true }),
  });
  try {
    const page = await desktopPage();
    await page.goto(serve.url);
    // The start-up check is under way; the feed says there is nothing new.
    await page.waitForFunction(() => window.__shell.pending('update_check'));
    await page.evaluate(() =>
      window.__shell.answer('update_check', true, { current_version: '1.4.0', latest_version: null, update_available: false }));
    await started(page);
    assert.equal(await page.locator('#updateCard').count(), 0);

    await page.click('#settingsBtn');
    await page.waitForSelector('#dlg [name="updates"]');
    assert.equal(await page.isChecked('#dlg [name="updates"]'), true);
    assert.equal(await page.textContent('#updNow'), 'Verificar agora');
    await page.screenshot({ path: shotPath('settings-desktop.png') });

    // "Verificar agora" checks without toggling its check box.
    await page.click('#updNow');
    assert.equal(await page.isChecked('#dlg [name="updates"]'), true);
    assert.equal(await page.textContent('#updNow'), 'checando…');
    await page.evaluate(() =>
      window.__shell.answer('update_check', true, {
        current_version: '1.4.0', latest_version: '1.5.0<b>', update_available: true,
      }));
    await page.waitForSelector('#updateCard');
    assert.equal(await page.textContent('#updNow'), 'atualizar para 1.5.0<b>');
    assert.equal(await toastText(page), 'Nova versão 1.5.0<b> disponível');
    assert.equal(await page.textContent('#updateCard .upd-ver'), 'v1.4.0 → v1.5.0<b>');
    assert.equal(await page.locator('#updateCard b').count(), 1);  // escaped, no markup from the feed

    // With an update known, "Verificar agora" starts it: both buttons show the phase.
    await page.click('#updNow');
    await page.waitForFunction(() => window.__shell.pending('update_apply'));
    assert.equal(await page.textContent('#updNow'), 'Baixando a atualização…');
    assert.equal(await page.textContent('#updApply'), 'Baixando a atualização…');
    assert.ok(await page.isDisabled('#updApply'));
    await page.evaluate(() => window.__shell.emit('update-progress', { phase: 'verifying' }));
    assert.equal(await page.textContent('#updApply'), 'Verificando integridade…');
    await page.evaluate(() => window.__shell.emit('update-progress', { phase: 'no-such-phase' }));
    assert.equal(await page.textContent('#updApply'), 'Verificando integridade…');
    // Escape keeps the card; a second "Atualizar agora" does nothing.
    await page.keyboard.press('Escape');
    await page.evaluate(async () => (await import('/settings.js')).applyUpdate());
    await page.screenshot({ path: shotPath('update-card-phase.png') });
    assert.deepEqual(await page.evaluate(() => window.__shell.calls.filter((c) => c === 'update_apply')), ['update_apply']);

    // The shell refuses the download: buttons back, the failure in a toast.
    await page.evaluate(() =>
      window.__shell.answer('update_apply', false, 'checksum SHA-256 não confere — atualização descartada'));
    await page.waitForFunction(() => !document.getElementById('updApply').disabled);
    assert.equal(await page.textContent('#updApply'), 'Atualizar agora');
    assert.equal(await toastText(page), 'Falha na atualização: checksum SHA-256 não confere — atualização descartada');
    assert.equal(await page.evaluate(() => window.__shell.listening('update-progress')), 0);
    // A new attempt is possible; then "Depois" removes the card.
    await page.click('#updApply');
    await page.waitForFunction(() => window.__shell.pending('update_apply'));
    await page.evaluate(() => window.__shell.answer('update_apply', false, 'dpkg -i failed with exit code 3'));
    await page.waitForFunction(() => !document.getElementById('updApply').disabled);
    await page.click('#updLater');
    assert.equal(await page.locator('#updateCard').count(), 0);

    // A check that finds nothing while a card is shown removes it.
    await page.evaluate(async () => {
      const s = await import('/settings.js');
      const p = s.checkUpdate(false);
      window.__shell.answer('update_check', true, { current_version: '1.4.0', latest_version: '1.6.0', update_available: true });
      await p;
    });
    await page.waitForSelector('#updateCard');
    await page.evaluate(async () => {
      const s = await import('/settings.js');
      const p = s.checkUpdate(true);
      window.__shell.answer('update_check', true, { current_version: '1.4.0', latest_version: null, update_available: false });
      await p;
    });
    assert.equal(await page.locator('#updateCard').count(), 0);
    assert.equal(await toastText(page), 'Você já está na versão mais recente');
    assert.deepEqual(page.errors, []);
  } finally {
    serve.stop();
  }
});

// Starts a deep scan and stores its status as the scan page does, once the
// scan carves; keep false leaves the scan page at once (S.job cleared).
async function runningScan(page, file, keep) {
  return page.evaluate(
    async ([file, keep]) => {
      const m = await import('/app.js');
      const { job } = await m.rpc('scan_start', { path: file, options: { mode: 'deep' } });
      m.S.job = job;
      // The partition step reads the whole unpartitioned image looking for
      // lost volumes and sees no pause; on a loaded machine that takes a
      // while, so wait by the clock, not by a count of polls.
      const until = Date.now() + 240000;
      let st;
      do {
        st = await m.rpc('status', { job });
        m.S.status = st;
        if (st.status !== 'running' || st.progress.phase === 'Varredura profunda por assinatura') break;
        await new Promise((r) => setTimeout(r, 50));
      } while (Date.now() < until);
      if (!keep) m.S.job = null;
      return { job, phase: st.progress.phase, status: st.status };
    },
    [file, keep]);
}

// A scan carving now (the phase that pauses at once): its job.
async function carvingScan(page, file, keep) {
  const { job, phase, status } = await runningScan(page, file, keep);
  assert.deepEqual([status, phase], ['running', 'Varredura profunda por assinatura']);
  return job;
}

test('desktop: closing during a scan asks; Escape keeps the window; "Pausar e sair" pauses that scan, waits and closes', async () => {
  const serve = await startServe({ settingsText: JSON.stringify({ lang: 'pt', ui_lang: 'pt', updates: false }) });
  // A deep scan still carving when the test asks to close, however fast the
  // machine and however slowly the test's own polls come back on a busy one.
  const image = { file: longScanImage(), remove: () => {} };
  try {
    const page = await desktopPage();
    await page.goto(serve.url);
    await started(page);
    // Nothing running: the window closes at once.
    assert.equal(await page.evaluate(() => window.__shell.requestClose()), false);
    assert.equal(await page.evaluate(() => window.__shell.destroyed), 1);

    // The scan page's part: start a deep scan and keep its status once it
    // carves (the phase that pauses at once).
    const first_job = await carvingScan(page, image.file, true);
    // Close, then Escape: the window stays and the scan goes on.
    const first = page.evaluate(() => window.__shell.requestClose());
    await page.waitForSelector('#dlg[open]');
    assert.equal(await page.textContent('#dlg h2'), 'Há uma varredura em andamento');
    assert.deepEqual(await page.locator('#dlg menu button').allTextContents(),
      ['Continuar varrendo', 'Sair sem pausar', 'Pausar e sair']);
    await page.screenshot({ path: shotPath('close-dialog.png') });
    await page.keyboard.press('Escape');
    assert.equal(await first, true);
    assert.equal(await page.evaluate(() => window.__shell.destroyed), 1);
    assert.equal(page.rpcLog.filter((r) => r.method === 'scan_pause').length, 0);

    // Another scan; the examiner leaves its page: S.job is cleared, the
    // status stays and is no longer refreshed.
    await page.evaluate(async (j) => (await import('/app.js')).rpc('scan_stop', { job: j }), first_job);
    const job = await carvingScan(page, image.file, false);
    page.rpcLog.length = 0;
    const second = page.evaluate(() => window.__shell.requestClose());
    await page.waitForSelector('#dlg[open]');
    const clicked = Date.now();
    await page.click('#dlg button[value="pause"]');
    await second;
    const destroyedAt = await page.evaluate(() => window.__shell.destroyedAt);
    assert.equal(await page.evaluate(() => window.__shell.destroyed), 2);
    const methods = page.rpcLog.map((r) => r.method);
    const pauseAt = methods.indexOf('scan_pause');
    assert.ok(pauseAt >= 0, methods.join(' '));
    assert.deepEqual(page.rpcLog[pauseAt].params, { job });
    // Polled until an answer no longer said running, then 600 ms more.
    const polls = page.rpcLog.slice(pauseAt + 1);
    assert.ok(polls.length >= 1 && polls.length <= 40 && polls.every((r) => r.method === 'status'), methods.join(' '));
    const st = await page.evaluate(async (j) => (await import('/app.js')).rpc('status', { job: j }), job);
    assert.notEqual(st.status, 'running');
    assert.ok(destroyedAt - clicked >= 600, `destroyed ${destroyedAt - clicked} ms after the click`);

    // The scan is paused now: closing again needs no question.
    assert.equal(await page.evaluate(() => window.__shell.requestClose()), false);
    assert.equal(await page.evaluate(() => window.__shell.destroyed), 3);
    assert.deepEqual(page.errors, []);
  } finally {
    serve.stop();
    image.remove();
  }
});

test('desktop: start-up waits for the page scripts that come late, so the close guard is there', async () => {
  const serve = await startServe({ settingsText: JSON.stringify({ lang: 'pt', ui_lang: 'pt', updates: false }) });
  try {
    const page = await desktopPage();
    // The core answers at once; the close guard's script arrives later.
    await page.route('**/settings.js', async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    await page.goto(serve.url);
    await started(page);
    await page.evaluate(async () => {
      const m = await import('/app.js');
      m.S.job = 'j9';
      m.S.status = { id: 'j9', status: 'running', progress: { phase: 'Varredura profunda por assinatura' } };
    });
    const asked = page.evaluate(() => window.__shell.requestClose());
    await page.waitForSelector('#dlg[open]');
    assert.equal(await page.textContent('#dlg h2'), 'Há uma varredura em andamento');
    await page.keyboard.press('Escape');
    assert.equal(await asked, true);
    assert.equal(await page.evaluate(() => window.__shell.destroyed), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    serve.stop();
  }
});

// The failure toasts of a relaunch with administrator rights, in English:
// the window's own Portuguese sentences are translated, and a bare system
// text follows the interface's sentence in parentheses.
test('desktop: a failed relaunch as administrator is said in the interface language', async () => {
  const serve = await startServe({ settingsText: JSON.stringify({ lang: 'en', ui_lang: 'en', updates: false }) });
  try {
    const page = await desktopPage();
    await page.goto(serve.url);
    await started(page);
    await page.waitForFunction(() => window.__shell.listening('elevate-failed') > 0);
    const cases = [
      ['Autorização cancelada.', 'Authorisation cancelled.'],
      ['Não foi possível autenticar como administrador.', 'Could not authenticate as administrator.'],
      ['Não foi possível reiniciar como administrador. pkexec: not found', 'Could not restart as administrator. pkexec: not found'],
      ['No such file or directory (os error 2)', 'Could not restart as administrator (No such file or directory (os error 2))'],
      ['', 'Could not restart as administrator'],
    ];
    const got = [];
    for (const [payload] of cases) {
      await page.evaluate((p) => window.__shell.emit('elevate-failed', p), payload);
      got.push(await toastText(page));
    }
    assert.deepEqual(got, cases.map((c) => c[1]));
    await page.evaluate(async () => (await import('/app.js')).relaunchElevated());
    assert.equal(await toastText(page), 'Could not restart as administrator (Permission denied (os error 13))');
  } finally {
    serve.stop();
  }
});
