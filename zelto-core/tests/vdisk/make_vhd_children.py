#!/usr/bin/env python3
"""Writes differencing VHD and VHDX children, which qemu-img cannot make, over
the parents make_vhd_images.sh wrote into FOLDER (dyn.vhd and
b1M-dynamic-zoff.vhdx, both holding src.raw), and appends to children.txt
"name size sha256" of the disk each child shows: its own sectors where its
bitmaps say so, the parent's bytes elsewhere, zeros past the parent's end and
in zero or unmapped VHDX blocks. Kept apart from the readers on purpose: it
is written from the formats' published layouts, not from our code.

    make_vhd_children.py FOLDER
"""
import hashlib
import os
import random
import struct
import sys
import uuid

MiB = 1 << 20


def crc32c(data):
    table = crc32c.table
    if table is None:
        table = []
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
            table.append(c)
        crc32c.table = table
    crc = 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


crc32c.table = None


def guid(text):
    return uuid.UUID(text).bytes_le


def utf16le(s):
    return s.encode("utf-16-le")


def ones_sum(data):
    return (~sum(data)) & 0xFFFFFFFF


class Image:
    """A sparse file under construction: writes at offsets."""

    def __init__(self, path):
        self.f = open(path, "wb")

    def put(self, offset, data):
        self.f.seek(offset)
        self.f.write(data)

    def close(self, size=None):
        if size is not None:
            self.f.truncate(size)
        self.f.close()


# ---------------------------------------------------------------- VHD child

def vhd_footer(size, disk_type, data_offset, uid):
    f = bytearray(512)
    f[0:8] = b"conectix"
    struct.pack_into(">IIQI", f, 8, 2, 0x10000, data_offset, 0)
    f[28:32] = b"zlto"
    struct.pack_into(">I", f, 32, 0x10000)
    f[36:40] = b"Wi2k"
    struct.pack_into(">QQ", f, 40, size, size)
    # Geometry for the size, as the format's rule gives it (at most 65535 x 16 x 255).
    sectors = min(size // 512, 65535 * 16 * 255)
    spt, heads = 255, 16
    cyl = sectors // (spt * heads)
    struct.pack_into(">HBB", f, 56, min(cyl, 65535), heads, spt)
    struct.pack_into(">I", f, 60, disk_type)
    f[68:84] = uid
    struct.pack_into(">I", f, 64, ones_sum(f))
    return bytes(f)


def vhd_child(folder, parent_name, parent_bytes):
    """A differencing VHD as large as its parent, 2 MiB blocks."""
    size = len(parent_bytes)
    block = 2 * MiB
    blocks = (size + block - 1) // block
    rng = random.Random(451)
    path = os.path.join(folder, "child.vhd")
    img = Image(path)
    table_at = 1536
    table_bytes = (blocks * 4 + 511) // 512 * 512
    locators_at = table_at + table_bytes
    names = [(b"W2ku", "C:\\VMs\\discos\\" + parent_name), (b"W2ru", ".\\" + parent_name)]
    header = bytearray(1024)
    header[0:8] = b"cxsparse"
    struct.pack_into(">QQIII", header, 8, 0xFFFFFFFFFFFFFFFF, table_at, 0x10000, blocks, block)
    header[40:56] = uuid.UUID(int=0x1234).bytes
    header[64:64 + 2 * len(parent_name)] = parent_name.encode("utf-16-be")
    at = locators_at
    for i, (code, name) in enumerate(names):
        data = utf16le(name)
        struct.pack_into(">4sIIIQ", header, 576 + 24 * i, code, 512, len(data), 0, at)
        img.put(at, data)
        at += 512
    struct.pack_into(">I", header, 36, ones_sum(header))
    uid = uuid.UUID(int=0x45).bytes
    img.put(0, vhd_footer(size, 4, 512, uid))
    img.put(512, bytes(header))
    want = bytearray(parent_bytes)
    table = [0xFFFFFFFF] * blocks
    data_at = (at + 511) // 512 * 512
    # Block 0: runs of present sectors; block 1: all present; block 3: every
    # other sector; block 5: the last sector only; the others: the parent's.
    plans = {0: [(0, 3), (10, 11), (100, 400)], 1: [(0, block // 512)],
             3: [(s, s + 1) for s in range(0, block // 512, 2)], 5: [(block // 512 - 1, block // 512)]}
    for b, runs in sorted(plans.items()):
        if b >= blocks:
            continue
        bitmap = bytearray(512)
        for lo, hi in runs:
            for s in range(lo, hi):
                bitmap[s // 8] |= 0x80 >> (s % 8)
                data = rng.randbytes(512)
                img.put(data_at + 512 + s * 512, data)
                off = b * block + s * 512
                want[off:off + 512] = data[: max(0, min(512, size - off))]
        img.put(data_at, bytes(bitmap))
        table[b] = data_at // 512
        data_at += 512 + block
    img.put(table_at, b"".join(struct.pack(">I", e) for e in table).ljust(table_bytes, b"\xff"))
    img.put(data_at, vhd_footer(size, 4, 512, uid))
    img.close()
    return "child.vhd", bytes(want[:size])


# --------------------------------------------------------------- VHDX child

BAT = "2DC27766-F623-4200-9D64-115E9BFD4A08"
METADATA = "8B7CA206-4790-4B9A-B8FE-575F050F886E"
FILE_PARAMETERS = "CAA16737-FA36-4D43-B3B6-33F0AA44E76B"
DISK_SIZE = "2FA54224-CD1B-4876-B211-5DBED83BF4B8"
PAGE83 = "BECA12AB-B2E6-4523-93EF-C309E000C746"
LOGICAL_SECTOR = "8141BF1D-A96F-4709-BA47-F233A8FAAB5F"
PHYSICAL_SECTOR = "CDA348C7-445D-4471-9CC9-E9885251C556"
PARENT_LOCATOR = "A8D35F2D-B30B-454D-ABF7-D3D84834AB0C"
LOCATOR_TYPE = "B04AEFB7-D19E-4A81-B789-25B8E9445913"


def vhdx_header(seq):
    h = bytearray(4096)
    h[0:4] = b"head"
    struct.pack_into("<Q", h, 8, seq)
    h[16:32] = uuid.UUID(int=0xF1).bytes_le
    h[32:48] = uuid.UUID(int=0xD1).bytes_le
    # LogGuid 0: no log to replay.
    struct.pack_into("<HHIQ", h, 64, 0, 1, MiB, MiB)
    struct.pack_into("<I", h, 4, crc32c(h))
    return bytes(h)


def vhdx_child(folder, name, parent_name, parent_bytes, size, block, sector, plan, rng):
    """plan: {block: state or (7, [(first sector, end sector)...])}."""
    ratio = sector * (1 << 23) // block
    blocks = (size + block - 1) // block
    chunks = (blocks + ratio - 1) // ratio
    entries = chunks * (ratio + 1)
    bat_bytes = (entries * 8 + MiB - 1) // MiB * MiB
    path = os.path.join(folder, name)
    img = Image(path)
    ident = bytearray(64 * 1024)
    ident[0:8] = b"vhdxfile"
    ident[8:8 + 2 * len("zelto tests")] = utf16le("zelto tests")
    img.put(0, bytes(ident))
    img.put(64 * 1024, vhdx_header(1))
    img.put(128 * 1024, vhdx_header(2))
    regions = bytearray(64 * 1024)
    regions[0:4] = b"regi"
    struct.pack_into("<I", regions, 8, 2)
    regions[16:32] = guid(BAT)
    struct.pack_into("<QII", regions, 32, 3 * MiB, bat_bytes, 1)
    regions[48:64] = guid(METADATA)
    struct.pack_into("<QII", regions, 64, 2 * MiB, MiB, 1)
    struct.pack_into("<I", regions, 4, crc32c(regions))
    img.put(192 * 1024, bytes(regions))
    img.put(256 * 1024, bytes(regions))
    # Metadata: table, then items from 64 KiB on.
    linkage = "{" + str(uuid.UUID(int=0xD1)) + "}"
    pairs = [("parent_linkage", linkage), ("relative_path", ".\\" + parent_name),
             ("volume_path", "\\\\?\\Volume{00000000-0000-0000-0000-000000000045}\\VMs\\" + parent_name),
             ("absolute_win32_path", "C:\\VMs\\" + parent_name)]
    locator = bytearray(guid(LOCATOR_TYPE) + struct.pack("<HH", 0, len(pairs)))
    data = bytearray()
    base = 20 + 12 * len(pairs)
    for k, v in pairs:
        kb, vb = utf16le(k), utf16le(v)
        locator += struct.pack("<IIHH", base + len(data), base + len(data) + len(kb), len(kb), len(vb))
        data += kb + vb
    locator += data
    items = [(FILE_PARAMETERS, struct.pack("<II", block, 2), 4),
             (DISK_SIZE, struct.pack("<Q", size), 6),
             (PAGE83, uuid.UUID(int=0x83).bytes_le, 6),
             (LOGICAL_SECTOR, struct.pack("<I", sector), 6),
             (PHYSICAL_SECTOR, struct.pack("<I", 4096), 6),
             (PARENT_LOCATOR, bytes(locator), 4)]
    table = bytearray(64 * 1024)
    table[0:8] = b"metadata"
    struct.pack_into("<H", table, 10, len(items))
    at = 64 * 1024
    for i, (g, content, flags) in enumerate(items):
        struct.pack_into("<16sIIII", table, 32 + 32 * i, guid(g), at, len(content), flags, 0)
        img.put(2 * MiB + at, content)
        at += 4096
    img.put(2 * MiB, bytes(table))
    # Payload and bitmap blocks from 4 MiB on.
    want = bytearray(size)
    want[: min(size, len(parent_bytes))] = parent_bytes[:size]
    bat = [0] * entries
    next_mib = 4
    bitmaps = {}
    for b in range(blocks):
        state = plan.get(b, 0)
        runs = None
        if isinstance(state, tuple):
            state, runs = state
        lo_byte, hi_byte = b * block, min(size, (b + 1) * block)
        if state in (2, 3):
            want[lo_byte:hi_byte] = bytes(hi_byte - lo_byte)
            bat[b + b // ratio] = state
            continue
        if state == 0:
            continue
        at = next_mib * MiB
        next_mib += block // MiB
        bat[b + b // ratio] = (at & ~(MiB - 1)) | state
        if state == 6:
            content = rng.randbytes(block)
            img.put(at, content)
            want[lo_byte:hi_byte] = content[: hi_byte - lo_byte]
            continue
        chunk = b // ratio
        bits = bitmaps.setdefault(chunk, bytearray(MiB))
        for first, end in runs:
            for s in range(first, end):
                content = rng.randbytes(sector)
                img.put(at + s * sector, content)
                bit = (b % ratio) * (block // sector) + s
                bits[bit // 8] |= 1 << (bit % 8)
                off = lo_byte + s * sector
                want[off:off + sector] = content[: max(0, min(sector, size - off))]
    for chunk, bits in bitmaps.items():
        at = next_mib * MiB
        next_mib += 1
        img.put(at, bytes(bits))
        bat[ratio + chunk * (ratio + 1)] = at | 6
    img.put(3 * MiB, b"".join(struct.pack("<Q", e) for e in bat))
    img.close(max(next_mib * MiB, 4 * MiB))
    return name, bytes(want)


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "src.raw"), "rb") as f:
        src = f.read()
    out = []
    # The dynamic VHD's disk is the source rounded up by the geometry rule.
    with open(os.path.join(folder, "sums.txt")) as f:
        sizes = {line.split()[0]: int(line.split()[1]) for line in f if line.strip()}
    vhd_parent = src + bytes(sizes["dyn.vhd"] - len(src))
    out.append(vhd_child(folder, "dyn.vhd", vhd_parent))
    rng = random.Random(452)
    parent = "b1M-dynamic-zoff.vhdx"
    # 4096-byte sectors, 1 MiB blocks: every state, partly present blocks.
    plan = {0: (7, [(0, 1), (5, 9), (200, 256)]), 1: 6, 2: 2, 3: 3, 4: (7, []), 9: 3, 10: (7, [(255, 256)]),
            12: 6, 15: (7, [(1, 2)])}
    out.append(vhdx_child(folder, "child4k.vhdx", parent, src, 16 * MiB, MiB, 4096, plan, rng))
    # 512-byte sectors, 32 MiB blocks (chunk ratio 128), a disk larger than its
    # parent: clear bits past the parent's end read as zeros.
    plan = {0: (7, [(0, 3), (16383, 16385), (32760, 32768), (40000, 40001), (65535, 65536)])}
    out.append(vhdx_child(folder, "child128.vhdx", parent, src, 24 * MiB, 32 * MiB, 512, plan, rng))
    with open(os.path.join(folder, "children.txt"), "a") as f:
        for name, want in out:
            f.write("%s %d %s\n" % (name, len(want), hashlib.sha256(want).hexdigest()))


if __name__ == "__main__":
    main()
