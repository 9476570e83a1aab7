#!/bin/bash
# Members for the RAID discovery benchmark: the RAID tests' GPT disk (NTFS
# and FAT32) striped as RAID 5, 64 KiB, left-symmetric over 3, 4 and 5
# disks, and as RAID 0 over 4. Usage: make_raid_members.sh OUTDIR
set -euo pipefail
out=$1
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
bash "$src/zelto-core/tests/raid/make_image.sh" "$out/disk.img"
for n in 3 4 5; do
  python3 "$src/zelto-core/tests/raid/striper.py" "$out/disk.img" "$out/r5x$n" r5 "$n" 65536 left-symmetric
done
python3 "$src/zelto-core/tests/raid/striper.py" "$out/disk.img" "$out/r0x4" r0 4 65536
