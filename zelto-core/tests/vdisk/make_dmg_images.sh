#!/usr/bin/env bash
# Writes the DMG test images with make_dmg.py into FOLDER, each beside the
# disk it holds (NAME.raw), and sums.txt: "NAME sha256" of what dmg2img makes
# of the images it can read (no LZFSE, no per-table data offsets). dmg2img
# writes the chunks one after another, so for gap.dmg its output is the disk
# without the gap and without the sectors past the last chunk.
#   make_dmg_images.sh FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$1"
gen() { python3 "$here/make_dmg.py" "$@"; }
# 2 MiB of text, noise and zero runs in 64 KiB chunks of every kind, two tables.
gen sample:2097152 mixed.dmg --kinds zlib,bzip2,adc,raw --chunk-sectors 128 --tables 2 --plain mixed.raw
gen sample:2097152 gap.dmg --kinds zlib,adc,bzip2,raw --chunk-sectors 128 --tables 2 --gap 1000:300 \
  --extra-sectors 500 --plain gap.raw
gen sample:2097152 offsets.dmg --kinds adc,zlib --chunk-sectors 200 --tables 3 --table-offsets --plain offsets.raw
gen sample:1048576 lzfse.dmg --kinds lzfse,zlib --chunk-sectors 256 --tables 2 --plain lzfse.raw
for img in mixed gap; do
  dmg2img -s "$img.dmg" oracle.out >/dev/null
  echo "$img.dmg $(sha256sum oracle.out | cut -c1-64)" >> sums.txt
  rm oracle.out
done
