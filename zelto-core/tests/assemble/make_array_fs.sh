#!/bin/bash
# The content of a RAID array with no metadata, twelve files (eight photos
# from cjpeg, most larger than a 128 KiB chunk, and four texts) put in by the
# file system's own tools or driver, then one photo and one text deleted:
#   ext4-gpt  a 64 MiB GPT disk (sgdisk) with one ext4 partition at 1 MiB
#             (mkfs.ext4 -d; deleted with debugfs)
#   ntfs      a bare 128 MiB NTFS volume (mkntfs; written and deleted through
#             ntfs-3g, FUSE)
#   xfs       a bare 256 MiB XFS volume (mkfs.xfs, a size below the tool's
#             supported least, allowed by its test-suite variables; written
#             and deleted by the kernel through a loop mount)
# The mounts need root.
# Usage: make_array_fs.sh ext4-gpt|ntfs|xfs OUT.img
set -euo pipefail
kind=$1
out=$2
work=$(mktemp -d)
ntfs_pid=""
trap 'umount "$work/mnt" 2>/dev/null || true; [ -z "$ntfs_pid" ] || wait "$ntfs_pid" || true; rm -rf "$work"' EXIT
mkdir -p "$work/tree" "$work/mnt"
# Noisy pictures compress badly: from 90 KiB to about 600 KiB each.
for i in 1 2 3 4 5 6 7 8; do
  python3 - "$work/p$i.ppm" "$i" <<'EOF'
import random, sys
i = int(sys.argv[2])
w, h = 280 + 60 * i, 220 + 40 * i
rnd = random.Random(i)
with open(sys.argv[1], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (w, h))
    f.write(rnd.randbytes(w * h * 3))
EOF
  cjpeg -quality 85 "$work/p$i.ppm" >"$work/tree/foto$i.jpg"
done
for i in 1 2 3 4; do seq "$i" 7 $((i * 40000)) >"$work/tree/nota$i.txt"; done
rm -f "$out"
case "$kind" in
  ext4-gpt)
    truncate -s 64M "$out"
    sgdisk -n 1:2048:0 -t 1:8300 "$out" >/dev/null
    end=$(sgdisk -i 1 "$out" | awk '/^Last sector/ {print $3}')
    mkfs.ext4 -q -F -b 4096 -d "$work/tree" "$work/fs" $(((end - 2048 + 1) / 8))
    debugfs -w -R "rm /foto2.jpg" "$work/fs" >/dev/null 2>&1
    debugfs -w -R "rm /nota3.txt" "$work/fs" >/dev/null 2>&1
    dd if="$work/fs" of="$out" bs=1M seek=1 conv=notrunc status=none
    ;;
  ntfs)
    truncate -s 128M "$out"
    mkntfs -q -Q -F -s 512 -c 4096 "$out" >/dev/null 2>&1
    # In the foreground, so that its end (after the unmount) says that
    # everything is written.
    ntfs-3g -o no_detach "$out" "$work/mnt" >/dev/null 2>&1 &
    ntfs_pid=$!
    for _ in $(seq 300); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
    mountpoint -q "$work/mnt"
    cp "$work"/tree/* "$work/mnt/"
    sync
    rm "$work/mnt/foto2.jpg" "$work/mnt/nota3.txt"
    umount "$work/mnt"
    wait "$ntfs_pid"
    ntfs_pid=""
    ;;
  xfs)
    truncate -s 256M "$out"
    TEST_DIR=/tmp TEST_DEV=/dev/null QA_CHECK_FS=1 mkfs.xfs -q -f "$out"
    mount -o loop "$out" "$work/mnt"
    cp "$work"/tree/* "$work/mnt/"
    sync
    rm "$work/mnt/foto2.jpg" "$work/mnt/nota3.txt"
    umount "$work/mnt"
    ;;
  *)
    echo "unknown kind $kind" >&2
    exit 1
    ;;
esac
