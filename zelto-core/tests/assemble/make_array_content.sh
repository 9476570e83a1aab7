#!/bin/bash
# The content of a small RAID array, made by the file systems' own tools: an
# 8 MiB bare ext4 volume (mkfs.ext4 -d, one photo and one text deleted with
# debugfs) or a 40 MiB MBR disk (sfdisk) with a FAT32 partition (mkfs.fat,
# mtools, one photo and one text deleted with mdel; mtools and sleuthkit take
# FAT32 only from about 65,525 clusters on, hence the size); or the same
# volumes the other way round: ext4-mbr puts the ext4 volume in an MBR
# partition at 1 MiB, fat32-bare leaves the FAT32 volume at offset 0.
# The photos (cjpeg) are larger than a 64 KiB chunk, so that each crosses
# chunk and member boundaries once striped; a fourth is written straight into
# free space, where only carving finds it.
# Usage: make_array_content.sh ext4|fat32|ext4-mbr|fat32-bare OUT.img
set -euo pipefail
kind=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/fotos" "$work/tree/textos"
# Noisy pictures compress badly: each JPEG comes out at 80 to 200 KiB.
for i in 1 2 3 4; do
  python3 - "$work/p$i.ppm" "$i" <<'EOF'
import random, sys
w, h = 320 + 40 * int(sys.argv[2]), 240
rnd = random.Random(int(sys.argv[2]))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (w, h))
    f.write(bytes(rnd.randrange(256) for _ in range(w * h * 3)))
EOF
  cjpeg -quality 90 "$work/p$i.ppm" >"$work/foto$i.jpg"
done
cp "$work"/foto[123].jpg "$work/tree/fotos/"
for i in 1 2 3 4; do seq "$i" 7 $((i * 9000)) >"$work/tree/textos/nota$i.txt"; done
rm -f "$out"
case "$kind" in
  ext4)
    mkfs.ext4 -q -F -b 4096 -d "$work/tree" "$out" 8M
    debugfs -w -R "rm /fotos/foto2.jpg" "$out" >/dev/null 2>&1
    debugfs -w -R "rm /textos/nota3.txt" "$out" >/dev/null 2>&1
    dd if="$work/foto4.jpg" of="$out" bs=1M seek=6 conv=notrunc status=none
    ;;
  fat32)
    truncate -s 40M "$out"
    echo 'start=2048, type=c' | sfdisk -q "$out" >/dev/null
    truncate -s 39M "$work/fat"
    mkfs.fat -F 32 -s 1 -n ARRAY "$work/fat" >/dev/null
    dd if="$work/fat" of="$out" bs=1M seek=1 conv=notrunc status=none
    export MTOOLS_SKIP_CHECK=1
    mmd -i "$out@@1M" ::/fotos ::/textos
    mcopy -i "$out@@1M" "$work"/tree/fotos/* ::/fotos/
    mcopy -i "$out@@1M" "$work"/tree/textos/* ::/textos/
    mdel -i "$out@@1M" ::/fotos/foto2.jpg ::/textos/nota3.txt
    dd if="$work/foto4.jpg" of="$out" bs=1M seek=30 conv=notrunc status=none
    ;;
  ext4-mbr)
    truncate -s 10M "$out"
    echo 'start=2048, size=16384, type=83' | sfdisk -q "$out" >/dev/null
    mkfs.ext4 -q -F -b 4096 -d "$work/tree" "$work/ext4" 8M
    debugfs -w -R "rm /fotos/foto2.jpg" "$work/ext4" >/dev/null 2>&1
    debugfs -w -R "rm /textos/nota3.txt" "$work/ext4" >/dev/null 2>&1
    dd if="$work/foto4.jpg" of="$work/ext4" bs=1M seek=6 conv=notrunc status=none
    dd if="$work/ext4" of="$out" bs=1M seek=1 conv=notrunc status=none
    ;;
  fat32-bare)
    truncate -s 39M "$out"
    mkfs.fat -F 32 -s 1 -n ARRAY "$out" >/dev/null
    export MTOOLS_SKIP_CHECK=1
    mmd -i "$out" ::/fotos ::/textos
    mcopy -i "$out" "$work"/tree/fotos/* ::/fotos/
    mcopy -i "$out" "$work"/tree/textos/* ::/textos/
    mdel -i "$out" ::/fotos/foto2.jpg ::/textos/nota3.txt
    dd if="$work/foto4.jpg" of="$out" bs=1M seek=30 conv=notrunc status=none
    ;;
  *)
    echo "unknown kind $kind" >&2
    exit 1
    ;;
esac
