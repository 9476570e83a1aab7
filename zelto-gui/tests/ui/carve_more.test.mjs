// A deep scan in the page, against a real `zelto serve`, of a disk image of
// random bytes with files of the further carved formats planted at sector
// starts (gzip, bzip2 and zstd of a text, ffmpeg's Ogg, Matroska, MPEG-TS and
// FLV): the explorer lists each with its extension, and a recovery writes
// each back with the SHA-256 of the planted original (sha256sum).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes, createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { cachedFixture, launch, openPage, shotPath, startServe, started, tempDir } from './support.mjs';
import { mountExplorer, scan, settled } from './explorer_support.mjs';

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
const FF = ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y'];
const KINDS = ['gz', 'bz2', 'zst', 'ogg', 'mkv', 'ts', 'flv'];

/** The planted files, made once by the tools and cached. */
function plantedFile(ext) {
  return cachedFixture(`more-${ext}.${ext}`, (dir, out) => {
    const text = path.join(dir, 'notas.txt');
    fs.writeFileSync(text, Array.from({ length: 400 }, (_, i) => `registro ${i}: ${i * 7919}\n`).join(''));
    const video = ['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10:duration=1'];
    const made = {
      gz: () => fs.writeFileSync(out, run('gzip', ['-c', '-9', text])),
      bz2: () => fs.writeFileSync(out, run('bzip2', ['-c', '-9', text])),
      zst: () => fs.writeFileSync(out, run('zstd', ['-q', '-c', text])),
      ogg: () => run('ffmpeg', [...FF, '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'libvorbis', out]),
      mkv: () => run('ffmpeg', [...FF, ...video, '-c:v', 'mpeg4', '-f', 'matroska', out]),
      ts: () => run('ffmpeg', [...FF, ...video, '-c:v', 'mpeg2video', '-f', 'mpegts', out]),
      flv: () => run('ffmpeg', [...FF, ...video, '-c:v', 'flv1', '-f', 'flv', out]),
    };
    made[ext]();
  });
}

/** 4 MiB of random bytes with the files at sector starts, zeros behind each. */
function carveImage() {
  return cachedFixture('more-formats.img', (dir, out) => {
    const parts = [randomBytes(64 * 1024)];
    for (const ext of KINDS) {
      const bytes = fs.readFileSync(plantedFile(ext));
      parts.push(bytes, Buffer.alloc(512 - (bytes.length % 512)), randomBytes(512 * 3));
    }
    const body = Buffer.concat(parts);
    fs.writeFileSync(out, Buffer.concat([body, Buffer.alloc(4 * 1024 * 1024 - body.length)]));
  });
}

let browser;
let server;
let page;
before(async () => {
  server = await startServe();
  browser = await launch();
  page = await openPage(browser, { viewport: { width: 1280, height: 860 } });
  await page.goto(server.url);
  await started(page);
});
after(async () => {
  await browser.close();
  server.stop();
});

test('further formats: listed with their extensions, recovered with the originals\' SHA-256', async () => {
  const { job, status } = await scan(page, carveImage(), 'deep');
  assert.equal(status.status, 'done');
  await mountExplorer(page, job);
  await page.waitForSelector('#xpSizer [data-i]');
  await settled(page);
  await page.screenshot({ path: shotPath('carve-more-explorer.png') });
  // Each row: the extension's badge, then the carved name.
  const shown = await page.$$eval('#xpSizer [data-i]', (rows) => rows.map((r) => r.textContent).join('\n'));
  for (const ext of KINDS) assert.match(shown, new RegExp(`${ext.toUpperCase()}arquivo_\\d+\\.${ext}`), `${ext} in\n${shown}`);

  const dest = tempDir('zelto-ui-more-dest-');
  const report = await page.evaluate(
    async ([j, d]) => {
      const app = await import('/app.js');
      const { job: rj } = await app.rpc('recover_start', { job: j, dest: d });
      for (let i = 0; i < 600; i++) {
        const st = await app.rpc('status', { job: rj });
        if (st.status !== 'running') return st.report;
        await new Promise((r) => setTimeout(r, 100));
      }
      return null;
    },
    [job, dest],
  );
  assert.ok(report, 'the recovery ended');
  const sums = new Map(report.recovered.map((f) => [path.extname(f.path).slice(1), f.sha256]));
  for (const ext of KINDS) {
    const want = execFileSync('sha256sum', [plantedFile(ext)]).toString().split(' ')[0];
    assert.equal(sums.get(ext), want, ext);
    const got = report.recovered.find((f) => f.path.endsWith('.' + ext));
    assert.equal(createHash('sha256').update(fs.readFileSync(path.join(dest, got.path))).digest('hex'), want, ext);
  }
});
