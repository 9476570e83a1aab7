#!/usr/bin/env bash
# Writes the virtual-disk test images with qemu-img and qemu-io into FOLDER,
# and beside them sums.txt: "name sha256" of what `qemu-img convert -O raw`
# makes of each, the readers' independent oracle.
#   make_images.sh FOLDER
set -euo pipefail
cd "$1"
# 16 MiB: 8 MiB of random bytes (incompressible), 8 MiB of text (compressible).
python3 - <<'PY'
import random
r = random.Random(44)
text = b"".join(b"linha %08d do disco de teste, texto que se comprime bem\n" % i for i in range(200000))
with open("src.raw", "wb") as f:
    f.write(r.randbytes(8 << 20))
    f.write(text[: 8 << 20])
PY
q() { qemu-img "$@" >/dev/null; }
io() { qemu-io -f "$1" -c "$2" "$3" >/dev/null; }
q convert -f raw -O qcow2 src.raw v3.qcow2
q convert -f raw -O qcow2 -o compat=0.10 src.raw v2.qcow2
q convert -f raw -O qcow2 -c src.raw zlib.qcow2
q convert -f raw -O qcow2 -c -o compression_type=zstd src.raw zstd.qcow2
# A three-level chain: each level writes its own bytes over part of its parent's.
q convert -f raw -O qcow2 src.raw base.qcow2
q create -f qcow2 -b base.qcow2 -F qcow2 mid.qcow2
io qcow2 "write -P 0xaa 1M 192k" mid.qcow2
io qcow2 "write -P 0x11 9M 64k" mid.qcow2
q create -f qcow2 -b mid.qcow2 -F qcow2 top.qcow2
io qcow2 "write -P 0xbb 1088k 64k" top.qcow2
io qcow2 "write -z 12M 128k" top.qcow2
# A raw backing file.
q create -f qcow2 -b src.raw -F raw rawback.qcow2
io qcow2 "write -P 0xcc 5M 64k" rawback.qcow2
# VMDK: monolithic sparse, stream-optimized, flat, split sparse, and a child.
q convert -f raw -O vmdk src.raw sparse.vmdk
q convert -f raw -O vmdk -o subformat=streamOptimized src.raw stream.vmdk
q convert -f raw -O vmdk -o subformat=monolithicFlat src.raw flat.vmdk
q convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse src.raw split.vmdk
q convert -f raw -O vmdk src.raw vbase.vmdk
q create -f vmdk -b vbase.vmdk -F vmdk vchild.vmdk
io vmdk "write -P 0xdd 2M 96k" vchild.vmdk
for img in v3.qcow2 v2.qcow2 zlib.qcow2 zstd.qcow2 top.qcow2 mid.qcow2 rawback.qcow2 \
           sparse.vmdk stream.vmdk flat.vmdk split.vmdk vchild.vmdk; do
  qemu-img convert -O raw "$img" oracle.raw
  echo "$img $(sha256sum oracle.raw | cut -c1-64)" >> sums.txt
  rm oracle.raw
done
