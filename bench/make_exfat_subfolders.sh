#!/usr/bin/env bash
# Builds an exFAT volume for the exFAT reader benchmark: SIZE of volume with
# 4 KiB clusters, 10 folders of 10 sub-folders of COUNT files each, written
# through exfat-fuse on a loop device a file to each sub-folder of a folder
# in turn (so that their directories grow into clusters apart, as folders
# filled side by side do), then two sub-folders of each folder removed with
# `rm -rf`: 20 deleted folders whose directories lie in clusters apart. One
# file in four holds a 2000-byte PDF head, the rest 100 bytes.
#   bench/make_exfat_subfolders.sh IMAGE SIZE [COUNT]  (SIZE as truncate takes it: 2G)
# Needs root, mkfs.exfat, exfat-fuse, FUSE and loop devices.
set -euo pipefail
img=$1
size=$2
count=${3:-1000}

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
import os, shutil, sys
root, count = sys.argv[1], int(sys.argv[2])
small, big = b"s" * 100, b"%PDF" + b"b" * 1996
for d in range(10):
    subs = [os.path.join(root, "pasta%02d" % d, "sub%02d" % s) for s in range(10)]
    for s in subs:
        os.makedirs(s)
    for i in range(count):
        for s in subs:
            with open(os.path.join(s, "file%06d.%s" % (i, "pdf" if i % 4 == 0 else "txt")), "wb") as f:
                f.write(big if i % 4 == 0 else small)
for d in range(10):
    for s in (3, 7):
        shutil.rmtree(os.path.join(root, "pasta%02d" % d, "sub%02d" % s))
PY
# A block-device FUSE mount is written out before umount returns.
umount "$mnt"
