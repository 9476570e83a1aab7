#!/usr/bin/env bash
# Builds an ext4 volume for the ext reader benchmark: SIZE of volume, 10
# folders of COUNT files each, written through a loop mount and then deleted
# (the kernel clears their inodes, so the reader works through the inode
# tables and the journal). One file in four holds a 2000-byte PDF head, the
# rest 100 bytes; the volume has inline_data, as tiny files are kept in
# their inodes (which keep their bytes once freed, so they are listed too).
#   bench/make_ext_folders.sh IMAGE SIZE [COUNT]     (SIZE as truncate takes it: 2G)
# Needs root, mke2fs and loop devices.
set -euo pipefail
img=$1
size=$2
count=${3:-10000}

rm -f "$img"
truncate -s "$size" "$img"
# One inode per 8 KiB: the 1 GiB volume still holds the 100,000 files, and
# the inode tables grow with the volume.
mke2fs -q -t ext4 -O inline_data -i 8192 -F "$img"
mnt=$(mktemp -d)
mount -o loop "$img" "$mnt"
cleanup() {
  umount "$mnt" 2>/dev/null || true
  rmdir "$mnt"
}
trap cleanup EXIT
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
PY
sync
# Past the journal's commit interval, so that the inodes reach the journal
# before they are deleted.
sleep 6
python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(10):
    folder = os.path.join(root, "pasta%02d" % d)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
PY
sync
