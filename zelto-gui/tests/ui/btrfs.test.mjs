// A Btrfs disk as a new user meets it through `zelto serve`: the kernel
// wrote files (compressed with zstd) and deleted them; the page's quick scan
// lists them with origin btrfs, and recover_start writes them back with the
// originals' SHA-256.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { cachedFixture, launch, openPage, startServe, started, shotPath, tempDir, GUI_DIR } from './support.mjs';

const isRoot = process.getuid && process.getuid() === 0;
const SCRIPT = path.resolve(GUI_DIR, '../zelto-core/tests/fs/btrfs/make_fixture.sh');

// Deterministic contents: a text that zstd compresses, and bytes that it
// does not (stored as a plain run).
function originals() {
  let text = '';
  for (let i = 0; text.length < 120000; ++i) text += `linha ${i % 40} do laudo pericial\n`;
  const noise = Buffer.alloc(70000);
  let x = 12345;
  for (let i = 0; i < noise.length; ++i) {
    x = (x * 1103515245 + 12345) >>> 0;
    noise[i] = x >>> 24;
  }
  return { 'laudo.txt': Buffer.from(text), 'a/b/dados.bin': noise };
}

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

function btrfsDisk() {
  return cachedFixture('btrfs-zstd-disk.img', (dir, out) => {
    const src = path.join(dir, 'src');
    for (const [name, bytes] of Object.entries(originals())) {
      fs.mkdirSync(path.dirname(path.join(src, 'gone', name)), { recursive: true });
      fs.writeFileSync(path.join(src, 'gone', name), bytes);
    }
    fs.mkdirSync(path.join(src, 'keep', 'a', 'b'), { recursive: true });
    fs.writeFileSync(path.join(src, 'keep', 'a', 'b', 'fica.txt'), 'continua\n');
    const vol = path.join(dir, 'vol');
    fs.mkdirSync(vol);
    execFileSync('sh', [SCRIPT, vol, 'zstd', src], { stdio: ['ignore', 'pipe', 'pipe'] });
    fs.writeFileSync(out, Buffer.alloc(0));
    fs.truncateSync(out, 130 * 1024 * 1024);
    execFileSync('sfdisk', ['-q', out], { input: 'start=2048, size=262144, type=83\n' });
    execFileSync('dd', [`if=${path.join(vol, 'vol.img')}`, `of=${out}`, 'bs=1M', 'seek=1', 'conv=notrunc,sparse', 'status=none']);
  });
}

let browser;
let serve;
let tmp;
before(async () => {
  if (!isRoot) return;
  browser = await launch();
  serve = await startServe();
  tmp = tempDir('zelto-ui-btrfs-');
});
after(async () => {
  if (!isRoot) return;
  await browser.close();
  serve.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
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

async function waitDone(job) {
  for (let i = 0; i < 600; ++i) {
    const st = await core('status', { job });
    if (st.status !== 'running') return st;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('job did not end: ' + job);
}

test('a quick scan lists the deleted Btrfs files and recovery writes their bytes', { skip: !isRoot && 'loop mounts need root' }, async () => {
  const img = btrfsDisk();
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
  await page.screenshot({ path: shotPath('btrfs-scan-done.png') });
  const job = await page.evaluate(async () => (await import('/app.js')).S.job);
  const { items } = await core('results', { job, query: { limit: 1000 } });
  const byPath = new Map(items.map((f) => [(f.dir ? f.dir.slice(1) + '/' : '') + f.name, f]));
  const want = originals();
  assert.deepEqual([...byPath.keys()].sort(), Object.keys(want).sort());
  for (const f of items) assert.equal(f.origin, 'btrfs');
  // The page lists them too (its list may be drawn a moment after the bar).
  const listed = await page
    .waitForFunction(() => document.body.textContent.includes('laudo.txt') || document.body.textContent.includes('dados.bin'),
      null, { timeout: 60000 })
    .then(() => true, () => false);
  assert.ok(listed, 'a found name on the page');

  const dest = path.join(tmp, 'destino');
  const { job: rec } = await core('recover_start', { job, dest, ids: items.map((f) => f.id) });
  const st = await waitDone(rec);
  assert.equal(st.status, 'done');
  const written = new Map(st.report.recovered.map((r) => [path.basename(r.path), r]));
  for (const [name, bytes] of Object.entries(want)) {
    const r = written.get(path.basename(name));
    assert.ok(r, name);
    assert.equal(r.sha256, sha256(bytes), name);
    assert.equal(sha256(fs.readFileSync(path.join(dest, r.path))), sha256(bytes), name);
  }
});
