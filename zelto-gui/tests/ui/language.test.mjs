// A change of language at run time on a finished scan's page: the settings
// dialog switches to English and the explorer's own texts (group headings,
// captions, counts) and the inspector's and lightbox's dates follow at once,
// without a reload. 3,600 photos of one day on the test server that holds a
// found list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, shotPath, started, tempDir, untranslated } from './support.mjs';
import { foundRecord, startFilled } from './explorer_support.mjs';

// Saturday, 24 December 2022, 13:00 UTC, one second apart.
const DAY = Date.UTC(2022, 11, 24, 13, 0, 0) / 1000;
const FILES = 3600;

let browser;
let server;
let page;
before(async () => {
  browser = await launch();
  const records = [];
  for (let id = 1; id <= FILES; id++) records.push(foundRecord(id, { modified: DAY + id }));
  server = await startFilled(records);
  page = await openPage(browser, { viewport: { width: 1440, height: 900 } });
  await page.goto(server.url);
  await started(page);
});
after(async () => {
  await browser.close();
  server.stop();
});

const texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

test("switching to English redraws the explorer's headings, captions and counts, the inspector and the lightbox", async () => {
  await page.evaluate(async () => (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/fotos.img', label: 'fotos.img' }));
  await page.waitForFunction(() => /3\.600/.test(document.querySelector('#xpNav .xp-node[data-act="all"] .n')?.textContent || ''), null, {
    timeout: 60000,
  });
  await page.waitForSelector('.xp-head');
  assert.equal((await texts('.xp-head b'))[0], 'sábado, 24 de dezembro de 2022');
  assert.match((await texts('.xp-cap .sub'))[0], /24 de dez\. de 2022$/);
  await page.click('.xp-tile[data-i="0"] .xp-thumb');
  await page.waitForSelector('#xpInsp .xp-ititle');
  assert.match(await page.textContent('#xpInsp'), /24 de dez\. de 2022/);

  await page.click('#settingsBtn');
  await page.waitForSelector('#dlg[open] form.settings');
  await page.selectOption('#dlg select[name="lang"]', 'en');
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.waitForFunction(() => /Saturday/.test(document.querySelector('.xp-head b')?.textContent || ''), null, { timeout: 60000 });

  assert.equal((await texts('.xp-head b'))[0], 'Saturday, December 24, 2022');
  assert.match((await texts('.xp-head .xp-hn'))[0], /^3,600 /);
  for (const cap of await texts('.xp-cap .sub')) assert.match(cap, /Dec 2\d, 2022$/);
  assert.equal(await page.textContent('#xpNav .xp-node[data-act="all"] .n'), '3,600');
  const insp = await page.textContent('#xpInsp');
  assert.match(insp, /Dec 24, 2022/);
  assert.doesNotMatch(insp, /dez\./);
  await page.screenshot({ path: shotPath('explorer-english.png') });

  await page.focus('#xpScroll');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#lightbox[open]');
  const sub = await page.textContent('#lightbox .lb-sub');
  assert.match(sub, /Dec 24, 2022/);
  assert.match(sub, /1 of 3,600$/);
  assert.match(sub, / · high confidence · /);
  await page.keyboard.press('Escape');
});

// The list view at 1440×900 in both languages: every date fits its column
// (the Portuguese one ran into the size), and the name gets the room left.
test('list view at 1440×900: dates and sizes fit their columns, the name has the room', async () => {
  for (const lang of ['pt', 'en']) {
    await page.evaluate(async (l) => {
      const i = await import('/i18n.js');
      i.setLang(l);
      (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/fotos.img', label: 'fotos.img' });
    }, lang);
    await page.waitForSelector('.xp-vbtn[data-view="list"]');
    await page.click('.xp-vbtn[data-view="list"]');
    await page.waitForSelector('.xp-lrow[data-i="0"]');
    // The rows are measured once the list is laid out whole (a busy machine
    // may still be placing some of them, or redrawing them in the language
    // just chosen): measured and checked in one go, so that no row is taken
    // from a list already replaced.
    const rows = await (
      await page.waitForFunction(
        () => {
          const rs = [...document.querySelectorAll('.xp-lrow[data-i]')];
          if (!rs.length || !rs.every((r) => r.isConnected && r.getBoundingClientRect().width > 0)) return null;
          return rs.map((r) => {
            const box = (sel) => r.querySelector(sel).getBoundingClientRect();
            const date = r.querySelector('.xp-ldate');
            const size = r.querySelector('.xp-lsize');
            const name = r.querySelector('.xp-lnm');
            return {
              date: date.textContent,
              dateFits: date.scrollWidth <= date.clientWidth,
              sizeFits: size.scrollWidth <= size.clientWidth,
              gap: box('.xp-lsize').left - box('.xp-ldate').right,
              nameShown: name.clientWidth >= name.scrollWidth,
              nameShare: box('.xp-lname').width / r.getBoundingClientRect().width,
            };
          });
        },
        null,
        { timeout: 60000 },
      )
    ).jsonValue();
    await page.screenshot({ path: shotPath(`explorer-list-1440-${lang}.png`) });
    assert.ok(rows.length > 5);
    for (const r of rows) {
      assert.ok(r.dateFits && r.sizeFits && r.gap >= 0, `${lang}: ${JSON.stringify(r)}`);
      // "IMG_0003600.JPG" whole, in the widest column of the row.
      assert.ok(r.nameShown && r.nameShare >= 0.3, `${lang}: ${JSON.stringify(r)}`);
    }
    await page.screenshot({ path: shotPath(`explorer-list-1440-${lang}.png`) });
  }
  await page.evaluate(async () => (await import('/i18n.js')).setLang('pt'));
});

// The list at 1440×900, at the desktop window's 1180×780 and at 420×800,
// with the inspector closed and open, in both languages: the name gives up
// its room last. Where date and size are shown, each fits its box, the name
// cell is the widest of the row, keeps at least 300 px and shows the whole
// name; where the list is too narrow for that, date and size both go and
// the name takes their room. Once the name shows the date's long form
// beside it, at least 400 px. The confidence always fits its column.
test('list view at 1440×900, 1180×780 and 420×800, inspector closed and open: names take what dates and sizes can give', async () => {
  const measure = () =>
    page.$$eval('.xp-lrow[data-i]', (rs) =>
      rs.map((r) => {
        const box = (el) => el.getBoundingClientRect();
        const inside = (el) => {
          const b = box(el);
          return el.scrollWidth <= el.clientWidth + 0.5 && b.width > 0;
        };
        const shownEl = (el) => el.getClientRects().length > 0;
        const date = r.querySelector('.xp-ldate');
        const size = r.querySelector('.xp-lsize');
        const pill = r.querySelector('.pill');
        const name = r.querySelector('.xp-lnm');
        const cell = box(r.querySelector('.xp-lname'));
        const row = box(r);
        const dateShown = shownEl(date);
        const out = {
          name: name.textContent,
          nameWhole: name.scrollWidth <= name.clientWidth,
          nameWidth: Math.round(cell.width),
          // All the row has besides the check box, the thumbnail, the pill,
          // the gaps and the padding.
          nameRest: Math.round(row.width - 16 - 26 - 40 - box(pill).width - 3 * 8 - cell.width),
          dateShown,
          sizeShown: shownEl(size),
          date: dateShown ? [...date.children].filter(shownEl).map((c) => c.textContent).join('|') : '',
          pillFits: box(pill).right <= row.right - 4 && pill.scrollWidth <= pill.clientWidth + 0.5,
        };
        if (dateShown) {
          out.widest = [date, size, pill].every((el) => cell.width > box(el).width);
          out.dateFits = inside(date) && inside(size) && box(date).right <= box(pill).left && box(size).right <= box(pill).left;
          out.nameClear = cell.right <= box(date).left && cell.right <= box(size).left;
        }
        return out;
      }),
    );
  const seen = {};
  try {
    for (const [width, height] of [[1440, 900], [1180, 780], [420, 800]]) {
      for (const inspector of [false, true]) {
        for (const lang of ['pt', 'en']) {
          await page.setViewportSize({ width, height });
          // Nothing of the last round's list or inspector is left to be
          // taken for this one's.
          await page.evaluate(async (l) => {
            localStorage.setItem('zelto-view', 'list');
            document.getElementById('main').replaceChildren();
            (await import('/i18n.js')).setLang(l);
            (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/fotos.img', label: 'fotos.img' });
          }, lang);
          await page.waitForSelector('.xp-lrow[data-i="2"]', { timeout: 60000 });
          // A click on a row that the list's redraw replaces is lost: the
          // row is clicked again until the inspector shows its file.
          for (let i = 0; inspector && i < 6 && !(await page.$('#xpInsp .xp-ititle')); i++) {
            await page.click('.xp-lrow[data-i="2"] .xp-lname');
            await page.waitForSelector('#xpInsp .xp-ititle', { timeout: 10000 }).catch(() => {});
          }
          if (inspector) await page.waitForSelector('#xpInsp .xp-ititle', { timeout: 60000 });
          await page.waitForFunction(
            () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
            null,
            { timeout: 60000 },
          );
          // The list is drawn again after the language and the job change, a
          // page of rows at a time: a row caught before its page has come in
          // has no text and no width yet. Measure once every row is filled.
          let rows = await measure();
          for (const end = Date.now() + 60000; rows.some((r) => !r.nameWidth || !r.name) && Date.now() < end; ) {
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
            rows = await measure();
          }
          const shot = `explorer-list-${inspector ? 'inspector-' : ''}${width}-${lang}.png`;
          await page.screenshot({ path: shotPath(shot) });
          assert.ok(rows.length > 5, `${shot}: ${rows.length} rows`);
          for (const r of rows) {
            const where = `${shot}: ${JSON.stringify(r)}`;
            assert.ok(r.pillFits, where);
            assert.equal(r.dateShown, r.sizeShown, where);
            if (r.dateShown) {
              assert.ok(r.nameWhole && r.widest && r.nameWidth >= 300, where);
              assert.ok(r.dateFits && r.nameClear, where);
              assert.ok(!r.date.includes('|'), where);
              // The long form (24 de dez. de 2022, 13:00) keeps 400 px for the
              // name; the short one is 24/12/2022 13:00 or 12/24/22, 1:00 PM.
              const short = lang === 'pt' ? /^\d{2}\/\d{2}\/\d{4}, \d{2}:\d{2}$/ : /^\d{1,2}\/\d{1,2}\/\d{2}, \d{1,2}:\d{2}\s[AP]M$/;
              if (!short.test(r.date)) assert.ok(r.nameWidth >= 400, where);
            } else {
              // Nothing else takes the name's room.
              assert.ok(r.nameRest <= 1 && r.nameWhole, where);
            }
          }
          seen[`${width}${inspector ? ' inspector' : ''}`] = rows[0].nameWidth;
        }
      }
    }
    // The name never has less room in a wider window with the same panels.
    assert.ok(seen['1440'] >= seen['1180'] && seen['1180'] >= seen['420'], JSON.stringify(seen));
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(async () => {
      localStorage.removeItem('zelto-view');
      (await import('/i18n.js')).setLang('pt');
    });
  }
});

// The desktop window's default 1180×780: with no file chosen the empty
// inspector takes no room and the grid of the 3,600 photos keeps at least
// three columns at the default tile size.
test('at 1180×780 with no file chosen: no empty inspector, three columns of tiles or more', async () => {
  await page.setViewportSize({ width: 1180, height: 780 });
  try {
    await page.evaluate(async () => {
      localStorage.removeItem('zelto-tile');
      localStorage.removeItem('zelto-view');
      (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/fotos.img', label: 'fotos.img' });
    });
    await page.waitForSelector('.xp-tile[data-i="0"]');
    const got = await page.evaluate(() => {
      const tops = [...document.querySelectorAll('.xp-tile[data-i]')].map((t) => Math.round(t.getBoundingClientRect().top));
      const first = Math.min(...tops);
      return { cols: tops.filter((t) => t === first).length, insp: document.getElementById('xpInsp').getBoundingClientRect().width };
    });
    assert.ok(got.cols >= 3, JSON.stringify(got));
    assert.equal(got.insp, 0);
    await page.screenshot({ path: shotPath('explorer-1180.png') });
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
});

// The same window with a file chosen, in both languages: the inspector takes
// its column and the filters step aside into their drawer (behind
// "Filtros") instead of the grid narrowing to one or two columns; the
// toolbar (size slider included) and the day's heading stay on one line.
// At 1440×900 all three columns stay.
test('at 1180×780 with a file chosen: three columns of tiles beside the inspector, filters in a drawer, nothing wraps', async () => {
  const layout = () =>
    page.evaluate(() => {
      const tops = [...document.querySelectorAll('.xp-tile[data-i]')].map((t) => Math.round(t.getBoundingClientRect().top));
      const first = Math.min(...tops);
      const parts = [...document.querySelector('.xp-bar').children].filter((c) => c.getClientRects().length > 0).map((c) => c.getBoundingClientRect());
      const head = document.querySelector('.xp-head b');
      const inView = (el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.left >= 0 && r.right <= innerWidth + 0.5;
      };
      const insp = document.getElementById('xpInsp');
      return {
        cols: tops.filter((t) => t === first).length,
        // Every part of the toolbar shares one band: none sits under another.
        barOneLine: Math.max(...parts.map((p) => p.top)) < Math.min(...parts.map((p) => p.bottom)),
        headOneLine: head.getBoundingClientRect().height < parseFloat(getComputedStyle(head).fontSize) * 2,
        insp: inView(insp) && insp.getBoundingClientRect().width >= 280,
        nav: inView(document.getElementById('xpNav')),
        title: insp.querySelector('.xp-ititle b')?.textContent || '',
      };
    });
  const still = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
  // The grid is drawn again as the job's pages come in: a click on a tile
  // that the redraw replaces is lost, so the tile is clicked again until the
  // inspector shows its file.
  const chooseTile = async () => {
    for (let i = 0; i < 6 && !(await page.$('#xpInsp .xp-ititle')); i++) {
      await page.click('.xp-tile[data-i="4"] .xp-thumb');
      await page.waitForSelector('#xpInsp .xp-ititle', { timeout: 10000 }).catch(() => {});
    }
    await page.waitForSelector('#xpInsp .xp-ititle', { timeout: 60000 });
  };
  await page.setViewportSize({ width: 1180, height: 780 });
  try {
    for (const lang of ['pt', 'en']) {
      await page.evaluate(async (l) => {
        localStorage.removeItem('zelto-tile');
        localStorage.removeItem('zelto-view');
        (await import('/i18n.js')).setLang(l);
        (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/fotos.img', label: 'fotos.img' });
      }, lang);
      await page.waitForSelector('.xp-tile[data-i="4"]');
      const none = await layout();
      assert.ok(none.cols >= 3 && none.barOneLine && none.headOneLine && none.nav, `${lang}: ${JSON.stringify(none)}`);
      await chooseTile();
      await still();
      const chosen = await layout();
      assert.ok(chosen.cols >= 3 && chosen.barOneLine && chosen.headOneLine && chosen.insp && !chosen.nav, `${lang}: ${JSON.stringify(chosen)}`);
      assert.equal(chosen.title, 'IMG_0003596.JPG');
      await page.screenshot({ path: shotPath(`explorer-1180-chosen-${lang}.png`) });
      // The filters from their drawer; the veil closes it.
      await page.click('#xpNavBtn');
      await still();
      assert.equal((await layout()).nav, true);
      await page.click('#xpVeil', { position: { x: 1000, y: 400 } });
      await still();
      assert.equal((await layout()).nav, false);
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await chooseTile();
    const wide = await layout();
    assert.ok(wide.insp && wide.nav && wide.cols >= 3 && wide.barOneLine, JSON.stringify(wide));
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(async () => (await import('/i18n.js')).setLang('pt'));
  }
});

// The finished scan's page and the dialogs its summary opens, drawn in both
// languages: no interface text stays Portuguese in English (file names,
// shown in the tiles' captions and tooltips, are evidence and left out).
test("a finished scan's page and its summary's dialogs in English: no interface text left in Portuguese", async () => {
  const existing = path.join(tempDir('zelto-ui-lang-'), 'relatorio.html');
  fs.writeFileSync(existing, 'x');
  const open = async () => {
    await page.evaluate(async () => (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/fotos.img', label: 'fotos.img' }));
    await page.waitForSelector('.done-bar [data-act="save"]');
    await page.waitForSelector('.xp-head');
  };
  const dialog = (act) => async () => {
    await open();
    await page.click(`.done-bar [data-act="${act}"]`);
    await page.waitForSelector('#dlg[open] menu');
  };
  // A question closed goes back to the form it came from: closed until no
  // dialog is left open (each close's event handled before looking again).
  const close = () =>
    page.evaluate(async () => {
      const d = document.getElementById('dlg');
      for (let i = 0; i < 5 && d.open; i++) {
        const handled = new Promise((r) => d.addEventListener('close', () => setTimeout(r, 0), { once: true }));
        d.close();
        await handled;
      }
    });
  const screens = {
    'the page': [open, '.xp-top, #progressArea, #warnArea, .xp-bar, #xpNav, .xp-head, #xpActions, #sidebar'],
    'Choose the source': [dialog('relink'), '#dlg'],
    'Save session': [dialog('save'), '#dlg'],
    'Report': [dialog('report'), '#dlg'],
    // The report's failures: a name already taken (the question), a write
    // that fails (the form again, with its reason).
    'Replace the report': [
      async () => {
        await dialog('report')();
        await page.fill('#dlg [name="path"]', existing);
        await page.click('#dlg button[value="ok"]');
        await page.waitForFunction(() => document.querySelector('#dlg[open] button[value="ok"]')?.textContent.startsWith('Substitu') ||
          document.querySelector('#dlg[open] button[value="ok"]')?.textContent === 'Replace', null, { timeout: 60000 });
      },
      '#dlg',
    ],
    'A report that could not be written': [
      async () => {
        await dialog('report')();
        await page.fill('#dlg [name="path"]', '/proc/zelto-relatorio.html');
        await page.click('#dlg button[value="ok"]');
        await page.waitForSelector('#dlg[open] .notice.bad', { timeout: 60000 });
      },
      '#dlg',
    ],
    'Export CSV': [dialog('csv'), '#dlg'],
    'Open saved session': [
      async () => {
        await page.click('#loadSessionBtn');
        await page.waitForSelector('#dlg[open] menu');
      },
      '#dlg',
    ],
  };
  const left = {};
  try {
    for (const [name, [draw, where]] of Object.entries(screens)) {
      const texts = await untranslated(page, where, async () => {
        await close();
        await draw();
      });
      if (texts.length) left[name] = texts;
    }
  } finally {
    await close();
  }
  assert.deepEqual(left, {});
});

// The finished scan's summary bar with all four of its buttons (the test
// server's job holds no source, so "Escolher a origem…" is there too) and the
// photo-dates line: at the desktop window's 1180×780 the buttons stay on one
// line in both languages; at the narrower widths the page supports they may
// wrap, but each one stays whole inside the bar and none covers another.
test('the summary bar at 1180×780: its buttons on one line in both languages; narrower windows wrap them, none cut or hidden', async () => {
  const measure = () =>
    page.evaluate(() => {
      const bar = document.querySelector('.done-bar').getBoundingClientRect();
      const buttons = [...document.querySelectorAll('.done-bar [data-act]')].map((b) => {
        const r = b.getBoundingClientRect();
        return { act: b.dataset.act, top: Math.round(r.top), left: r.left, right: r.right, bottom: r.bottom, whole: b.scrollWidth <= b.clientWidth };
      });
      const inside = buttons.every((b) => b.whole && b.left >= bar.left - 0.5 && b.right <= bar.right + 0.5 && b.bottom <= bar.bottom + 0.5);
      const apart = buttons.every((a, i) => buttons.every((b, j) => i === j || a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5));
      return { acts: buttons.map((b) => b.act), rows: new Set(buttons.map((b) => b.top)).size, inside, apart, inView: bar.right <= innerWidth + 0.5 };
    });
  const draw = async (lang) => {
    await page.evaluate(async (l) => {
      (await import('/i18n.js')).setLang(l);
      (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/fotos.img', label: 'fotos.img' });
    }, lang);
    await page.waitForSelector('.done-bar [data-act="save"]');
    // The photo-dates line as a job that reads them shows it, with the
    // longest counts this job can have.
    await page.evaluate(async () => {
      const { S } = await import('/app.js');
      const scan = await import('/pages/scan.js');
      S.status = { ...S.status, elapsed: 7325, enriching: { done: 3599, total: 3600 } };
      scan.paintStatus();
    });
    await page.waitForFunction(() => document.querySelectorAll('.done-bar > .sub').length === 2);
  };
  try {
    for (const lang of ['pt', 'en']) {
      await page.setViewportSize({ width: 1180, height: 780 });
      await draw(lang);
      const wide = await measure();
      await page.screenshot({ path: shotPath(`summary-1180-${lang}.png`) });
      assert.deepEqual(wide.acts, ['relink', 'csv', 'report', 'save']);
      assert.ok(wide.rows === 1 && wide.inside && wide.apart && wide.inView, `${lang} at 1180: ${JSON.stringify(wide)}`);
      for (const [width, height] of [[1000, 780], [860, 700], [420, 560]]) {
        await page.setViewportSize({ width, height });
        await draw(lang);
        const narrow = await measure();
        assert.deepEqual(narrow.acts, ['relink', 'csv', 'report', 'save']);
        assert.ok(narrow.inside && narrow.apart && narrow.inView, `${lang} at ${width}: ${JSON.stringify(narrow)}`);
      }
    }
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(async () => (await import('/i18n.js')).setLang('pt'));
  }
});

// An ext4 scan in English: its folders ("/fotos" as ext writes them) read
// as FAT's do, with no nameless folder above them and the root directory's
// files under "/ (root)"; a folder chosen names itself in its chip. The notes
// the core puts on found files, the carved file's folder and the labels of a
// PDF's metadata are English in the inspector and the lightbox.
test('an ext4 scan in English: folders named as FAT names them, notes, folder and PDF labels in English', async () => {
  const ext = { origin: 'ext', modified: DAY };
  const records = [
    foundRecord(1, { ...ext, name: 'ferias.jpg', dir: '/fotos', note: 'recuperado do inode do ext4' }),
    foundRecord(2, { ...ext, name: 'praia.jpg', dir: '/fotos/2024', note: '3 de 10 blocos já foram reaproveitados por outros arquivos' }),
    foundRecord(3, { ...ext, name: 'raiz.jpg', dir: '' }),
    foundRecord(4, { name: 'f0000004.pdf', ext: 'pdf', category: 'document', dir: null, origin: 'carved', confidence: 'low', modified: null,
      note: 'outro arquivo começa dentro deste: cortado onde o outro começa' }),
  ];
  const filled = await startFilled(records);
  const own = await openPage(browser, { viewport: { width: 1440, height: 900 } });
  try {
    await own.goto(filled.url);
    await started(own);
    await own.evaluate(async () => {
      (await import('/i18n.js')).setLang('en');
      (await import('/nav.js')).goJob({ job: 'j1', target: '/casos/ext4.img', label: 'ext4.img' });
    });
    await own.waitForFunction(() => document.querySelectorAll('#xpNav .xp-node[data-act="folder"]').length >= 3, null, { timeout: 60000 });
    const folders = await own.$$eval('#xpNav .xp-node[data-act="folder"]', (ns) =>
      ns.map((n) => [n.querySelector('.xp-nl').textContent, n.querySelector('.n').textContent]));
    assert.deepEqual(folders.filter(([name]) => name.trim() === ''), []);
    assert.deepEqual(folders.slice(0, 1), [['fotos', '2']]);
    assert.deepEqual(folders.slice(-2), [['/ (root)', '1'], ['By signature', '1']]);
    await own.click('#xpNav .xp-node[data-act="folder"]');
    await own.waitForSelector('.xp-chip[data-chip="folder"]');
    assert.equal((await own.textContent('.xp-chip[data-chip="folder"]')).trim(), 'fotos');
    await own.waitForFunction(() => document.querySelectorAll('.xp-tile').length === 2, null, { timeout: 60000 });
    await own.screenshot({ path: shotPath('explorer-ext4-folders-en.png') });

    // The first file: the ext note.
    await own.click('.xp-tile[data-i="0"] .xp-thumb');
    await own.waitForSelector('#xpInsp .xp-note');
    assert.match(await own.textContent('#xpInsp .xp-note'), /^(recovered from the ext4 inode|3 of 10 blocks were already reused by other files)$/);

    // The carved PDF: its note, its folder and the labels of its metadata
    // (drawn as the inspector draws the core's answer; this test's job holds
    // no source to read it from).
    await own.click('.xp-chip[data-chip="folder"]');
    await own.click('#xpNav .xp-node[data-act="folder"]:last-child');
    await own.waitForFunction(() => document.querySelectorAll('.xp-tile').length === 1, null, { timeout: 60000 });
    await own.click('.xp-tile[data-i="0"] .xp-thumb');
    await own.waitForSelector('#xpInsp .xp-note');
    await own.evaluate(async () => {
      const { metaMarkup } = await import('/pages/explorer.js');
      const { esc } = await import('/app.js');
      const fields = [['Versão do PDF', '1.7'], ['Título', 'Laudo'], ['Criado com', 'Writer'], ['Gerado por', 'LibreOffice 7.4'],
        ['Criado em', '2023-05-02 10:11:12'], ['Modificado em', '2023-05-03 08:00:00'], ['Páginas (aprox.)', '3']];
      document.getElementById('xpMeta').innerHTML = metaMarkup({ kind: 'Documento PDF', fields }, false, esc);
    });
    await own.waitForFunction(() => /Produced by/.test(document.getElementById('xpMeta').textContent));
    const insp = await own.evaluate(() => ({
      note: document.querySelector('#xpInsp .xp-note').textContent,
      pairs: [...document.querySelectorAll('#xpInsp dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
      head: document.querySelector('#xpMeta .xp-mhead').textContent,
    }));
    assert.equal(insp.note, 'another file starts inside this one: cut where the other starts');
    assert.deepEqual(insp.pairs[0], ['Folder', 'Found by signature']);
    assert.equal(insp.head, 'Metadata · PDF document');
    assert.deepEqual(insp.pairs.slice(-7).map((p) => p[0]), ['PDF version', 'Title', 'Created with', 'Produced by', 'Created on', 'Modified on', 'Pages (approx.)']);
    await own.screenshot({ path: shotPath('explorer-inspector-pdf-en.png') });
    await own.focus('#xpScroll');
    await own.keyboard.press('Enter');
    await own.waitForSelector('#lightbox[open] .lb-foot');
    assert.equal(await own.textContent('#lightbox .lb-foot span'), 'another file starts inside this one: cut where the other starts');
    await own.keyboard.press('Escape');
    assert.deepEqual(own.errors, []);
  } finally {
    await own.close();
    filled.stop();
  }
});
