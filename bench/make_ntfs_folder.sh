#!/usr/bin/env bash
# Builds the NTFS volume of the NTFS reader benchmark: COUNT files in one
# folder, written through ntfs-3g (FUSE) and then deleted, so that every one
# of them is a deleted record the reader lists. Three files in four hold 100
# bytes (resident in their records), the fourth 2000 bytes (one cluster).
#   bench/make_ntfs_folder.sh IMAGE [COUNT]
# Needs root, /dev/fuse, mkntfs and ntfs-3g (scripts/install-deps).
set -euo pipefail
img=$1
count=${2:-100000}

rm -f "$img"
truncate -s 1G "$img"
mkntfs -F -Q -q -s 512 -c 4096 "$img"

mnt=$(mktemp -d)
ntfs-3g -o no_detach "$img" "$mnt" &
pid=$!
cleanup() {
  umount "$mnt" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rmdir "$mnt"
}
trap cleanup EXIT
for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.05; done
mountpoint -q "$mnt"

mkdir "$mnt/folder"
python3 - "$mnt/folder" "$count" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
small, big = b"s" * 100, b"%PDF" + b"b" * 1996
for i in range(count):
    with open(os.path.join(folder, "file%06d.%s" % (i, "pdf" if i % 4 == 0 else "txt")), "wb") as f:
        f.write(big if i % 4 == 0 else small)
for name in os.listdir(folder):
    os.remove(os.path.join(folder, name))
PY
