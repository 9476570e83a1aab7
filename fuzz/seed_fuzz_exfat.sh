#!/usr/bin/env bash
# Seeds the exFAT fuzz corpus with a small volume in the target's frame
# (first byte 5: the sane boot sector, the bitmap and the up-case table that
# maps every character to itself): a deleted folder whose last set runs
# from its first cluster into a free cluster elsewhere, a free cluster of
# sets no folder leads to (among them a folder set naming another), a
# deleted fragmented file, and their data.
set -euo pipefail
out=$1
python3 - "$out/seed-volume" <<'PY'
import struct, sys
CS, HEAP, N = 512, 2048, 40
img = bytearray(HEAP + N * CS)
def at(c): return HEAP + (c - 2) * CS
def rot(h, b, bits): return (((h & 1) << (bits - 1)) + (h >> 1) + b) & ((1 << bits) - 1)
def set_bytes(name, first, length, is_dir=False):
    units = [ord(c) for c in name]
    names = (len(units) + 14) // 15
    b = bytearray(32 * (2 + names))
    b[0], b[1], b[4] = 0x05, 1 + names, 0x10 if is_dir else 0x20
    struct.pack_into('<I', b, 12, 0x58210000)
    b[32], b[33], b[35] = 0x40, 1, len(units)
    h = 0
    for u in units:
        h = rot(rot(h, u & 255, 16), u >> 8, 16)
    struct.pack_into('<HIQ', b, 36, h, 0, 0)
    struct.pack_into('<IQ', b, 52, first, length)
    for n in range(names):
        b[64 + 32 * n] = 0x41
        for k, u in enumerate(units[15 * n:15 * n + 15]):
            struct.pack_into('<H', b, 64 + 32 * n + 2 + 2 * k, u)
    s = 0
    for i, v in enumerate(b):
        if i not in (2, 3):
            s = rot(s, v | 0x80 if i % 32 == 0 else v, 16)
    struct.pack_into('<H', b, 2, s)
    return bytes(b)
def put(slots, data):
    for k, off in enumerate(slots):
        img[off:off + 32] = data[32 * k:32 * k + 32]
def put_run(c, slot, data):
    put([at(c) + 32 * (slot + k) for k in range(len(data) // 32)], data)
    return slot + len(data) // 32
# The root: slots 0 and 1 are the target's (bitmap, table).
i = put_run(2, 2, set_bytes("d", 10, 3 * CS, True))
i = put_run(2, i, set_bytes("frag.bin", 20, 3 * CS))
i = put_run(2, i, set_bytes("gone", 30, CS, True))
# The folder's first cluster: four sets, then one whose name lies in cluster 25.
i = put_run(10, 0, set_bytes("a1.bin", 21, 100))
i = put_run(10, i, set_bytes("a2.bin", 21, 100))
i = put_run(10, i, set_bytes("a long name 0003.bin", 21, 100))
i = put_run(10, i, set_bytes("a long name 0004.bin", 21, 100))
put([at(10) + 32 * 14, at(10) + 32 * 15, at(25)], set_bytes("bb.bin", 22, 100))
put_run(25, 1, set_bytes("c1.bin", 23, 100))
# A cluster no folder leads to, holding a folder set naming cluster 34.
i = put_run(33, 0, set_bytes("x.bin", 24, 100))
put_run(33, i, set_bytes("sub", 34, CS, True))
put_run(34, 0, set_bytes("y.bin", 24, 100))
# The fragmented file's pieces around a cluster in use (bit of cluster 21).
for c in (20, 21, 22, 23, 24):
    img[at(c):at(c) + CS] = bytes((c * 7 + k) & 255 for k in range(CS))
img[at(3) + (21 - 2) // 8] |= 1 << ((21 - 2) % 8)
with open(sys.argv[1], 'wb') as f:
    f.write(bytes([5]) + bytes(img))
PY
