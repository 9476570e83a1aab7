// The page's addresses of found files, against a real `zelto serve`: after a
// quick scan of a FAT32 disk made here (mkfs.fat, mcopy, mdel), the page's
// fileUrl gives the deleted file's bytes and thumbUrl a picture, both with
// the page's token; the same addresses without it are refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { cachedFixture, hostileJpeg, launch, openPage, startServe, started } from './support.mjs';

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });

// One FAT32 partition at 1 MiB holding a JPEG and a text file, both deleted.
function fat32Disk() {
  return cachedFixture('fat32-deleted.img', (dir, out) => {
    const text = path.join(dir, 'nota.txt');
    fs.writeFileSync(text, 'linha de texto\n'.repeat(300));
    const jpeg = path.join(dir, 'foto.jpg');
    fs.copyFileSync(hostileJpeg(), jpeg);
    fs.writeFileSync(out, Buffer.alloc(0));
    fs.truncateSync(out, 48 * 1024 * 1024);
    execFileSync('sfdisk', ['-q', out], { input: 'start=2048, type=c\n' });
    run('mkfs.fat', ['-F', '32', '-s', '1', '-S', '512', '--offset', '2048', out, '40960']);
    const vol = out + '@@1M';
    run('mcopy', ['-i', vol, jpeg, '::/foto.jpg']);
    run('mcopy', ['-i', vol, text, '::/nota.txt']);
    run('mdel', ['-i', vol, '::/foto.jpg', '::/nota.txt']);
  });
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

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

test("a deleted file's bytes and thumbnail load through the page's addresses, only with its token", async () => {
  const disk = fat32Disk();
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  const answer = await page.evaluate(async (diskPath) => {
    const m = await import('/app.js');
    const { job } = await m.rpc('scan_start', { path: diskPath, options: { mode: 'quick' } });
    let st;
    for (let i = 0; i < 600; i++) {
      st = await m.rpc('status', { job });
      if (st.status !== 'running') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const listed = await m.rpc('results', { job, query: { limit: 100 } });
    const out = { status: st.status, files: [] };
    for (const row of listed.items) {
      const r = await fetch(m.fileUrl(job, row.id));
      const bytes = new Uint8Array(await r.arrayBuffer());
      const img = new Image();
      img.src = m.thumbUrl(job, row.id, 96);
      const loaded = await img.decode().then(
        () => [img.naturalWidth, img.naturalHeight],
        () => null,
      );
      const bare = await fetch(m.fileUrl(job, row.id).replace(/t=[^&]*$/, 't='));
      out.files.push({ name: row.name, status: r.status, bytes: Array.from(bytes), thumb: loaded, bare: bare.status });
    }
    return out;
  }, disk);

  assert.equal(answer.status, 'done');
  // A deleted FAT entry may have lost its first letter: found by length.
  const original = fs.readFileSync(hostileJpeg());
  const jpeg = answer.files.find((f) => f.bytes.length === original.length);
  const text = answer.files.find((f) => f.bytes.length === 4500);
  assert.ok(jpeg && text, JSON.stringify(answer.files.map((f) => [f.name, f.bytes.length])));
  for (const f of [jpeg, text]) {
    assert.equal(f.status, 200);
    assert.equal(f.bare, 403);
  }
  assert.equal(sha256(Buffer.from(jpeg.bytes)), sha256(original));
  assert.equal(sha256(Buffer.from(text.bytes)), sha256(Buffer.from('linha de texto\n'.repeat(300))));
  // The 64×48 picture fits 96 px as it is; a text file has no thumbnail.
  assert.deepEqual(jpeg.thumb, [64, 48]);
  assert.equal(text.thumb, null);
  assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
