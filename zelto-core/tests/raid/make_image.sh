#!/bin/bash
# A small GPT disk holding an NTFS and a FAT32 partition, with files:
# what the RAID tests stripe into members and read back (and what discovery
# must find the geometry of). Usage: make_image.sh OUT.img
set -euo pipefail
out=$1
rm -f "$out"
truncate -s 60M "$out"
sgdisk -o -n 1:2048:+20M -t 1:0700 -n 2:0:0 -t 2:0700 "$out" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each file system is made in its own file, then copied into its partition.
truncate -s 20M "$work/ntfs"
mkntfs -Q -F -s 512 -c 4096 -p 2048 -H 255 -S 63 -L raidntfs "$work/ntfs" >/dev/null 2>&1
# Enough files that the MFT holds over 6000 records, spread over six
# megabytes: a wrong array geometry cannot read them all back in place.
mkdir "$work/mnt"
ntfs-3g -o no_detach "$work/ntfs" "$work/mnt" &
ntfs_pid=$!
for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
mountpoint -q "$work/mnt"
for d in $(seq 0 79); do
  mkdir "$work/mnt/d$d"
  for f in $(seq 0 79); do echo "file $d $f" >"$work/mnt/d$d/f$f.txt"; done
done
umount "$work/mnt"
wait "$ntfs_pid"
end=$(sgdisk -i 2 "$out" | awk '/^Last sector/ {print $3}')
fat_start=$((2048 + 20 * 2048))
fat_sectors=$((end - fat_start + 1))
truncate -s $((fat_sectors * 512)) "$work/fat"
mkfs.fat -F 32 -s 1 -n RAIDFAT "$work/fat" >/dev/null 2>&1
head -c 300000 /dev/urandom >"$work/a.bin"
seq 1 20000 >"$work/b.txt"
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat" "$work/a.bin" "$work/b.txt" ::/
dd if="$work/ntfs" of="$out" bs=512 seek=2048 conv=notrunc status=none
dd if="$work/fat" of="$out" bs=512 seek=$fat_start conv=notrunc status=none
