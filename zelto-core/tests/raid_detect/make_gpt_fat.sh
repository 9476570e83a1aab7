#!/bin/bash
# A GPT disk whose one partition is a FAT volume (sgdisk, mkfs.fat, mtools)
# with a few folders of texts and a folder of photos (cjpeg) larger than a
# 64 KiB chunk: what proves a geometry is a file checked whole across chunk
# boundaries, which texts are not (text read from the wrong chunk is often
# text too). By default 200 MiB of FAT32, its partition
# entry ending far past the first 24 MiB of any member of a three-disk array
# made from it; smaller and FAT16 for the tests that only need a volume.
# Usage: make_gpt_fat.sh OUT.img [MiB [FAT bits]]
set -euo pipefail
out=$1
mib=${2:-200}
bits=${3:-32}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -f "$out"
truncate -s $((mib + 2))M "$out"
sgdisk -o -n 1:2048:+${mib}M -t 1:0700 "$out" >/dev/null
truncate -s ${mib}M "$work/fat"
mkfs.fat -F "$bits" -n GRANDE "$work/fat" >/dev/null
export MTOOLS_SKIP_CHECK=1
for d in 1 2 3 4 5 6; do
  mmd -i "$work/fat" "::/pasta$d"
  for f in 1 2 3 4 5; do
    seq "$d" "$f" $((d * f * 3000)) >"$work/t.txt"
    mcopy -i "$work/fat" "$work/t.txt" "::/pasta$d/nota$f.txt"
  done
done
mmd -i "$work/fat" ::/fotos
for i in 1 2 3; do
  python3 - "$work/p.ppm" "$i" <<'EOF'
import random, sys
w, h = 320 + 40 * int(sys.argv[2]), 240
rnd = random.Random(int(sys.argv[2]))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (w, h))
    f.write(bytes(rnd.randrange(256) for _ in range(w * h * 3)))
EOF
  cjpeg -quality 90 "$work/p.ppm" >"$work/foto$i.jpg"
  mcopy -i "$work/fat" "$work/foto$i.jpg" "::/fotos/foto$i.jpg"
done
dd if="$work/fat" of="$out" bs=1M seek=1 conv=notrunc status=none
