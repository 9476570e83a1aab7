#!/bin/bash
# The member for the storage-assembly benchmark: 256 MiB of random bytes as
# the one member of an md RAID 1 (format 1.2), written by the md tests'
# generator. Usage: make_assemble_member.sh OUTDIR
set -euo pipefail
out=$1
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
head -c $((256 << 20)) /dev/urandom >"$out/data"
python3 "$src/zelto-core/tests/raid/md_superblock.py" "$out/data" "$out/member.tmp" --version 1.2 --level 1 \
  --raid-disks 1 --role 0 --events 1 --uuid 0123456789abcdef0123456789abcdef --name bench:espelho
rm -f "$out/data"
mv "$out/member.tmp" "$out/member"
