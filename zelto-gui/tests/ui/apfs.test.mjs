// An APFS disk as a new user meets it through `zelto serve`: a GPT disk of
// two mkapfs containers into which zelto-core/tests/fs/apfs/apfs_plant.py
// planted a deleted file (left in a stale file-system leaf) and a second,
// encrypted volume whose name holds markup. The page's quick scan lists the
// deleted file with origin apfs and shows the FileVault warning with the
// volume's name as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { cachedFixture, launch, openPage, startServe, started, shotPath, GUI_DIR } from './support.mjs';

const SCRIPT = path.resolve(GUI_DIR, '../zelto-core/tests/fs/apfs/apfs_plant.py');

// Named after the planting script's content, so that changing it makes the disk again.
function apfsDisk() {
  const recipe = createHash('sha256').update(fs.readFileSync(SCRIPT)).digest('hex').slice(0, 12);
  return cachedFixture(`apfs-gpt-disk-${recipe}.img`, (dir, out) => {
    execFileSync('python3', [SCRIPT, 'disk', out], { stdio: ['ignore', 'pipe', 'pipe'] });
  });
}

let browser;
let serve;
before(async () => {
  browser = await launch();
  serve = await startServe();
});
after(async () => {
  await browser.close();
  serve.stop();
});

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

test('a quick scan lists the deleted APFS file and names the encrypted volume', async () => {
  const img = apfsDisk();
  const page = await openPage(browser, { viewport: { width: 1280, height: 800 } });
  await page.goto(serve.url);
  await started(page);
  await page.evaluate(async (p) => {
    const device = await import('/pages/device.js');
    const home = await import('/pages/home.js');
    await device.openDevice(home.imageRecord(p));
  }, img);
  await page.waitForSelector('.diskmap');
  await page.click('#goQuick');
  await page.waitForSelector('.done-bar', { timeout: 60000 });
  await page.screenshot({ path: shotPath('apfs-scan-done.png') });

  const job = await page.evaluate(async () => (await import('/app.js')).S.job);
  const { items } = await core('results', { job, query: { limit: 1000 } });
  assert.deepEqual(
    items.map((f) => [f.dir, f.name, f.origin, f.note]),
    [['/docs', 'apagado.pdf', 'apfs', 'versão antiga da árvore ou instantâneo do APFS']],
  );
  // The warning names the volume as text: its markup is not rendered.
  const warn = await page.textContent('#warnArea');
  assert.ok(warn.includes('APFS: o volume "Cofre <i>x</i>" está cifrado (FileVault)'), warn);
  assert.equal(await page.locator('#warnArea i').count(), 0);
  await page.close();
});
