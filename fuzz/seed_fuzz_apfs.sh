#!/usr/bin/env bash
# Seeds the APFS fuzz corpus with a whole small container in the target's
# frame (first byte 1: every block gets its checksum): a checkpoint map
# naming the space manager, one chunk with its bitmap, the container object
# map, one volume with its object map and root leaf, and a stale leaf
# describing a deleted file whose data block follows.
set -euo pipefail
out=$1
python3 - "$out/seed-container" <<'PY'
import struct, sys
BS = 4096
img = bytearray(16 * BS)
def put(n, off, fmt, *v): struct.pack_into(fmt, img, n * BS + off, *v)
def node(n, oid, typ, sub, flags, recs):
    put(n, 8, '<QQII', oid, 1, typ, sub)
    put(n, 32, '<HHIHH', flags, 0, len(recs), 0, (4 if flags & 4 else 8) * len(recs))
    keys = 56 + (4 if flags & 4 else 8) * len(recs)
    end = BS - 40 if flags & 1 else BS
    ko = vo = 0
    for i, (k, v) in enumerate(recs):
        vo += len(v)
        img[n * BS + keys + ko:n * BS + keys + ko + len(k)] = k
        img[n * BS + end - vo:n * BS + end - vo + len(v)] = v
        if flags & 4: put(n, 56 + 4 * i, '<HH', ko, vo)
        else: put(n, 56 + 8 * i, '<HHHH', ko, len(k), vo, len(v))
        ko += len(k)
put(1, 24, '<II', 0x4000000C, 0); put(1, 36, '<I', 1); put(1, 40 + 24, '<QQ', 1024, 6)
put(6, 24, '<I', 0x80000005); put(6, 64, '<IIQQ', 1, 0, 0, 0x100); put(6, 0x100, '<Q', 13)
put(13, 24, '<I', 0x40000007); put(13, 36, '<I', 1); put(13, 48, '<QIIQ', 0, 16, 2, 14)
img[14 * BS:14 * BS + 2] = b'\xff\x3f'
put(5, 24, '<I', 0x4000000B); put(5, 48, '<Q', 7)
node(7, 7, 0x40000002, 11, 7, [(struct.pack('<QQ', 1026, 1), struct.pack('<IIQ', 0, BS, 8))])
put(8, 24, '<I', 0x0D); img[8 * BS + 32:8 * BS + 36] = b'APSB'
put(8, 128, '<QQQQ', 9, 1027, 0, 0); img[8 * BS + 264] = 1; img[8 * BS + 704:8 * BS + 708] = b'Vol1'
put(9, 24, '<I', 0x4000000B); put(9, 48, '<Q', 10)
node(10, 10, 0x40000002, 11, 7, [(struct.pack('<QQ', 1027, 1), struct.pack('<IIQ', 0, BS, 11))])
drec = lambda parent, name, target: (struct.pack('<QI', (9 << 60) | parent, len(name) + 1) + name + b'\0',
                                     struct.pack('<QQH', target, 0, 8))
def inode(fid, name, size):
    v = struct.pack('<QQQQQQQIIIIIIHHQ', 2, fid, 10**18, 10**18, 10**18, 10**18, 0, 1, 0, 0, 0, 99, 99, 0x81A4, 0, 0)
    v += struct.pack('<HHBBHBBH', 2, 56, 4, 2, len(name) + 1, 8, 0x20, 40)
    v += (name + b'\0').ljust(16, b'\0') + struct.pack('<QQQQQ', size, BS, 0, 0, 0)
    return (struct.pack('<Q', (3 << 60) | fid), v)
ext = lambda fid, block: (struct.pack('<QQ', (8 << 60) | fid, 0), struct.pack('<QQQ', BS, block, 0))
node(11, 1027, 2, 14, 3, [drec(2, b'vivo.txt', 20), inode(20, b'vivo.txt', 100), ext(20, 15)])
node(12, 0x5000, 3, 14, 2, [drec(2, b'apagado.pdf', 30), inode(30, b'apagado.pdf', 3000), ext(30, 15)])
img[15 * BS:15 * BS + 8] = b'%PDF-1.4'
open(sys.argv[1], 'wb').write(b'\x01' + bytes(img))
PY
