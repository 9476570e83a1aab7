#!/usr/bin/env bash
# Builds two HFS+ volumes for the HFS+ reader benchmark with xorriso (an
# Apple partition map holding the HFS+ volume): 10 folders of COUNT files of
# 100 bytes, as written (OUT.live.iso, which fls lists) and with every
# catalog leaf node emptied (OUT.gone.iso: the record count of each leaf set
# to 0, so every record lies in free space as a deleted one would). Prints
# the HFS+ partition's first sector.
#   bench/make_hfs_folders.sh OUT [COUNT]
# Needs xorriso, python3 and mmls.
set -euo pipefail
out=$1
count=${2:-10000}
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
python3 - "$src" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for d in range(10):
    folder = os.path.join(root, "pasta%02d" % d)
    os.mkdir(folder)
    for i in range(count):
        with open(os.path.join(folder, "file%06d.txt" % i), "wb") as f:
            f.write(b"s" * 100)
PY
xorriso -as mkisofs -hfsplus -o "$out.live.iso" "$src" >/dev/null 2>&1
sector=$(mmls "$out.live.iso" | awk '/Apple_HFS/ {print $3 + 0; exit}')
cp "$out.live.iso" "$out.gone.iso"
python3 - "$out.gone.iso" "$sector" <<'PY'
import struct, sys
path, sector = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    vol = sector * 512
    f.seek(vol + 1024)
    h = f.read(512)
    bs = struct.unpack_from(">I", h, 40)[0]
    ext = [struct.unpack_from(">II", h, 272 + 16 + 8 * i) for i in range(8)]
    ext = [e for e in ext if e[1]]
    def at(off):  # catalog byte → volume byte
        for start, n in ext:
            if off < n * bs:
                return vol + start * bs + off
            off -= n * bs
        raise SystemExit("catalog offset outside its extents")
    f.seek(at(0))
    head = f.read(512)
    ns = struct.unpack_from(">H", head, 32)[0]
    node = struct.unpack_from(">I", head, 24)[0]
    seen = set()
    while node and node not in seen:
        seen.add(node)
        f.seek(at(node * ns))
        n = bytearray(f.read(ns))
        nxt = struct.unpack_from(">I", n, 0)[0]
        struct.pack_into(">H", n, 10, 0)
        struct.pack_into(">H", n, ns - 2, 14)
        f.seek(at(node * ns))
        f.write(n)
        node = nxt
PY
echo "$sector"
