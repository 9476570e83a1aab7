#!/usr/bin/env python3
"""Prints the parameter sets of an MP4/MOV's first video sample entry, walked
box by box from the top (moov/trak/mdia/minf/stbl/stsd/<entry>/avcC|hvcC):
one line per unit, "sps|pps|vps <hex>", after a line "h264" or "h265"."""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        head = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            head = 16
        elif size == 0:
            size = end - pos
        if size < head:
            return
        yield kind, pos + head, min(pos + size, end)
        pos += size


def find_entry(data, start, end):
    for kind, body, stop in boxes(data, start, end):
        if kind in CONTAINERS:
            found = find_entry(data, body, stop)
            if found:
                return found
        elif kind == b"stsd":
            # full box header (4) + entry count (4), then the sample entries
            for entry, ebody, estop in boxes(data, body + 8, stop):
                if entry in (b"avc1", b"avc3", b"hvc1", b"hev1"):
                    # a visual sample entry holds 78 bytes before its boxes
                    for sub, sbody, sstop in boxes(data, ebody + 78, estop):
                        if sub in (b"avcC", b"hvcC"):
                            return sub, data[sbody:sstop]
    return None


def units(blob, pos, count, out, name):
    for _ in range(count):
        (n,) = struct.unpack(">H", blob[pos:pos + 2])
        if name:
            out.append((name, blob[pos + 2:pos + 2 + n]))
        pos += 2 + n
    return pos


def main():
    data = open(sys.argv[1], "rb").read()
    found = find_entry(data, 0, len(data))
    if not found:
        sys.exit("no codec configuration")
    kind, blob = found
    out = []
    if kind == b"avcC":
        print("h264")
        pos = units(blob, 6, blob[5] & 0x1F, out, "sps")
        units(blob, pos + 1, blob[pos], out, "pps")
    else:
        print("h265")
        pos = 23
        for _ in range(blob[22]):
            t = blob[pos] & 0x3F
            (n,) = struct.unpack(">H", blob[pos + 1:pos + 3])
            name = {32: "vps", 33: "sps", 34: "pps"}.get(t)
            pos = units(blob, pos + 3, n, out, name)
    for name, unit in out:
        print(name, unit.hex())


main()
