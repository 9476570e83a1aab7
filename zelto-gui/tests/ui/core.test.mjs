// The interface core in Chromium against a real `zelto serve`: start-up, the
// request transport and its token, file addresses, the formatting helpers,
// the toast and the shared dialog. Route mocks stand in for the core only
// where a real one cannot be made to fail that way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launch, openPage, shotPath, startServe, started, HOSTILE } from './support.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// Runs fn(m, arg) in the page, m being the page's own app.js module (the
// instance the page runs). Evaluated through the driver, not by the page's
// eval, which the content policy forbids.
async function core(page, fn, arg) {
  await page.evaluate(async () => {
    window.__m = window.__m || (await import('/app.js'));
  });
  return page.evaluate(`(${fn.toString()})(window.__m, ${JSON.stringify(arg === undefined ? null : arg)})`);
}

test('start-up shows the version and brings the stored interface language up to date once', async () => {
  const serve = await startServe({
    settingsText: JSON.stringify({ theme: 'dark', lang: 'en', ui_lang: 'pt', notify: false, maps: true }),
  });
  try {
    const page = await openPage(browser);
    await page.goto(serve.url);
    await started(page);
    assert.equal(await page.textContent('#versionTag'), 'v1.4.0');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    // The stored theme is applied and kept for the next load.
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('zelto-theme')), 'dark');
    const order = page.rpcLog.map((r) => r.method);
    assert.deepEqual(order.slice(0, 4), ['version', 'defaults', 'settings_get', 'settings_set']);
    const sets = page.rpcLog.filter((r) => r.method === 'settings_set');
    assert.equal(sets.length, 1);
    assert.deepEqual(sets[0].params, {
      theme: 'dark', lang: 'en', ui_lang: 'en', notify: false, maps: true, updates: true,
    });
    // The core wrote it: the file's exact text.
    assert.equal(
      fs.readFileSync(serve.settingsPath, 'utf8'),
      '{\n  "theme": "dark",\n  "lang": "en",\n  "ui_lang": "en",\n  "notify": false,\n  "maps": true,\n  "updates": true\n}');
    // Every request carried the address's token.
    assert.ok(page.rpcLog.every((r) => r.token === serve.token));

    // A second load finds the language stored and saves nothing.
    page.rpcLog.length = 0;
    await page.reload();
    await started(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(page.rpcLog.filter((r) => r.method === 'settings_set').length, 0);
    assert.deepEqual(page.errors, []);
  } finally {
    serve.stop();
  }
});

test('the token from the address survives a reload; without one requests carry an empty token and are refused', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser);
    await page.goto(serve.url);
    await started(page);
    // Reloaded without the parameter: the session storage keeps it.
    await page.goto(serve.origin + '/');
    page.rpcLog.length = 0;
    await page.reload();
    await started(page);
    assert.equal(await page.textContent('#versionTag'), 'v1.4.0');
    assert.ok(page.rpcLog.length > 0 && page.rpcLog.every((r) => r.token === serve.token));
    const urls = await core(page, (m) => [m.thumbUrl('j1', 7), m.thumbUrl('j1', 7, 96), m.fileUrl('j1', 7)]);
    assert.deepEqual(urls, [
      `/thumb/j1/7?s=256&t=${serve.token}`,
      `/thumb/j1/7?s=96&t=${serve.token}`,
      `/file/j1/7?t=${serve.token}`,
    ]);

    // A fresh session with no token at all.
    const bare = await openPage(browser);
    await bare.goto(serve.origin + '/');
    await bare.waitForSelector('#main .notice');
    assert.equal(bare.rpcLog[0].token, '');
    const notice = await bare.textContent('#main .notice');
    assert.match(notice, /Não foi possível falar com o núcleo do Zeltó: token inválido\. Se abriu esta página/);
    assert.match(notice, /zelto ui \(ele inclui o token\)\.$/);
    assert.equal(await bare.textContent('#main .notice code'), 'zelto ui');
    assert.equal(await bare.locator('#main .notice svg').count(), 1);
    // Start-up stopped at the failure: version was the only request.
    assert.deepEqual(bare.rpcLog.map((r) => r.method), ['version']);
    const bareUrls = await core(bare, (m) => [m.thumbUrl('j2', 3), m.fileUrl('j2', 3)]);
    assert.deepEqual(bareUrls, ['/thumb/j2/3?s=256&t=', '/file/j2/3?t=']);
  } finally {
    serve.stop();
  }
});

test('failures reach the caller as their text', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser);
    await page.goto(serve.url);
    await started(page);
    // Real failures of the core: its message, unchanged.
    const real = await core(page, async (m) => {
      const out = [];
      for (const [method, params] of [['no_such_method', {}], ['settings_set', { notify: 'sim' }]]) {
        try {
          await m.rpc(method, params);
          out.push('resolved');
        } catch (e) {
          out.push(e.message);
        }
      }
      return out;
    });
    assert.equal(real[0], 'método desconhecido: no_such_method');
    assert.match(real[1], /^JSON inválido: /);

    // What the real server never sends: a refusal whose body is not JSON,
    // and a success whose body is not JSON.
    await page.route('**/rpc/forbidden_plain', (r) => r.fulfill({ status: 403, body: '<html>nope</html>' }));
    await page.route('**/rpc/ok_plain', (r) => r.fulfill({ status: 200, body: 'not json' }));
    const mocked = await core(page, async (m) => {
      const out = [];
      try {
        await m.rpc('forbidden_plain');
      } catch (e) {
        out.push(e.message);
      }
      out.push(await m.rpc('ok_plain'));
      return out;
    });
    assert.deepEqual(mocked, ['erro 403', {}]);
  } finally {
    serve.stop();
  }
});

test('a core that fails version shows the notice, escaped, and asks for nothing more', async () => {
  const serve = await startServe();
  try {
    // The policy is bypassed: only escaping keeps the text from becoming markup.
    const page = await openPage(browser, { bypassCSP: true });
    await page.route('**/rpc/version', (r) =>
      r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: HOSTILE.join(' ') }) }));
    await page.goto(serve.url);
    await started(page);
    const text = await page.textContent('#main .notice p');
    assert.ok(text.includes(HOSTILE.join(' ')), text);
    assert.equal(await page.locator('#main img, #main svg[onload]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const asked = page.rpcLog.map((r) => r.method);
    assert.deepEqual(asked, ['version']);
    assert.ok(!asked.includes('devices') && !asked.includes('sessions_list'));
    assert.equal(await page.textContent('#versionTag'), '');
  } finally {
    serve.stop();
  }
});

test('human, dur and esc', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser);
    await page.goto(serve.url);
    await started(page);
    const human = [
      [0, '0 B'], [null, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
      [102400, '100 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'], [2147483648, '2.0 GB'],
      [1099511627776, '1.0 TB'], [1099511627776 * 1024, '1024 TB'],
    ];
    const dur = [
      [0, '0s'], [42, '42s'], [59.4, '59s'], [59.5, '1min 0s'], [125, '2min 5s'], [3599, '59min 59s'],
      [3600, '1h 0min'], [3659.6, '1h 1min'], [90000, '25h 0min'],
    ];
    const esc = [
      [null, ''], [undefined, ''], [42, '42'], [`a&b<c>"d'e`, 'a&amp;b&lt;c&gt;&quot;d&#39;e'],
    ];
    const got = await core(page, (m, a) => ({
      human: a.human.map(([n]) => m.human(n)),
      dur: a.dur.map(([n]) => m.dur(n)),
      esc: a.esc.map(([v]) => m.esc(v)),
    }), { human, dur, esc });
    assert.deepEqual(got.human, human.map((c) => c[1]));
    assert.deepEqual(got.dur, dur.map((c) => c[1]));
    assert.deepEqual(got.esc, esc.map((c) => c[1]));
  } finally {
    serve.stop();
  }
});

test('a second toast is shown 3600 ms from its own start, as plain text', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser);
    await page.clock.install();
    await page.goto(serve.url);
    await started(page);
    // From here the page's time moves only when the test says so.
    await page.clock.pauseAt(Date.now() + 60000);
    const shown = () => page.evaluate(() => document.getElementById('toast').classList.contains('show'));
    await core(page, (m, h) => m.toast(h), HOSTILE[0]);
    assert.equal(await shown(), true);
    assert.equal(await page.textContent('#toast'), HOSTILE[0]);
    assert.equal(await page.locator('#toast img').count(), 0);
    await page.clock.runFor(1000);
    await core(page, (m) => m.toast('Lista atualizada'));
    await page.clock.runFor(3000); // 4000 ms after the first
    assert.equal(await shown(), true);
    assert.equal(await page.textContent('#toast'), 'Lista atualizada');
    await page.clock.runFor(590); // 3590 ms after the second
    assert.equal(await shown(), true);
    await page.clock.runFor(20);
    assert.equal(await shown(), false);
  } finally {
    serve.stop();
  }
});

test('a toast shown while a dialog is open lies above the dialog and its backdrop, at 1180×780', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser, { viewport: { width: 1180, height: 780 } });
    // The page's timers wait for the test: on a slow machine the toast
    // would otherwise go between settling and its screenshot.
    await page.clock.install();
    await page.goto(serve.url);
    await started(page);
    await page.clock.pauseAt(Date.now() + 60000);
    // The toast's pixels once it has settled: a toast under the backdrop
    // comes out greyed and blurred, one above it exactly as with no dialog.
    const toastPixels = async (message) => {
      await core(page, (m, t) => m.toast(t), message);
      await page.waitForFunction(() => {
        const t = document.getElementById('toast');
        return getComputedStyle(t).opacity === '1' && t.getAnimations().length === 0;
      });
      const r = await page.$eval('#toast', (t) => t.getBoundingClientRect().toJSON());
      // Inside the pill's round ends, where the page behind never shows.
      const clip = { x: Math.ceil(r.left + r.height / 2), y: Math.ceil(r.top + 2), width: Math.floor(r.width - r.height) - 2, height: Math.floor(r.height) - 4 };
      return page.screenshot({ clip });
    };
    const alone = await toastPixels('Não foi possível ler o disco');
    await core(page, (m) => m.info({ title: 'Uma pergunta', html: '<p>Texto</p>' }));
    await page.waitForSelector('#dlg[open]');
    assert.ok((await toastPixels('Não foi possível ler o disco')).equals(alone));
    await page.screenshot({ path: shotPath('toast-over-dialog.png') });
    // Another dialog opened after the toast was shown: the next toast is above it too.
    await page.click('#dlg button[value="ok"]');
    await page.waitForFunction(() => !document.getElementById('dlg').open);
    const second = await toastPixels('Outra mensagem');
    await core(page, (m) => {
      m.ask({ title: 'Outra pergunta', value: 'x' });
    });
    await page.waitForSelector('#dlg[open]');
    assert.ok((await toastPixels('Outra mensagem')).equals(second));
  } finally {
    serve.stop();
  }
});

test('a toast already on screen stays above a dialog opened after it, at 1180×780', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser, { viewport: { width: 1180, height: 780 } });
    // The page's timers wait for the test, so the toast stays up however slow the machine is.
    await page.clock.install();
    await page.goto(serve.url);
    await started(page);
    await page.clock.pauseAt(Date.now() + 60000);
    const settled = () =>
      page.waitForFunction(() => {
        const t = document.getElementById('toast');
        return getComputedStyle(t).opacity === '1' && t.getAnimations().length === 0;
      });
    await core(page, (m) => m.toast('Não foi possível ler o disco'));
    await settled();
    const r = await page.$eval('#toast', (t) => t.getBoundingClientRect().toJSON());
    const clip = { x: Math.ceil(r.left + r.height / 2), y: Math.ceil(r.top + 2), width: Math.floor(r.width - r.height) - 2, height: Math.floor(r.height) - 4 };
    const alone = await page.screenshot({ clip });
    // Each of the page's dialogs in turn, opened while the same toast is up:
    // the toast is neither greyed nor blurred by its backdrop.
    for (const open of [
      (m) => m.info({ title: 'Uma pergunta', html: '<p>Texto</p>' }),
      (m) => {
        m.ask({ title: 'Outra pergunta', value: 'x' });
      },
    ]) {
      await core(page, open);
      await page.waitForSelector('#dlg[open]');
      await settled();
      assert.ok((await page.screenshot({ clip })).equals(alone));
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('dlg').open);
    }
    await core(page, (m) => m.info({ title: 'Uma pergunta', html: '<p>Texto</p>' }));
    await page.waitForSelector('#dlg[open]');
    await page.screenshot({ path: shotPath('toast-then-dialog.png') });
  } finally {
    serve.stop();
  }
});

test("a job's progress dialog shows the phase line only when it says more than the title", async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser);
    await page.goto(serve.url);
    await started(page);
    let phase = '';
    await page.route('**/rpc/status', (route) =>
      route.fulfill({ json: { id: 'j9', status: 'running', progress: { phase, done: 5, total: 10 }, warnings: [] } }),
    );
    const cases = [
      // [title, phase the core reports, phase line shown]
      ['Calculando hashes da origem', 'Calculando hashes da origem', null],
      ['Criando imagem do disco', 'Criando imagem do disco', null],
      ['Recuperando arquivos', 'Copiando foto.jpg', 'Copiando foto.jpg'],
    ];
    for (const [title, reported, shown] of cases) {
      phase = reported;
      await core(page, (m, t) => {
        window.__w = m.watchAux('j9', t, () => '');
      }, title);
      await page.waitForFunction(() => /50%/.test(document.getElementById('dlg').textContent));
      assert.equal(await page.textContent('#dlg h2'), title);
      const lines = await page.$$eval('#dlg form > p:not(.sub)', (ps) => ps.map((p) => p.textContent));
      assert.deepEqual(lines, shown === null ? [] : [shown], title);
      if (title.startsWith('Calculando')) await page.screenshot({ path: shotPath('hash-progress.png') });
      await page.evaluate(() => window.__w.stop());
    }
  } finally {
    serve.stop();
  }
});

test('the shared dialog: confirmed values, Escape gives null after a confirmed dialog, Enter confirms, no picker in a browser', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser, { bypassCSP: true });
    await page.goto(serve.url);
    await started(page);
    // A form confirmed with its own button.
    await page.evaluate((h) => {
      window.__form = import('/app.js').then((m) =>
        m.askForm({
          title: h[0],
          fields: [
            { name: 'case', label: h[1], value: '  caso 7  ', placeholder: h[0], pick: {} },
            { name: 'fmt', label: 'Formato da imagem', value: 'e01', options: [['raw', h[0]], ['e01', 'E01']] },
            { name: 'notes', label: 'Observações', multiline: true },
          ],
        }));
    }, HOSTILE);
    await page.waitForSelector('#dlg[open]');
    // Hostile texts stand as text, in the heading, labels, options and values.
    assert.equal(await page.textContent('#dlg h2'), HOSTILE[0]);
    assert.equal(await page.locator('#dlg img, #dlg svg[onload]').count(), 0);
    assert.equal(await page.getAttribute('#dlg input[name=case]', 'placeholder'), HOSTILE[0]);
    // The browser has no file dialog: no "Escolher…" button.
    assert.equal(await page.locator('#dlg button', { hasText: 'Escolher' }).count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'case');
    await page.fill('#dlg textarea', ' linha 1\nlinha 2 ');
    await page.click('#dlg button[value=ok]');
    assert.deepEqual(await page.evaluate(() => window.__form), {
      case: 'caso 7', fmt: 'e01', notes: 'linha 1\nlinha 2',
    });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // The next dialog on the same element closed with Escape: null.
    await page.evaluate(() => {
      window.__ask = import('/app.js').then((m) => m.ask({ title: 'Abrir arquivo de imagem', value: '/tmp/x.img' }));
    });
    await page.waitForSelector('#dlg[open] input[name=value]');
    assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 10);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__ask), null);

    // Cancelar gives null too; Enter in the field confirms with the trimmed text.
    await page.evaluate(() => {
      window.__ask = import('/app.js').then((m) => m.ask({ title: 't', value: 'a' }));
    });
    await page.click('#dlg button[value=cancel]');
    assert.equal(await page.evaluate(() => window.__ask), null);
    await page.evaluate(() => {
      window.__ask = import('/app.js').then((m) => m.ask({ title: 't', ok: 'Abrir' }));
    });
    await page.fill('#dlg input[name=value]', '  /dev/sdb  ');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.__ask), '/dev/sdb');

    // info: the caller's HTML and one button, no result.
    await core(page, (m) => m.info({ title: 'Não foi possível iniciar', html: `<p>${m.esc('<b>x</b>')}</p>` }));
    assert.equal(await page.textContent('#dlg p'), '<b>x</b>');
    assert.deepEqual(await page.locator('#dlg button').allTextContents(), ['Entendi']);
    await page.click('#dlg button');
    assert.equal(await page.evaluate(() => document.getElementById('dlg').open), false);
  } finally {
    serve.stop();
  }
});

test('setHTML replaces only on a change and makes no mutation for an unchanged redraw', async () => {
  const serve = await startServe();
  try {
    const page = await openPage(browser);
    await page.goto(serve.url);
    await started(page);
    const got = await core(page, async (m) => {
      const el = document.createElement('div');
      document.getElementById('main').append(el);
      const records = [];
      const obs = new MutationObserver((r) => records.push(...r));
      obs.observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
      const first = m.setHTML(el, '<b>1</b>');
      el.firstChild.textContent = 'edited in place';
      await Promise.resolve();
      const before = records.length;
      const again = m.setHTML(el, '<b>1</b>');
      await Promise.resolve();
      const changed = m.setHTML(el, '<b>2</b>');
      obs.disconnect();
      return { first, again, quiet: records.length === before, changed, text: el.textContent, none: m.setHTML(null, 'x') };
    });
    assert.deepEqual(got, { first: true, again: false, quiet: true, changed: true, text: '2', none: false });
  } finally {
    serve.stop();
  }
});
