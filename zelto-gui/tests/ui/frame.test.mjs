// The page frame and its styles in Chromium: the themes' colours, the drawer
// of narrow windows, empty-list notes, no motion when the system asks for
// less, and screenshots of the frame at each layout step (kept in the build
// tree under ui/screenshots for people to look at).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, startServe, started, shotPath } from './support.mjs';

let browser;
let serve;
before(async () => {
  browser = await launch();
  serve = await startServe({ settingsText: '{"lang": "pt", "ui_lang": "pt"}' });
});
after(async () => {
  await browser.close();
  serve.stop();
});

const rootVar = (page, name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

test('themes: forced light or dark, or the system\'s choice when none is forced', async () => {
  const page = await openPage(browser, { colorScheme: 'light' });
  await page.goto(serve.url);
  await started(page);
  const look = async () => ({
    accent: await rootVar(page, '--accent'),
    bg: await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
    scheme: await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme),
  });
  const light = { accent: '#0f766e', bg: 'rgb(245, 245, 247)' };
  const dark = { accent: '#2dd4bf', bg: 'rgb(0, 0, 0)' };
  const pick = async (t) => {
    await page.click(`[data-theme-pick="${t}"]`);
    return look();
  };
  // Auto under a light system, then a dark one.
  assert.deepEqual(await look(), { ...light, scheme: 'light dark' });
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await look(), { ...dark, scheme: 'light dark' });
  // Forced light under a dark system: light values and light controls.
  assert.deepEqual(await pick('light'), { ...light, scheme: 'light' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.deepEqual(await page.locator('[data-theme-pick]').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-pressed'))),
    ['false', 'true', 'false']);
  // Forced dark under a light system.
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(await pick('dark'), { ...dark, scheme: 'dark' });
  // The choice is saved with all six settings, and kept for the next load.
  await page.waitForFunction(() => localStorage.getItem('zelto-theme') === 'dark');
  const saves = page.rpcLog.filter((r) => r.method === 'settings_set');
  assert.deepEqual(saves.at(-1).params, { theme: 'dark', lang: 'pt', ui_lang: 'pt', notify: true, maps: false, updates: true });
  assert.deepEqual(await pick('auto'), { ...light, scheme: 'light dark' });
  assert.equal(await page.getAttribute('html', 'data-theme'), null);
});

test('narrow windows: the sidebar is a drawer behind the menu button, closed by the scrim', async () => {
  const page = await openPage(browser, { viewport: { width: 860, height: 700 }, reducedMotion: 'reduce' });
  await page.goto(serve.url);
  await started(page);
  const state = () =>
    page.evaluate(() => {
      const r = document.getElementById('sidebar').getBoundingClientRect();
      const scrim = getComputedStyle(document.getElementById('scrim'));
      return {
        onScreen: r.right > 0,
        scrimClicks: scrim.pointerEvents !== 'none' && scrim.display !== 'none',
        expanded: document.getElementById('menuBtn').getAttribute('aria-expanded'),
        topbar: getComputedStyle(document.querySelector('.topbar')).display !== 'none',
      };
    });
  assert.deepEqual(await state(), { onScreen: false, scrimClicks: false, expanded: 'false', topbar: true });
  await page.click('#menuBtn');
  assert.deepEqual(await state(), { onScreen: true, scrimClicks: true, expanded: 'true', topbar: true });
  // The scrim beside the drawer takes the click.
  await page.mouse.click(840, 400);
  assert.deepEqual(await state(), { onScreen: false, scrimClicks: false, expanded: 'false', topbar: true });

  // Wider: no top bar, the sidebar in place, the scrim never there.
  await page.setViewportSize({ width: 861, height: 700 });
  assert.deepEqual(await state(), { onScreen: true, scrimClicks: false, expanded: 'false', topbar: false });
});

test('an empty list shows its data-empty note; one without the attribute shows nothing', async () => {
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  const got = await page.evaluate(() => {
    const before = (el) => getComputedStyle(el, '::before').content;
    const bare = document.createElement('ul');
    bare.className = 'list';
    document.getElementById('main').append(bare);
    return {
      sessions: before(document.getElementById('sessionList')),
      sessionsHeight: document.getElementById('sessionList').getBoundingClientRect().height > 0,
      bare: before(bare),
      bareHeight: bare.getBoundingClientRect().height,
    };
  });
  assert.deepEqual(got, { sessions: '"Nenhuma ainda"', sessionsHeight: true, bare: 'none', bareHeight: 0 });
});

test('a dialog opened at once after another was cancelled answers for itself', { timeout: 60000 }, async () => {
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  const got = await page.evaluate(async () => {
    const m = await import('/app.js');
    const first = m.ask({ title: 'Primeiro', value: 'a' });
    // Cancelar, and in the same task the next dialog: the first one's close
    // event is still queued when the second opens.
    document.querySelector('#dlg button[data-cancel]').click();
    const second = m.askForm({ title: 'Segundo', fields: [{ name: 'x', label: 'X', value: 'b' }] });
    await new Promise((r) => setTimeout(r, 50));
    const openBetween = document.getElementById('dlg').open;
    document.querySelector('#dlg button[value="ok"]').click();
    return { first: await first, openBetween, second: await second };
  });
  // The first is answered as cancelled, the second with its own field.
  assert.deepEqual(got, { first: null, openBetween: true, second: { x: 'b' } });
});

test('nothing moves when the system asks for reduced motion', async () => {
  const count = async (reducedMotion) => {
    const page = await openPage(browser, { reducedMotion, viewport: { width: 800, height: 700 } });
    await page.goto(serve.url);
    await started(page);
    const n = await page.evaluate(async () => {
      // What started, as well as what still runs: on a busy machine a short
      // animation may be over before the frames below are drawn.
      const seen = new Set();
      document.addEventListener('animationstart', (e) => seen.add(e.animationName), true);
      document.addEventListener('transitionrun', (e) => seen.add(e.propertyName), true);
      const main = document.getElementById('main');
      main.innerHTML =
        '<div class="page"><div class="spin"></div><div class="bar indet"><i></i></div><button class="btn">x</button></div>';
      (await import('/app.js')).toast('Salvo');
      (await import('/app.js')).setMenu(true);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      for (const a of document.getAnimations()) seen.add(a.animationName || a.transitionProperty);
      return [...seen];
    });
    await page.context().close();
    return n;
  };
  const moving = await count('no-preference');
  // The page entry, spinner, progress slice, toast and drawer all move...
  for (const name of ['rise', 'spin', 'slide', 'opacity', 'transform']) assert.ok(moving.includes(name), `${name} in ${moving}`);
  // ...and none of them under reduced motion.
  assert.deepEqual(await count('reduce'), []);
});

test('screenshots of the frame at each layout step, in both themes and in English', async () => {
  const shots = [];
  for (const theme of ['light', 'dark']) {
    for (const width of [1280, 1100, 860, 520]) {
      for (const lang of width === 1280 || width === 860 ? ['pt', 'en'] : ['pt']) {
        const page = await openPage(browser, {
          viewport: { width, height: 760 },
          colorScheme: theme,
          reducedMotion: 'reduce',
          locale: lang === 'en' ? 'en-US' : 'pt-BR',
        });
        await page.goto(serve.url);
        await started(page);
        if (lang === 'en') {
          await page.evaluate(async () => (await import('/i18n.js')).setLang('en'));
        }
        if (width === 860) await page.click('#menuBtn');
        if (width === 1100) {
          await page.evaluate(async () => {
            const m = await import('/app.js');
            m.askForm({
              title: 'Relatório de recuperação',
              fields: [
                { name: 'case', label: 'Número do caso', value: '2026/0117' },
                { name: 'org', label: 'Organização', options: [['a', 'Polícia Científica'], ['b', 'Outros']], value: 'a' },
                { name: 'notes', label: 'Observações', multiline: true },
              ],
            });
          });
        }
        if (width === 520 || width === 1280) {
          await page.evaluate(async () => {
            const m = await import('/app.js');
            document.getElementById('main').innerHTML =
              `<div class="page"><div class="notice info">${m.warnSvg}<p>Imagem de disco: não há SMART para avaliar.</p></div>` +
              '<p><span class="pill ok">alta</span> <span class="pill warn">média</span> <span class="pill bad">baixa</span></p>' +
              '<p><button class="btn primary lg">Procurar tudo</button> <button class="btn">Cancelar</button></p></div>';
            m.toast('Lista atualizada');
          });
        }
        const file = shotPath(`frame-${theme}-${width}-${lang}.png`);
        await page.screenshot({ path: file });
        shots.push(file);
        // The language shows in the frame's own texts.
        const title = await page.textContent('.side-title span');
        assert.equal(title, lang === 'en' ? 'Devices' : 'Dispositivos');
        assert.equal(await rootVar(page, '--accent'), theme === 'dark' ? '#2dd4bf' : '#0f766e');
        await page.context().close();
      }
    }
  }
  console.log('screenshots:\n' + shots.join('\n'));
});
