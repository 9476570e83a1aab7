#!/usr/bin/env bash
# Builds the virtual-disk benchmark's images from one raw image of mixed data
# (random, zero and text-like mebibytes in turn): QCOW2 plain and compressed,
# VMDK monolithic sparse and stream-optimized, all written by qemu-img.
#   bench/make_vdisk_images.sh FOLDER [MIB]
# Needs python3 and qemu-img (scripts/install-deps).
set -euo pipefail
dir=$1
mib=${2:-1024}
mkdir -p "$dir"
python3 - "$dir/disk.raw" "$mib" <<'PY'
import base64, os, sys
path, mib = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    for i in range(mib):
        kind = i % 3
        if kind == 0:
            f.write(os.urandom(1 << 20))
        elif kind == 1:
            f.write(bytes(1 << 20))
        else:
            f.write(base64.b64encode(os.urandom(3 << 18)))
PY
qemu-img convert -f raw -O qcow2 "$dir/disk.raw" "$dir/plain.qcow2"
qemu-img convert -f raw -O qcow2 -c "$dir/disk.raw" "$dir/zlib.qcow2"
qemu-img convert -f raw -O vmdk "$dir/disk.raw" "$dir/sparse.vmdk"
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$dir/disk.raw" "$dir/stream.vmdk"
