#!/usr/bin/env bash
# Builds the VHD and VHDX benchmark's images from disk.raw, mixed data
# (random, zero and text-like mebibytes in turn): a dynamic VHD and a dynamic
# VHDX written by qemu-img (fully present blocks), and two images with partly
# present blocks, which qemu-img never writes, made here: holes.vhd, a
# dynamic VHD whose bitmaps hold runs of 24 present and 8 absent sectors, and
# holes.vhdx, a differencing VHDX (over base.raw, a hole of zeros) of 32 MiB
# blocks, all partly present with the same runs in their sector bitmaps.
#   bench/make_vhd_images.sh FOLDER [MIB]
# Needs python3 and qemu-img (scripts/install-deps).
set -euo pipefail
dir=$1
mib=${2:-1024}
mkdir -p "$dir"
python3 - "$dir" "$mib" <<'PY'
import base64, os, struct, sys, uuid
folder, mib = sys.argv[1], int(sys.argv[2])
MiB = 1 << 20
size = mib * MiB
with open(os.path.join(folder, "disk.raw"), "wb") as f:
    for i in range(mib):
        kind = i % 3
        if kind == 0:
            f.write(os.urandom(MiB))
        elif kind == 1:
            f.write(bytes(MiB))
        else:
            f.write(base64.b64encode(os.urandom(3 << 18)))

def ones(b):
    return (~sum(b)) & 0xFFFFFFFF

# holes.vhd: 2 MiB blocks, each bitmap byte pattern 0xFF 0xFF 0xFF 0x00.
block = 2 * MiB
blocks = size // block
foot = bytearray(512)
foot[0:8] = b"conectix"
struct.pack_into(">IIQ", foot, 8, 2, 0x10000, 512)
foot[28:32] = b"qem2"  # qemu-img then believes the current size, not the geometry
struct.pack_into(">QQ", foot, 40, size, size)
struct.pack_into(">I", foot, 60, 3)
struct.pack_into(">I", foot, 64, ones(foot))
head = bytearray(1024)
head[0:8] = b"cxsparse"
struct.pack_into(">QQIII", head, 8, 2**64 - 1, 1536, 0x10000, blocks, block)
struct.pack_into(">I", head, 36, ones(head))
table_bytes = (blocks * 4 + 511) // 512 * 512
first = 1536 + table_bytes
with open(os.path.join(folder, "holes.vhd"), "wb") as f:
    f.write(foot + head)
    f.write(b"".join(struct.pack(">I", (first + i * (512 + block)) // 512) for i in range(blocks)).ljust(table_bytes, b"\xff"))
    bitmap = b"\xff\xff\xff\x00" * 128
    for i in range(blocks):
        f.write(bitmap + os.urandom(block))
    f.write(foot)

# holes.vhdx: differencing, 512-byte sectors, 32 MiB blocks (chunk ratio 128).
def guid(t):
    return uuid.UUID(t).bytes_le
open(os.path.join(folder, "base.raw"), "wb").truncate(size)
block = 32 * MiB
blocks = size // block
ratio = 128
chunks = (blocks + ratio - 1) // ratio
entries = chunks * (ratio + 1)
bat_bytes = (entries * 8 + MiB - 1) // MiB * MiB
with open(os.path.join(folder, "holes.vhdx"), "wb") as f:
    f.write(b"vhdxfile")
    regions = bytearray(64 * 1024)
    regions[0:4] = b"regi"
    struct.pack_into("<I", regions, 8, 2)
    regions[16:32] = guid("2DC27766-F623-4200-9D64-115E9BFD4A08")
    struct.pack_into("<QII", regions, 32, 3 * MiB, bat_bytes, 1)
    regions[48:64] = guid("8B7CA206-4790-4B9A-B8FE-575F050F886E")
    struct.pack_into("<QII", regions, 64, 2 * MiB, MiB, 1)
    f.seek(0x30000)
    f.write(regions)
    key, value = "relative_path".encode("utf-16-le"), "base.raw".encode("utf-16-le")
    locator = guid("B04AEFB7-D19E-4A81-B789-25B8E9445913") + struct.pack("<HHIIHH", 0, 1, 32, 32 + len(key), len(key), len(value)) + key + value
    items = [("CAA16737-FA36-4D43-B3B6-33F0AA44E76B", struct.pack("<II", block, 2)),
             ("2FA54224-CD1B-4876-B211-5DBED83BF4B8", struct.pack("<Q", size)),
             ("8141BF1D-A96F-4709-BA47-F233A8FAAB5F", struct.pack("<I", 512)),
             ("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C", locator)]
    table = bytearray(64 * 1024)
    table[0:8] = b"metadata"
    struct.pack_into("<H", table, 10, len(items))
    for i, (g, content) in enumerate(items):
        struct.pack_into("<16sII", table, 32 + 32 * i, guid(g), 65536 + 4096 * i, len(content))
        f.seek(2 * MiB + 65536 + 4096 * i)
        f.write(content)
    f.seek(2 * MiB)
    f.write(table)
    bat = [0] * entries
    at = 3 * MiB + bat_bytes
    for b in range(blocks):
        bat[b + b // ratio] = at | 7
        f.seek(at)
        for _ in range(block // MiB):
            f.write(os.urandom(MiB))
        at += block
    for c in range(chunks):
        bat[ratio + c * (ratio + 1)] = at | 6
        f.seek(at)
        f.write(b"\xff\xff\xff\x00" * (MiB // 4))
        at += MiB
    f.seek(3 * MiB)
    f.write(b"".join(struct.pack("<Q", e) for e in bat))
PY
qemu-img convert -f raw -O vpc "$dir/disk.raw" "$dir/dyn.vhd"
qemu-img convert -f raw -O vhdx "$dir/disk.raw" "$dir/dyn.vhdx"
