#!/usr/bin/env python3
"""Writes a Linux md member: array data wrapped with a superblock of format
0.90, 1.0, 1.1 or 1.2, laid out and checksummed as the md driver and mdadm
expect (test helper; mdadm --examine confirms what it writes).

    md_superblock.py DATA OUT --version 1.2 --level 5 --layout 2 --chunk 65536
        --raid-disks 3 --role 0 --events 10 --uuid HEX32 [--name NAME]
        [--dev-number N] [--max-dev N] [--data-offset BYTES]
"""
import argparse
import struct

MAGIC = 0xA92B4EFC


def fold(total):
    return ((total & 0xFFFFFFFF) + (total >> 32)) & 0xFFFFFFFF


def sb1(a, data_len, data_offset, super_offset):
    sb = bytearray(4096)
    uuid = bytes.fromhex(a.uuid)
    struct.pack_into("<IIII", sb, 0, MAGIC, 1, 0, 0)
    sb[16:32] = uuid
    name = a.name.encode()[:32]
    sb[32:32 + len(name)] = name
    struct.pack_into("<QiIQ", sb, 64, 1700000000, a.level, a.layout, data_len // 512)
    struct.pack_into("<II", sb, 88, a.chunk // 512, a.raid_disks)
    struct.pack_into("<QQQQ", sb, 128, data_offset // 512, data_len // 512, super_offset // 512, 0)
    dev_number = a.role if a.dev_number is None else a.dev_number
    struct.pack_into("<I", sb, 160, dev_number)
    sb[168:184] = bytes((i * 7 + a.role) & 0xFF for i in range(16))
    struct.pack_into("<QQQ", sb, 192, 1700000100, a.events, 0xFFFFFFFFFFFFFFFF)
    max_dev = a.max_dev
    struct.pack_into("<I", sb, 220, max_dev)
    for d in range(min(max_dev, (4096 - 256) // 2)):
        struct.pack_into("<H", sb, 256 + 2 * d, 0xFFFF)
    if dev_number < max_dev and 256 + 2 * dev_number + 2 <= 4096:
        struct.pack_into("<H", sb, 256 + 2 * dev_number, a.role)
    size = 256 + max_dev * 2
    total = 0
    for off in range(0, size - 3, 4):
        total += struct.unpack_from("<I", sb, off)[0]
    if size % 4 == 2:
        total += struct.unpack_from("<H", sb, size - 2)[0]
    struct.pack_into("<I", sb, 216, fold(total))
    return sb


def sb090(a, data_len):
    words = [0] * 1024
    uuid = bytes.fromhex(a.uuid)
    u = struct.unpack("<4I", uuid)
    words[0:4] = [MAGIC, 0, 90, 0]
    words[5] = u[0]
    words[6] = 1700000000
    words[7] = a.level & 0xFFFFFFFF
    words[8] = data_len // 1024
    words[9] = a.raid_disks
    words[10] = a.raid_disks
    words[13:16] = list(u[1:4])
    words[32] = 1700000100
    words[34] = words[35] = a.raid_disks
    words[39] = a.events & 0xFFFFFFFF
    words[40] = a.events >> 32
    words[64] = a.layout
    words[65] = a.chunk
    for d in range(a.raid_disks):
        base = 128 + 32 * d
        words[base:base + 5] = [d, 9, d, d, 6]  # active, in sync
    words[992:997] = [a.role, 9, a.role, a.role, 6]
    words[38] = fold(sum(words))
    return struct.pack("<1024I", *words)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("out")
    ap.add_argument("--version", required=True)
    ap.add_argument("--level", type=int, required=True)
    ap.add_argument("--layout", type=int, default=0)
    ap.add_argument("--chunk", type=int, default=65536)
    ap.add_argument("--raid-disks", type=int, required=True)
    ap.add_argument("--role", type=int, required=True)
    ap.add_argument("--events", type=int, default=1)
    ap.add_argument("--uuid", required=True)
    ap.add_argument("--name", default="")
    ap.add_argument("--dev-number", type=int)
    ap.add_argument("--max-dev", type=int, default=384)
    ap.add_argument("--data-offset", type=int, default=1 << 20)
    a = ap.parse_args()
    with open(a.data, "rb") as f:
        data = f.read()
    n = len(data)
    # The member: its size, and what lies where (later pieces over earlier
    # ones); the rest is zeros.
    if a.version == "0.90":
        total = (n + 65536 - 1) // 65536 * 65536 + 65536
        pieces = [(0, data), (total - 65536, sb090(a, n))]
    elif a.version == "1.0":
        total = (n + 4095) // 4096 * 4096 + 8192
        pieces = [(0, data), (total - 8192, sb1(a, n, 0, total - 8192))]
    else:
        at = 0 if a.version == "1.1" else 4096
        total = a.data_offset + n
        pieces = [(a.data_offset, data), (at, sb1(a, n, a.data_offset, at))]
    write_sparse(a.out, total, pieces)


def write_sparse(path, total, pieces):
    """Writes a file of `total` bytes holding each (offset, bytes) piece, with
    the whole MiBs of zeros in them left as holes: the same bytes read back,
    without writing out the mostly empty members of large arrays."""
    step = 1 << 20
    zeros = bytes(step)
    with open(path, "wb") as f:
        for offset, piece in pieces:
            for at in range(0, len(piece), step):
                chunk = piece[at:at + step]
                if chunk != zeros:
                    f.seek(offset + at)
                    f.write(chunk)
        f.truncate(total)


if __name__ == "__main__":
    main()
