// The hostile fixtures the screens are checked against hold what they claim,
// read back by tools of the field (sleuthkit's fls, exiftool), and the
// shared widgets show such text literally with the content policy off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { hostileNtfs, hostileJpeg, HOSTILE, launch, openPage, startServe, started } from './support.mjs';

const isRoot = process.getuid && process.getuid() === 0;

test('the NTFS image names its folders and files with markup', { skip: !isRoot && 'ntfs-3g needs root for FUSE' }, () => {
  const listing = execFileSync('fls', ['-r', '-p', hostileNtfs()], { encoding: 'utf8' });
  const [a, b] = HOSTILE;
  for (const name of [a, b, `${a}/${b}.txt`, `${b}/${a}.jpg`, 'Pasta']) {
    assert.ok(listing.split('\n').some((l) => l.endsWith('\t' + name)), `${name} in\n${listing}`);
  }
  const label = execFileSync('ntfslabel', ['--no-action', hostileNtfs()], { encoding: 'utf8' }).trim();
  assert.equal(label, a);
});

test('the JPEG carries markup in its EXIF Make, Model and Artist', () => {
  const [tags] = JSON.parse(execFileSync('exiftool', ['-j', '-Make', '-Model', '-Artist', hostileJpeg()], { encoding: 'utf8' }));
  const [a, b] = HOSTILE;
  assert.equal(tags.Make, a);
  assert.equal(tags.Model, b);
  assert.equal(tags.Artist, a + b);
});

let browser;
let serve;
before(async () => {
  browser = await launch();
  serve = await startServe({ settingsText: '{"lang": "en", "ui_lang": "en"}' });
});
after(async () => {
  await browser.close();
  serve.stop();
});

test('text from a disk shows literally in the toast and the dialogs, and no element is made of it', async () => {
  const [tags] = JSON.parse(execFileSync('exiftool', ['-j', '-Make', '-Model', '-Artist', hostileJpeg()], { encoding: 'utf8' }));
  const texts = [tags.Make, tags.Model, tags.Artist, 'Pasta'];
  const page = await openPage(browser, { bypassCSP: true });
  await page.goto(serve.url);
  await started(page);
  const got = await page.evaluate(async (texts) => {
    const m = await import('/app.js');
    const out = [];
    for (const t of texts) {
      m.toast(t);
      const toast = document.getElementById('toast').textContent;
      m.info({ title: t, html: `<p class="disk-text">${m.esc(t)}</p>` });
      const dlg = document.getElementById('dlg');
      out.push({ toast, title: dlg.querySelector('h2').textContent, body: dlg.querySelector('p').textContent });
      dlg.close();
    }
    await new Promise((r) => requestAnimationFrame(r));
    return {
      out,
      made: document.querySelectorAll('#dlg img, #dlg svg, #toast *').length,
      pwned: window.__pwned === undefined ? null : window.__pwned,
    };
  }, texts);
  // Evidence is never translated: "Pasta" from the disk stays in English mode
  // inside its region (the toast is a message of the page and translates).
  assert.deepEqual(got.out.map((o) => o.body), texts);
  assert.deepEqual(got.out.map((o) => o.toast).slice(0, 3), texts.slice(0, 3));
  assert.deepEqual(got.out.map((o) => o.title).slice(0, 3), texts.slice(0, 3));
  assert.equal(got.made, 0);
  assert.equal(got.pwned, null);
});
