#!/usr/bin/env python3
"""Builds the APFS reader benchmark's container: mkapfs formats IMAGE of
SIZE (as truncate takes it), then FILES deleted files are planted as stale
file-system leaf blocks spread evenly over the container's free space, each
leaf holding the inode, directory and extent records of 12 files whose one
data block lies next to it. Every leaf carries a valid object checksum.
    bench/make_apfs_container.py IMAGE SIZE FILES
Needs mkapfs (apfsprogs)."""
import struct
import subprocess
import sys

BS = 4096
PER_LEAF = 12


def fletcher(b):
    words = struct.unpack_from('<%dI' % ((len(b) - 8) // 4), b, 8)
    s1 = s2 = 0
    for i in range(0, len(words), 1024):
        for w in words[i:i + 1024]:
            s1 += w
            s2 += s1
        s1 %= 0xFFFFFFFF
        s2 %= 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((s1 + s2) % 0xFFFFFFFF)
    c2 = 0xFFFFFFFF - ((s1 + c1) % 0xFFFFFFFF)
    return (c2 << 32) | c1


def leaf(oid, records):
    b = bytearray(BS)
    struct.pack_into('<QQII', b, 8, oid, 1, 3, 14)  # a node (not root) of a file-system tree
    struct.pack_into('<HHIHH', b, 32, 2, 0, len(records), 0, 8 * len(records))
    keys = 56 + 8 * len(records)
    ko = vo = 0
    for i, (k, v) in enumerate(records):
        vo += len(v)
        b[keys + ko:keys + ko + len(k)] = k
        b[BS - vo:BS - vo + len(v)] = v
        struct.pack_into('<HHHH', b, 56 + 8 * i, ko, len(k), vo, len(v))
        ko += len(k)
    assert keys + ko <= BS - vo
    struct.pack_into('<Q', b, 0, fletcher(b))
    return bytes(b)


def records(fid, block):
    name = b'arquivo_%07d.bin\0' % fid
    ns = 1600000000 * 10**9
    inode = struct.pack('<QQQQQQQIIIIIIHHQ', 2, fid, ns, ns, ns, ns, 0, 1, 0, 0, 0, 99, 99, 0x81A4, 0, 0)
    fields = struct.pack('<HHBBHBBH', 2, 24 + 40, 4, 2, len(name), 8, 0x20, 40)
    pad = name + b'\0' * (-len(name) % 8)
    inode += fields + pad + struct.pack('<QQQQQ', 2048, BS, 0, 0, 0)
    drec_key = struct.pack('<QI', (9 << 60) | 2, ((fid & 0x3FFFFF) << 10) | len(name)) + name
    drec_val = struct.pack('<QQH', fid, ns, 8)
    ext_key = struct.pack('<QQ', (8 << 60) | fid, 0)
    ext_val = struct.pack('<QQQ', BS, block, 0)
    return [(struct.pack('<Q', (3 << 60) | fid), inode), (ext_key, ext_val)], (drec_key, drec_val)


def main(img, size, files):
    subprocess.run(['truncate', '-s', '0', img], check=True)
    subprocess.run(['truncate', '-s', size, img], check=True)
    subprocess.run(['mkapfs', '-L', 'Bench', img], check=True, stdout=subprocess.DEVNULL)
    with open(img, 'r+b') as f:
        count = struct.unpack_from('<Q', f.read(4096), 40)[0]
        leaves = (files + PER_LEAF - 1) // PER_LEAF
        # Spread over the container past mkapfs's metadata (around block 20000).
        first, span = 22000, count - 22000 - 2 * PER_LEAF
        step = span // leaves
        fid = 100
        for n in range(leaves):
            at = first + n * step
            recs, drecs = [], []
            for i in range(min(PER_LEAF, files - n * PER_LEAF)):
                data_block = at + 1 + i
                r, d = records(fid, data_block)
                recs += r
                drecs.append(d)
                f.seek(data_block * BS)
                f.write(b'%PDF-1.4 ' + b'%07d' % fid + b'x' * 2032)
                fid += 1
            allrec = sorted(recs + drecs, key=lambda kv: struct.unpack_from('<Q', kv[0])[0] & ((1 << 60) - 1))
            f.seek(at * BS)
            f.write(leaf(0x100000 + n, allrec))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
