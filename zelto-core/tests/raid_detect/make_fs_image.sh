#!/bin/bash
# A volume made by a file system's own tool, holding a small tree of folders
# and text files where the tool can put one in without mounting: what the
# discovery tests stripe into array members.
#   xfs     64 MiB in four allocation groups, with the tree (mkfs.xfs -p;
#           a size below the tool's supported least, allowed by its
#           test-suite variables)
#   btrfs   the tool's least size, with the tree (mkfs.btrfs --rootdir)
#   hfsplus HFS+ with the tree (xorriso; cut out of its Apple partition map)
#   apfs    a 128 MiB container (mkapfs)
# Usage: make_fs_image.sh KIND OUT
set -euo pipefail
kind=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Folder d, file f holds what `seq d f d*f*200` prints; written by one
# process, since a tool started per file costs more than the volume itself
# on a busy machine.
python3 - "$work/tree" <<'EOF'
import os, sys
for d in range(1, 13):
    folder = os.path.join(sys.argv[1], "pasta%d" % d)
    os.makedirs(folder)
    for f in range(1, 31):
        with open(os.path.join(folder, "nota%d.txt" % f), "w") as out:
            out.writelines("%d\n" % v for v in range(d, d * f * 200 + 1, f))
EOF
rm -f "$out"
case "$kind" in
  xfs)
    # The tree through a prototype file (mkfs.xfs -p): one folder per line
    # group, each file taken from the tree.
    {
      printf '/dev/null\n0 0\nd--755 0 0\n'
      for d in "$work"/tree/*; do
        printf '%s d--755 0 0\n' "${d##*/}"
        for f in "$d"/*; do printf '%s ---644 0 0 %s\n' "${f##*/}" "$f"; done
        printf '$\n'
      done
      printf '$\n'
    } >"$work/proto"
    truncate -s 64M "$out"
    TEST_DIR=/tmp TEST_DEV=/dev/null QA_CHECK_FS=1 mkfs.xfs -q -f -d agcount=4 -p "$work/proto" "$out"
    ;;
  btrfs)
    truncate -s 64M "$out"
    mkfs.btrfs -q -f --rootdir "$work/tree" "$out"
    ;;
  hfsplus)
    # xorriso writes HFS+ inside an Apple partition map: the volume alone
    # is cut out of it where mmls finds it.
    xorriso -as mkisofs -quiet -hfsplus -o "$work/hybrid.iso" "$work/tree"
    read -r start len < <(mmls "$work/hybrid.iso" | awk '/Apple_HFS/ {print $3 + 0, $5 + 0}')
    dd if="$work/hybrid.iso" of="$out" bs=512 skip="$start" count="$len" status=none
    ;;
  apfs)
    truncate -s 128M "$out"
    mkapfs -L Zelto "$out"
    ;;
  *)
    echo "unknown kind $kind" >&2
    exit 1
    ;;
esac
