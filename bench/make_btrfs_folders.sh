#!/usr/bin/env bash
# Builds a Btrfs volume for the Btrfs reader benchmark: SIZE of volume, 10
# folders of COUNT files each, written through a loop mount and then deleted,
# so their inodes live on only in older leaves of the metadata chunks. One
# file in four holds a 2000-byte PDF head, the rest 100 bytes (inline).
#   bench/make_btrfs_folders.sh IMAGE SIZE [COUNT]   (SIZE as truncate takes it: 2G)
# Needs root, mkfs.btrfs and loop devices.
set -euo pipefail
img=$1
size=$2
count=${3:-10000}

rm -f "$img"
truncate -s "$size" "$img"
mkfs.btrfs -q -f "$img" >/dev/null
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
python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(10):
    folder = os.path.join(root, "pasta%02d" % d)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
PY
sync
