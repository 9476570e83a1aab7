#!/usr/bin/env bash
# Seeds the XFS reader's fuzz corpus with the target's own small volume
# carrying what deleted files leave: freed inodes whose extent records hold a
# hole, an unwritten (preallocated) extent, or blocks another freed inode
# also claims; and a log record holding a living file's logged copy with a
# hole, then a copy made while it was being deleted.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
BS, AG = 512, 64

def ext(off, fsb, count, unwritten=False):
    w0 = (int(unwritten) << 63) | (off << 9) | (fsb >> 43)
    w1 = ((fsb & ((1 << 43) - 1)) << 21) | count
    return struct.pack(">QQ", w0, w1)

def trees():
    # Blocks 3 to 7 of AG 0 as the target lays them: the free-space leaf
    # (blocks 48 to 63 free) and the inode leaf (one chunk at inode 16, all
    # free but the root).
    b = bytearray(5 * BS)
    struct.pack_into(">H", b, 6, 1); struct.pack_into(">I", b, 12, 0xFFFFFFFF)
    struct.pack_into(">II", b, 56, 48, 16)
    struct.pack_into(">H", b, BS + 6, 1); struct.pack_into(">I", b, BS + 12, 0xFFFFFFFF)
    struct.pack_into(">I", b, BS + 56, 16); struct.pack_into(">Q", b, BS + 64, 0xFFFFFFFFFFFFFFFE)
    return b

def inode(mode=0, links=0, fmt=2, mtime=0, recs=()):
    b = bytearray(256)
    struct.pack_into(">HHBB", b, 0, 0x494E, mode, 3, fmt)
    struct.pack_into(">I", b, 16, links)
    struct.pack_into(">II", b, 40, mtime, 0)
    for i, r in enumerate(recs):
        b[176 + 16 * i:192 + 16 * i] = r
    return b

def volume_seed(inodes, name):
    body = trees() + bytearray(b"".join(inodes))
    body += bytes(48 * BS - 3 * BS - len(body))
    body += bytes((i * 37 + 11) & 255 for i in range(16 * BS))  # blocks 48 to 63
    with open(f"{out}/{name}", "wb") as f:
        f.write(b"\x00" + body)

root = inode(0x41ED, 2, 1)
volume_seed([root, inode(mtime=5, recs=[ext(0, 48, 2), ext(5, 52, 2)])], "hole")
volume_seed([root, inode(mtime=5, recs=[ext(0, 56, 1), ext(1, 57, 3, True)])], "unwritten")
volume_seed([root, inode(mtime=10, recs=[ext(0, 48, 4)]), inode(mtime=20, recs=[ext(0, 50, 4)])], "overlap")

# One log record's data: two transactions logging inode 20, the living file
# (a hole between its extents) and then a copy made while it was deleted.
def op(tid, flags, region=b""):
    return struct.pack(">IIBBH", tid, len(region), 0x69, flags, 0) + region

def logged(tid, size, recs):
    fmt = struct.pack("<HHIHHIQ", 0x123B, 3, 0x5, 0, 16 * len(recs), 0, 20) + bytes(32)
    core = bytearray(176)
    struct.pack_into("<HHBB", core, 0, 0x494E, 0x81A4, 3, 2)
    struct.pack_into("<I", core, 16, 1)
    struct.pack_into("<Q", core, 56, size)
    struct.pack_into("<I", core, 76, len(recs))
    return (op(tid, 0x01) + op(tid, 0, b"TRAN" + bytes(12)) + op(tid, 0, fmt) + op(tid, 0, bytes(core)) +
            op(tid, 0, b"".join(recs)) + op(tid, 0x02))

data = logged(1, 3 * BS + 100, [ext(0, 48, 2), ext(3, 60, 1)]) + logged(2, 0, [ext(0, 48, 2)])
with open(f"{out}/log-record", "wb") as f:
    f.write(bytes([12, 0]) + data)
PY
