#!/usr/bin/env bash
# Builds an exFAT volume for the exFAT reader benchmark: SIZE of volume with
# 4 KiB clusters, 10 folders of COUNT files each, written through exfat-fuse
# on a loop device and then deleted but for the last file of each folder
# (exfat-fuse cuts a folder back to the clusters up to its last live entry,
# and sets in clusters cut off are no longer in any folder's chain). One
# file in four holds a 2000-byte PDF head, the rest 100 bytes.
#   bench/make_exfat_folders.sh IMAGE SIZE [COUNT]     (SIZE as truncate takes it: 2G)
# Needs root, mkfs.exfat, exfat-fuse, FUSE and loop devices.
set -euo pipefail
img=$1
size=$2
count=${3:-10000}

rm -f "$img"
truncate -s "$size" "$img"
mkfs.exfat -c 4K "$img" >/dev/null
loop=$(losetup -f --show "$img")
mnt=$(mktemp -d)
cleanup() {
  umount "$mnt" 2>/dev/null || true
  losetup -d "$loop" 2>/dev/null || true
  rmdir "$mnt"
}
trap cleanup EXIT
mount.exfat-fuse "$loop" "$mnt"
python3 - "$mnt" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
small, big = b"s" * 100, b"%PDF" + b"b" * 1996
for d in range(10):
    folder = os.path.join(root, "pasta%02d" % d)
    os.mkdir(folder)
    for i in range(count):
        with open(os.path.join(folder, "file%06d.%s" % (i, "pdf" if i % 4 == 0 else "txt")), "wb") as f:
            f.write(big if i % 4 == 0 else small)
for d in range(10):
    folder = os.path.join(root, "pasta%02d" % d)
    last = "file%06d.%s" % (count - 1, "pdf" if (count - 1) % 4 == 0 else "txt")
    for name in os.listdir(folder):
        if name != last:
            os.remove(os.path.join(folder, name))
PY
# A block-device FUSE mount is written out before umount returns.
umount "$mnt"
