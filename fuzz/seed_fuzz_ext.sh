#!/usr/bin/env bash
# Seeds the ext reader's fuzz corpus with an inode table of 256-byte records
# (first byte 4: see fuzz_ext.cpp) holding an inline root folder that names a
# live tiny file and keeps a deleted one's name in its slack, and the
# deleted file itself, its bytes split over the block area and the
# "system.data" attribute. Random mutations seldom build an attribute area
# with its magic; from here they reach its entries and values.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def inode(mode, size, links, dtime, block, value):
    r = bytearray(256)
    struct.pack_into("<HHIIIII", r, 0, mode, 0, size, 0, 0, 0, dtime)
    struct.pack_into("<H", r, 26, links)
    struct.pack_into("<I", r, 32, 0x10000000)
    r[40:40 + len(block)] = block
    struct.pack_into("<H", r, 128, 32)
    struct.pack_into("<I", r, 160, 0xEA020000)
    if value is not None:
        # One entry: name length 4, index 7 ("system.data"), value at 216.
        struct.pack_into("<BBHIII", r, 164, 4, 7, 216 - 164, 0, len(value), 0)
        r[180:184] = b"data"
        r[216:216 + len(value)] = value
    return bytes(r)
def dirent(ino, rec_len, name):
    return struct.pack("<IHBB", ino, rec_len, len(name), 1) + name
root = struct.pack("<I", 2) + (dirent(13, 56, b"a.txt") + b"\0\0\0\0")[:16] + dirent(12, 40, b"gone.txt")
root = root.ljust(60, b"\0")
table = bytearray(256 * 32)
table[256 * 1:256 * 2] = inode(0x41ED, 60, 2, 0, root, b"")
table[256 * 11:256 * 12] = inode(0x81A4, 100, 0, 1700000000, bytes(range(60)), bytes(range(100, 140)))
table[256 * 12:256 * 13] = inode(0x81A4, 5, 1, 0, b"hello", b"")
with open(f"{out}/seed-inline", "wb") as f:
    f.write(bytes([4]) + bytes(table))
PY
