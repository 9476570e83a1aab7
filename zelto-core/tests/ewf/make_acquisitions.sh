#!/bin/sh
# Two acquisitions by ewfacquire of two 3 MiB disks of different bytes, in
# 1 MiB segment files with their MD5 and SHA-1 stored: make_acquisitions.sh
# <output folder>. Gives whole/img.E01..E04 (of a.raw), other/img.E01..E04
# (of b.raw) and swapped/img.E01..E04: the first set with its third file
# taken from the other acquisition (same size, same layout).
set -eu
out=$1
mkdir -p "$out/whole" "$out/other" "$out/swapped"
python3 -c "
import random, sys
for name, seed in (('a.raw', 80), ('b.raw', 81)):
    random.seed(seed)
    open(sys.argv[1] + '/' + name, 'wb').write(random.randbytes(3 << 20))
" "$out"
ewfacquire -u -q -c none -d sha1 -S 1MiB -t "$out/whole/img" "$out/a.raw" >/dev/null 2>&1
ewfacquire -u -q -c none -d sha1 -S 1MiB -t "$out/other/img" "$out/b.raw" >/dev/null 2>&1
for n in 1 2 4; do cp "$out/whole/img.E0$n" "$out/swapped/"; done
cp "$out/other/img.E03" "$out/swapped/img.E03"
