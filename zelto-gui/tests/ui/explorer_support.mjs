// What the explorer's page tests share: a FAT32 disk of real photos (made
// with cjpeg, exiftool and mtools), a found list for the test server that
// holds one, a scan through the page's own transport, and the explorer
// mounted in the page's main area with the page's own helpers.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BUILD, HOSTILE, cachedFixture, firstLine, hostileJpeg, stopAndRemove, tempDir } from './support.mjs';

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });

/** A w × h JPEG of a colour pattern made from seed, with the EXIF tags given. */
export function makePhoto(dir, name, { w = 160, h = 120, seed = 1, tags = [] } = {}) {
  const header = Buffer.from(`P6\n${w} ${h}\n255\n`);
  const pixels = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 3;
      pixels[i] = (x * seed * 3 + y) & 255;
      pixels[i + 1] = (y * (seed + 2) * 2) & 255;
      pixels[i + 2] = (seed * 53 + ((x ^ y) & 63)) & 255;
    }
  }
  const ppm = path.join(dir, name + '.ppm');
  fs.writeFileSync(ppm, Buffer.concat([header, pixels]));
  const out = path.join(dir, name);
  fs.writeFileSync(out, run('cjpeg', ['-quality', '80', ppm]));
  fs.rmSync(ppm);
  if (tags.length) run('exiftool', ['-q', '-overwrite_original', ...tags, out]);
  return out;
}

const when = (d) => [`-DateTimeOriginal=${d}`, `-CreateDate=${d}`];

/**
 * One FAT32 partition at 1 MiB: photos of three days in DCIM/100CANON (two
 * cameras, one with a position), the sibling folders a/b and a/bc, a
 * folder deep inside a/b with a photo over one megapixel, documents, a file
 * at the root and a damaged JPEG, all deleted with their folders kept; and a
 * picture outside the partition that only carving finds.
 */
export function photoDisk() {
  return cachedFixture('fat32-photos.img', (dir, out) => {
    const canon = ['-Make=Canon', '-Model=Canon EOS 80D'];
    const files = [
      ['DCIM/100CANON/IMG_0001.JPG', makePhoto(dir, 'p1.jpg', { seed: 1, tags: [...when('2023:05:01 09:12:00'), ...canon, '-GPSLatitude=23.5505', '-GPSLatitudeRef=S', '-GPSLongitude=46.6333', '-GPSLongitudeRef=W'] })],
      ['DCIM/100CANON/IMG_0002.JPG', makePhoto(dir, 'p2.jpg', { seed: 2, tags: [...when('2023:05:01 10:40:00'), ...canon] })],
      ['DCIM/100CANON/IMG_0003.JPG', makePhoto(dir, 'p3.jpg', { seed: 3, tags: [...when('2023:05:02 16:05:00'), ...canon] })],
      ['DCIM/100CANON/IMG_0004.JPG', makePhoto(dir, 'p4.jpg', { seed: 4, tags: [...when('2024:01:10 12:00:00'), '-Make=NIKON', '-Model=NIKON D750'] })],
      ['a/b/fundo/grande.jpg', makePhoto(dir, 'p5.jpg', { w: 1280, h: 960, seed: 5, tags: when('2022:08:15 08:00:00') })],
      ['a/b/nota.txt', null],
      ['a/bc/outra.txt', null],
      ['docs/relatorio.txt', null],
      ['leia.txt', null],
      ['quebrada.jpg', null],
    ];
    const text = (n, bytes) => {
      const p = path.join(dir, n);
      fs.writeFileSync(p, bytes);
      return p;
    };
    files[5][1] = text('nota.txt', 'nota\n'.repeat(40));
    files[6][1] = text('outra.txt', 'outra nota\n'.repeat(30));
    files[7][1] = text('relatorio.txt', 'Relatório de campo, linha repetida.\n'.repeat(1200));
    files[8][1] = text('leia.txt', 'leia-me\n');
    // A JPEG whose header survives and whose picture data is gone.
    const whole = fs.readFileSync(files[0][1]);
    const broken = Buffer.concat([whole.subarray(0, 600), Buffer.alloc(3000, 0xa5)]);
    files[9][1] = text('quebrada.jpg', broken);
    const stamps = ['2023-05-01T09:12:00Z', '2023-05-01T10:40:00Z', '2023-05-02T16:05:00Z', '2024-01-10T12:00:00Z', '2022-08-15T08:00:00Z',
      '2023-05-01T11:00:00Z', '2023-05-02T11:30:00Z', '2023-05-02T18:00:00Z', '2022-08-15T09:00:00Z', '2024-01-10T13:00:00Z'];
    files.forEach(([, from], i) => {
      const t = new Date(stamps[i]);
      fs.utimesSync(from, t, t);
    });
    // A picture that no file-system entry names: only carving finds it.
    const loose = fs.readFileSync(makePhoto(dir, 'solta.jpg', { w: 320, h: 240, seed: 9, tags: when('2021:03:03 03:03:03') }));

    fs.writeFileSync(out, Buffer.alloc(0));
    fs.truncateSync(out, 48 * 1024 * 1024);
    execFileSync('sfdisk', ['-q', out], { input: 'start=2048, type=c\n' });
    run('mkfs.fat', ['-F', '32', '-s', '1', '-S', '512', '--offset', '2048', out, '40960']);
    const vol = out + '@@1M';
    for (const d of ['DCIM', 'DCIM/100CANON', 'a', 'a/b', 'a/b/fundo', 'a/bc', 'docs']) run('mmd', ['-i', vol, '::/' + d]);
    for (const [to, from] of files) run('mcopy', ['-m', '-i', vol, from, '::/' + to]);
    // Every file deleted, the folders kept: what a recovery finds.
    run('mdel', ['-i', vol, ...files.map(([to]) => '::/' + to)]);
    const fd = fs.openSync(out, 'r+');
    fs.writeSync(fd, loose, 0, loose.length, 30 * 1024 * 1024);
    fs.closeSync(fd);
  });
}

/** Scans a disk through the page's transport; answers {job, status} once the job is idle. */
export async function scan(page, diskPath, mode = 'deep') {
  return page.evaluate(
    async ([p, m]) => {
      const app = await import('/app.js');
      const { job } = await app.rpc('scan_start', { path: p, options: { mode: m } });
      let st;
      for (let i = 0; i < 1200; i++) {
        st = await app.rpc('status', { job });
        // Done, and the enrichment pass that follows a scan has written
        // what it adds (dates, sizes), so that the rows stay as they are.
        if (st.status !== 'running' && !st.enriching) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      return { job, status: st };
    },
    [diskPath, mode],
  );
}

/**
 * Mounts an explorer for the job in the main area, as the scan page does,
 * with the page's own helpers. window.__xp is the explorer, window.__rec the
 * targets handed to onRecover, window.__calls the requests it sent.
 */
export async function mountExplorer(page, job, { settings = {}, height = 760 } = {}) {
  await page.evaluate(
    async ([j, s, h]) => {
      const app = await import('/app.js');
      const { createExplorer } = await import('/pages/explorer.js');
      Object.assign(app.SETTINGS, s);
      if (window.__xp) window.__xp.destroy();
      const main = document.getElementById('main');
      main.innerHTML = `<div class="page wide fill"><div id="xpHost" style="flex:1;min-height:0;height:${h}px;display:flex;flex-direction:column"></div></div>`;
      window.__rec = [];
      window.__calls = [];
      window.__pending = 0;
      // A request of the explorer mounted before may still answer after this
      // mount: it must not count down this one's requests (the count would
      // never come back to 0 and every later wait for it would time out).
      const mount = (window.__mount = (window.__mount || 0) + 1);
      window.__xp = createExplorer({
        host: document.getElementById('xpHost'),
        job: j,
        rpc: (method, params) => {
          window.__calls.push({
            method,
            params: JSON.parse(JSON.stringify(params)),
            t: performance.now(),
            drawn: document.querySelectorAll('#xpSizer [data-i]').length,
          });
          window.__pending++;
          const done = () => {
            if (window.__mount === mount) window.__pending--;
          };
          const answer = app.rpc(method, params);
          answer.then(done, done);
          return answer;
        },
        esc: app.esc,
        human: app.human,
        fileUrl: app.fileUrl,
        thumbUrl: app.thumbUrl,
        toast: app.toast,
        onRecover: (target) => window.__rec.push(target),
        getSettings: () => app.SETTINGS,
      });
    },
    [job, settings, height],
  );
}

/**
 * Waits until none of the explorer's requests is in flight, twice 150 ms
 * apart (a 250 ms search or 120 ms count timer may fire in between).
 */
export async function settled(page) {
  for (let i = 0; i < 2; i++) {
    await page.waitForTimeout(300);
    await page.waitForFunction(() => window.__pending === 0, null, { timeout: 60000 });
  }
}

/** A Found record for the test server's found list. */
export function foundRecord(id, o = {}) {
  return {
    id,
    name: o.name || `IMG_${String(id).padStart(7, '0')}.JPG`,
    dir: o.dir === undefined ? `DCIM/${100 + (id % 50)}CANON` : o.dir,
    ext: o.ext || 'jpg',
    category: o.category || 'image',
    size: o.size || 100000 + (id % 977) * 1000,
    origin: o.origin || 'fat',
    confidence: o.confidence || 'high',
    data: { kind: 'extents', extents: [{ offset: 4096 * id, len: 4096 }] },
    modified: o.modified === undefined ? 1600000000 + id * 600 : o.modified,
    note: o.note === undefined ? null : o.note,
    ...(o.gps ? { gps: true } : {}),
    ...(o.camera ? { camera: o.camera } : {}),
    ...(o.taken ? { taken: o.taken } : {}),
    ...(o.px ? { px: o.px } : {}),
  };
}

/**
 * Starts the test server that holds a found list (zelto-serve-filled next
 * to the zelto program in the build tree) on records; answers {url, job, stop}.
 */
export async function startFilled(records) {
  const bin = process.env.ZELTO_FILLED || path.join(path.dirname(process.env.ZELTO_BIN || ''), 'tests', 'zelto-serve-filled');
  const dir = tempDir('zelto-ui-filled-');
  const file = path.join(dir, 'found.json');
  const stream = fs.createWriteStream(file);
  stream.write('[');
  for (let i = 0; i < records.length; i++) stream.write((i ? ',' : '') + JSON.stringify(records[i]));
  stream.write(']');
  await new Promise((r) => stream.end(r));
  const child = spawn(bin, [file], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ZELTO_CONFIG_DIR: dir } });
  const url = await firstLine(child, 'zelto-serve-filled', 60000);
  return {
    url,
    job: 'j1',
    stop: () => stopAndRemove(child, dir),
  };
}

export const shotsDir = () => {
  const d = path.join(BUILD, 'screenshots');
  fs.mkdirSync(d, { recursive: true });
  return d;
};

/**
 * An NTFS disk whose folders and deleted files carry the hostile names (the
 * folders kept, the files deleted), with the JPEG whose EXIF is hostile.
 * mkntfs formats, ntfs-3g (FUSE, as root) writes and deletes.
 */
export function hostileDeletedNtfs() {
  return cachedFixture('hostile-deleted-ntfs.img', (dir, out) => {
    const [a, b] = HOSTILE;
    fs.writeFileSync(out, Buffer.alloc(0));
    fs.truncateSync(out, 16 * 1024 * 1024);
    run('mkntfs', ['-F', '-Q', '-q', '-L', a, out]);
    const mnt = path.join(dir, 'mnt');
    fs.mkdirSync(mnt);
    run('ntfs-3g', [out, mnt]);
    try {
      fs.mkdirSync(path.join(mnt, a));
      fs.mkdirSync(path.join(mnt, b));
      const files = [
        path.join(mnt, a, b + '.txt'),
        path.join(mnt, b, a + '.jpg'),
      ];
      fs.writeFileSync(files[0], 'hostile name\n'.repeat(400));
      fs.writeFileSync(files[1], fs.readFileSync(hostileJpeg()));
      for (const f of files) fs.rmSync(f);
    } finally {
      run('umount', [mnt]);
    }
  });
}
