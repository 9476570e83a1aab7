#!/usr/bin/env python3
"""Writes UDIF disk images (.dmg), which no Debian tool makes, for the DMG
reader's tests. Kept apart from the reader on purpose: it is written from
the format's published layout (data fork of chunks, XML property list whose
"blkx" array holds base64 "mish" block tables, 512-byte "koly" trailer), not
from our code; dmg2img reads what it writes back as the independent oracle.

    make_dmg.py SOURCE OUT.dmg [options]

SOURCE is the disk (a raw file) or "sample:BYTES" for generated contents.

    --kinds K,K,...     chunk kinds used in turn for chunks that are not all
                        zero: zlib, bzip2, adc, lzfse, raw (default zlib)
    --chunk-sectors N   sectors per chunk (default 2048, 1 MiB)
    --tables N          block tables, splitting the disk evenly (default 1)
    --gap S:N           leave sectors S..S+N-1 out of every table (they read
                        as zeros)
    --extra-sectors N   trailer sector count N beyond the last chunk
    --table-offsets     every second table counts its chunks' offsets from
                        its own data offset (dmg2img reads them from the
                        data fork's start, so it cannot read such images)
    --plain FILE        writes the disk the image holds (the source with the
                        gap zeroed and the extra sectors appended)

All-zero chunks alternate between the zero and the ignored types. Each table
starts with a comment entry and ends with an end entry; the property list
has Apple's shape, base64 broken over lines indented with tabs, and a
"plst" array after "blkx" whose data is not a block table.
"""
import argparse
import base64
import bz2
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import apple_codecs  # noqa: E402

SECTOR = 512
TYPES = {"zero": 0, "raw": 1, "ignored": 2, "adc": 0x80000004, "zlib": 0x80000005, "bzip2": 0x80000006,
         "lzfse": 0x80000007, "comment": 0x7FFFFFFE, "end": 0xFFFFFFFF}


def sample(n):
    """Text, noise and zero runs, sector-aligned zero stretches included."""
    r = random.Random(46)
    out = bytearray()
    while len(out) < n:
        k = r.random()
        if k < 0.45:
            out += b"".join(b"linha %06d da imagem de teste\n" % r.randrange(10 ** 6) for _ in range(r.randrange(1, 400)))
        elif k < 0.7:
            out += r.randbytes(r.randrange(1, 300000))
        else:
            out += bytes(r.randrange(1, 6) * 65536)
    return bytes(out[:n])


def compress(kind, data):
    if kind == "zlib":
        return zlib.compress(data, 6)
    if kind == "bzip2":
        return bz2.compress(data, 9)
    if kind == "adc":
        return apple_codecs.adc_encode(data)
    if kind == "lzfse":
        # Half LZVN, half entropy-coded, so both block kinds meet in one chunk.
        half = len(data) // 2
        return apple_codecs.lzfse_encode(data, [("lzvn", half), ("fse", None)])
    if kind == "raw":
        return data
    raise ValueError(kind)


def entry(kind, first, count, offset, length):
    return struct.pack(">IIQQQQ", TYPES[kind], 0, first, count, offset, length)


def mish(first_sector, sectors, data_offset, entries, buffers):
    head = struct.pack(">4sIQQQII", b"mish", 1, first_sector, sectors, data_offset, buffers, 0)
    head += b"\0" * 24  # reserved
    head += struct.pack(">II", 0, 0) + b"\0" * 128  # checksum: none
    head += struct.pack(">I", len(entries))
    return head + b"".join(entries)


def data_element(blob, indent):
    text = base64.b64encode(blob).decode()
    lines = [text[i:i + 52] for i in range(0, len(text), 52)] or [""]
    pad = "\t" * indent
    return pad + "<data>\n" + "".join(pad + line + "\n" for line in lines) + pad + "</data>\n"


def plist(tables):
    out = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
           '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
           '<plist version="1.0">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n'
           '\t\t<key>blkx</key>\n\t\t<array>\n')
    for i, (name, blob) in enumerate(tables):
        out += ("\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
                "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>%s</string>\n\t\t\t\t<key>Data</key>\n" % name)
        out += data_element(blob, 4)
        out += ("\t\t\t\t<key>ID</key>\n\t\t\t\t<string>%d</string>\n\t\t\t\t<key>Name</key>\n"
                "\t\t\t\t<string>%s</string>\n\t\t\t</dict>\n" % (i - 1, name))
    out += "\t\t</array>\n\t\t<key>plst</key>\n\t\t<array>\n\t\t\t<dict>\n"
    out += "\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n\t\t\t\t<key>Data</key>\n"
    out += data_element(b"\0" * 1536, 4)
    out += "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>0</string>\n\t\t\t\t<key>Name</key>\n\t\t\t\t<string></string>\n"
    out += "\t\t\t</dict>\n\t\t</array>\n\t</dict>\n</dict>\n</plist>\n"
    return out.encode()


def koly(data_fork_length, xml_offset, xml_length, sectors, data_crc):
    t = bytearray(512)
    struct.pack_into(">4sIII", t, 0, b"koly", 4, 512, 1)
    struct.pack_into(">QQQQQ", t, 16, 0, 0, data_fork_length, 0, 0)
    struct.pack_into(">II", t, 56, 1, 1)
    t[64:80] = random.Random(7).randbytes(16)
    struct.pack_into(">III", t, 80, 2, 32, data_crc)
    struct.pack_into(">QQ", t, 216, xml_offset, xml_length)
    struct.pack_into(">II", t, 352, 2, 32)
    struct.pack_into(">IQ", t, 488, 1, sectors)
    return bytes(t)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source")
    ap.add_argument("out")
    ap.add_argument("--kinds", default="zlib")
    ap.add_argument("--chunk-sectors", type=int, default=2048)
    ap.add_argument("--tables", type=int, default=1)
    ap.add_argument("--gap", default=None)
    ap.add_argument("--extra-sectors", type=int, default=0)
    ap.add_argument("--plain", default=None)
    ap.add_argument("--table-offsets", action="store_true")
    a = ap.parse_args()

    if a.source.startswith("sample:"):
        disk = sample(int(a.source[7:]))
        src = None
        disk_bytes = len(disk)
    else:
        src = open(a.source, "rb")
        disk_bytes = os.fstat(src.fileno()).st_size
    assert disk_bytes % SECTOR == 0
    sectors = disk_bytes // SECTOR
    gap = None
    if a.gap:
        s, n = (int(x) for x in a.gap.split(":"))
        gap = (s, s + n)

    def read(first, count):
        if src is None:
            return disk[first * SECTOR:(first + count) * SECTOR]
        src.seek(first * SECTOR)
        return src.read(count * SECTOR)

    kinds = a.kinds.split(",")
    out = open(a.out, "wb")
    plain = open(a.plain, "wb") if a.plain else None
    data_crc = 0
    fork = 0
    tables = []
    turn = 0
    zero_turn = 0
    per_table = -(-sectors // a.tables)
    for t in range(a.tables):
        first = t * per_table
        count = min(per_table, sectors - first)
        base = fork if a.table_offsets and t % 2 else 0
        entries = [entry("comment", 0, 0, fork - base, 0)]
        at = first
        while at < first + count:
            n = min(a.chunk_sectors, first + count - at)
            if gap and gap[0] <= at < gap[1]:
                n = min(n, gap[1] - at)
                if plain:
                    plain.write(bytes(n * SECTOR))
                at += n
                continue
            if gap and at < gap[0] < at + n:
                n = gap[0] - at
            data = read(at, n)
            if plain:
                plain.write(data)
            if data.count(0) == len(data):
                kind = ("zero", "ignored")[zero_turn % 2]
                zero_turn += 1
                stored = b""
            else:
                kind = kinds[turn % len(kinds)]
                turn += 1
                stored = compress(kind, data)
            entries.append(entry(kind, at - first, n, fork - base, len(stored)))
            out.write(stored)
            data_crc = zlib.crc32(stored, data_crc)
            fork += len(stored)
            at += n
        entries.append(entry("end", count, 0, fork - base, 0))
        name = "disk image (Apple_HFS : %d)" % (t + 1)
        tables.append((name, mish(first, count, base, entries, a.chunk_sectors)))
    if plain:
        plain.write(bytes(a.extra_sectors * SECTOR))
    xml = plist(tables)
    out.write(xml)
    out.write(koly(fork, fork, len(xml), sectors + a.extra_sectors, data_crc))
    out.close()


if __name__ == "__main__":
    main()
