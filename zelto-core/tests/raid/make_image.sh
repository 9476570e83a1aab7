#!/bin/bash
# A small GPT disk holding an NTFS and a FAT32 partition, with a few files:
# what the RAID tests stripe into members and read back (and what discovery
# must find the geometry of). Usage: make_image.sh OUT.img
set -euo pipefail
out=$1
rm -f "$out"
truncate -s 48M "$out"
sgdisk -o -n 1:2048:+8M -t 1:0700 -n 2:0:0 -t 2:0700 "$out" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each file system is made in its own file, then copied into its partition.
truncate -s 8M "$work/ntfs"
mkntfs -Q -F -s 512 -c 4096 -p 2048 -H 255 -S 63 -L raidntfs "$work/ntfs" >/dev/null 2>&1
end=$(sgdisk -i 2 "$out" | awk '/^Last sector/ {print $3}')
fat_sectors=$((end - 18432 + 1))
truncate -s $((fat_sectors * 512)) "$work/fat"
mkfs.fat -F 32 -s 1 -n RAIDFAT "$work/fat" >/dev/null 2>&1
head -c 300000 /dev/urandom >"$work/a.bin"
seq 1 20000 >"$work/b.txt"
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat" "$work/a.bin" "$work/b.txt" ::/
dd if="$work/ntfs" of="$out" bs=512 seek=2048 conv=notrunc status=none
dd if="$work/fat" of="$out" bs=512 seek=18432 conv=notrunc status=none
