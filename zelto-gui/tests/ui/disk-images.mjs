// Disk images for the device and scan pages, made by the field's tools and
// cached like the other page fixtures.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { cachedFixture, HOSTILE } from './support.mjs';

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
const MiB = 1024 * 1024;

/** Where the partitions of gptImage() lie, in bytes. */
export const GPT_PARTS = [
  { start: 1 * MiB, len: 34 * MiB, fs: 'fat32', cls: 'fs-fat' },
  { start: 37 * MiB, len: 4 * MiB, fs: 'ext', cls: 'fs-ext' },
  { start: 41 * MiB, len: 8 * MiB, fs: 'ntfs', cls: 'fs-ntfs' },
];
/** The partition names written into the GPT: the first two are markup. */
export const GPT_NAMES = [HOSTILE[0], HOSTILE[1], 'dados'];

/**
 * A GPT disk: FAT32 with live and deleted files (mtools), ext4 with files,
 * NTFS, and a 2 MiB unpartitioned gap (the core reports gaps over 1 MiB) between the FAT and the ext partition.
 */
export function gptImage() {
  return cachedFixture('gpt-three.img', (dir, out) => {
    const MiB = 1024 * 1024;
    const fat = path.join(dir, 'fat.img');
    fs.writeFileSync(fat, Buffer.alloc(0));
    fs.truncateSync(fat, 34 * MiB);
    run('mkfs.fat', ['-F', '32', '-s', '1', '-n', 'FOTOS', fat]);
    const env = { ...process.env, MTOOLS_SKIP_CHECK: '1' };
    for (let i = 0; i < 6; i++) {
      const f = path.join(dir, `nota${i}.txt`);
      fs.writeFileSync(f, `nota ${i}\n`.repeat(200 + i));
      run('mcopy', ['-i', fat, f, '::/'], { env });
    }
    run('mdel', ['-i', fat, '::/nota1.txt', '::/nota4.txt'], { env });
    const tree = path.join(dir, 'tree');
    fs.mkdirSync(path.join(tree, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(tree, 'docs', 'relatorio.txt'), 'relatorio\n'.repeat(300));
    fs.writeFileSync(path.join(tree, 'leia.txt'), 'leia-me\n');
    const ext = path.join(dir, 'ext.img');
    run('mkfs.ext4', ['-q', '-F', '-L', 'linux', '-d', tree, ext, '4M']);
    const ntfs = path.join(dir, 'ntfs.img');
    fs.writeFileSync(ntfs, Buffer.alloc(0));
    fs.truncateSync(ntfs, 8 * MiB);
    run('mkntfs', ['-F', '-Q', '-q', '-L', 'WIN', ntfs]);
    fs.writeFileSync(out, Buffer.alloc(0));
    fs.truncateSync(out, 50 * MiB);
    const s = (bytes) => String(bytes / 512);
    const args = ['-o'];
    GPT_PARTS.forEach((p, i) => {
      const n = i + 1;
      args.push('-n', `${n}:${s(p.start)}:${s(p.start + p.len - 512)}`, '-t', `${n}:${['0700', '8300', '0700'][i]}`, '-c', `${n}:${GPT_NAMES[i]}`);
    });
    run('sgdisk', [...args, out]);
    const parts = [fat, ext, ntfs];
    GPT_PARTS.forEach((p, i) => {
      run('dd', [`if=${parts[i]}`, `of=${out}`, 'bs=1M', `seek=${p.start / MiB}`, 'conv=notrunc,sparse', 'status=none']);
    });
  });
}


/**
 * A disk whose deep scan runs long enough, on any machine, to be paused,
 * stopped or closed on while it carves: the GPT image at the start of 4 GiB
 * of zeros, as an E01 set made by ewfacquire. A sparse raw file would not do:
 * carving passes over the holes a file says it has, while every chunk of an
 * E01 holds data and is read. The set takes some 20 MB.
 */
export function longScanImage() {
  return cachedFixture('long-scan.E01', (dir, out) => {
    const raw = path.join(dir, 'disk.img');
    fs.copyFileSync(gptImage(), raw);
    fs.truncateSync(raw, 4 * 1024 * MiB);
    run('ewfacquire', ['-u', '-q', '-c', 'deflate:fast', '-S', '8GiB', '-t', path.join(dir, 'long-scan'), raw]);
    fs.rmSync(raw);
    if (!fs.existsSync(out)) throw new Error('ewfacquire made no long-scan.E01');
  });
}
