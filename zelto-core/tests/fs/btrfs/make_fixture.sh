#!/bin/sh
# A Btrfs volume whose files were written through the kernel and then
# deleted, so that only older copies of the file-tree leaves remember them.
# Usage: make_fixture.sh OUTDIR COMPRESS SRCDIR
#   OUTDIR gets vol.img and old-root.txt (the root tree's address before the
#   deletion, for `btrfs restore -t`); COMPRESS is a mount option value (lzo,
#   zlib, zstd); SRCDIR holds the files to write (copied with their holes).
# The files under SRCDIR/gone are deleted again; those under SRCDIR/keep stay.
# Needs root (loop mount).
set -eu
out=$1; comp=$2; src=$3
img=$out/vol.img
mnt=$out/mnt
mkdir -p "$mnt"
truncate -s 128M "$img"
mkfs.btrfs -q -f "$img" >/dev/null
mount -o loop,compress="$comp" "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
cp -r --sparse=always "$src"/gone/. "$mnt"/
cp -r "$src"/keep/. "$mnt"/
# A preallocated region past the written head of one file, when there is one.
if [ -f "$mnt/a/b/prealoc.bin" ]; then fallocate -o 16384 -l 262144 "$mnt/a/b/prealoc.bin"; fi
sync
umount "$mnt"
btrfs inspect-internal dump-super "$img" | awk '$1 == "root" { print $2 }' > "$out/old-root.txt"
mount -o loop,compress="$comp" "$img" "$mnt"
(cd "$src/gone" && find . -type f) | while read -r f; do rm "$mnt/$f"; done
sync
umount "$mnt"
trap - EXIT
rmdir "$mnt"
