#!/usr/bin/env bash
# Seeds the whole-scan fuzz corpus with disks that reach the search for lost
# volumes along carving: first byte 8 (deep, followed by zeros up to 3 MiB),
# then a blank first sector and a small FAT volume made by mkfs.fat with a
# file copied in and deleted by mtools; the same paused once (first byte
# 0x18) and not padded (first byte 0).
set -euo pipefail
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
mkfs.fat -C -n PERDIDA "$tmp/vol" 640 >/dev/null
head -c 3000 /dev/zero | tr '\0' 'Z' > "$tmp/nota.txt"
mcopy -i "$tmp/vol" "$tmp/nota.txt" ::NOTA.TXT
mdel -i "$tmp/vol" ::NOTA.TXT
for flags in '\x08' '\x18' '\x00'; do
  name=$(printf 'seed-lost-%02x' "$(printf "$flags" | od -An -tu1 | tr -d ' ')")
  { printf "$flags"; head -c 512 /dev/zero; cat "$tmp/vol"; } > "$out/$name"
done
