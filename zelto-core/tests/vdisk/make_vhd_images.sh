#!/usr/bin/env bash
# Writes the VHD and VHDX test images with qemu-img into FOLDER, and beside
# them sums.txt: "name size sha256" of what `qemu-img convert -O raw` makes of
# each (the readers' independent oracle); then make_vhd_children.py adds the
# differencing children and children.txt.
#   make_vhd_images.sh FOLDER
set -euo pipefail
cd "$1"
# 16 MiB: 8 MiB of random bytes, then 8 MiB of zeros (unallocated blocks).
python3 - <<'PY'
import random
r = random.Random(45)
with open("src.raw", "wb") as f:
    f.write(r.randbytes(8 << 20))
    f.write(bytes(8 << 20))
PY
q() { qemu-img "$@" >/dev/null; }
q convert -f raw -O vpc src.raw dyn.vhd
q convert -f raw -O vpc -o subformat=fixed,force_size=on src.raw fixed.vhd
images="dyn.vhd fixed.vhd"
for bs in 1M 32M 256M; do
  for sub in fixed dynamic; do
    for zero in on off; do
      name="b$bs-$sub-z$zero.vhdx"
      q convert -f raw -O vhdx -o "block_size=$bs,subformat=$sub,block_state_zero=$zero" src.raw "$name"
      images="$images $name"
    done
  done
done
for img in $images; do
  # qemu-img probes a fixed VHD as raw: its format is named.
  fmt=vhdx
  case "$img" in *.vhd) fmt=vpc ;; esac
  qemu-img convert -f "$fmt" -O raw "$img" oracle.raw
  echo "$img $(stat -c %s oracle.raw) $(sha256sum oracle.raw | cut -c1-64)" >> sums.txt
  rm oracle.raw
done
# Differencing children (qemu-img makes none): children.txt holds their sums.
python3 "$(dirname "$0")/make_vhd_children.py" .
