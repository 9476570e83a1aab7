// An EWF set with a segment file missing (ewfacquire makes it, one file is
// removed): the core refuses to start a job on it, naming the missing file,
// and the page asks whether to go on with what the files hold. Going on sends
// the same request again with allow_incomplete; declining sends nothing more.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { cachedFixture, launch, openPage, shotPath, startServe, started } from './support.mjs';

/** The folder of a three-segment E01 set of 3 MiB without its E02. */
function incompleteSet() {
  return cachedFixture('incomplete-ewf', (dir, out) => {
    const raw = path.join(dir, 'media.raw');
    fs.writeFileSync(raw, randomBytes(3 * 1024 * 1024));
    fs.mkdirSync(out);
    // -u: no questions; -c none: stored; -S 1 MiB: the smallest segments.
    execFileSync('ewfacquire', ['-u', '-q', '-c', 'none', '-S', '1048576', '-t', path.join(out, 'set'), raw], { stdio: 'pipe' });
    if (!fs.existsSync(path.join(out, 'set.E03'))) throw new Error('ewfacquire made fewer than three segments');
    fs.rmSync(path.join(out, 'set.E02'));
  });
}

let browser;
let serve;
let e01;
before(async () => {
  e01 = path.join(incompleteSet(), 'set.E01');
  browser = await launch();
  serve = await startServe();
});
after(async () => {
  await browser.close();
  serve.stop();
});

// How each request is started from the page, on the device record of the set.
const STARTS = [
  {
    method: 'hash_start',
    run: async (page) => page.evaluate(() => import('/app.js').then((m) => void m.startHash())),
    // The job runs: its progress dialog replaces the question. Hashing a set
    // with a segment missing ends in error by design, which may come before
    // a busy browser's first look: its end counts too.
    running: () => /Calculando hashes da origem|Algo deu errado/.test(document.getElementById('dlg').textContent),
  },
  {
    method: 'scan_start',
    run: async (page) => page.evaluate(() => import('/pages/device.js').then((m) => void m.startScan({ mode: 'quick' }))),
    // The job runs: its page is shown.
    running: () => !!document.getElementById('scanTitle'),
  },
];

for (const { method, run, running } of STARTS) {
  test(`${method} on an incomplete EWF set: the refusal is shown with an offer to go on; going on sends allow_incomplete`, async () => {
    const page = await openPage(browser, { viewport: { width: 1180, height: 780 } });
    await page.goto(serve.url);
    await started(page);
    await page.evaluate((p) => import('/app.js').then((m) => (m.S.device = { path: p, name: 'set.E01' })), e01);
    const sent = () => page.rpcLog.filter((c) => c.method === method);

    // Declined: the one refused request, nothing more.
    await run(page);
    await page.waitForSelector('#dlg[open]');
    assert.match(await page.textContent('#dlg'), /imagem EWF incompleta: falta o segmento .*set\.E02/);
    if (method === 'hash_start') await page.screenshot({ path: shotPath('incomplete-offer.png') });
    await page.click('#dlg button[value="cancel"]');
    await page.waitForFunction(() => !document.getElementById('dlg').open);
    await page.waitForTimeout(300);
    assert.equal(sent().length, 1);
    assert.equal(sent()[0].params.allow_incomplete, undefined);

    // Going on: the same request again, with allow_incomplete, and a job.
    await run(page);
    await page.waitForSelector('#dlg[open]');
    await page.click('#dlg button[value="ok"]');
    await page.waitForFunction(running, null, { timeout: 60000 });
    assert.equal(sent().length, 3);
    assert.deepEqual(sent()[2].params, { ...sent()[1].params, allow_incomplete: true });
    assert.equal(sent()[2].params.path, e01);
    await page.close();
  });
}
