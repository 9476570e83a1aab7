#!/usr/bin/env bash
# Builds the DMG benchmark's images: a raw disk of mixed data (random, zero
# and text-like mebibytes in turn) and its DMG in 1 MiB zlib chunks, written
# by the tests' generator; and, for the codec comparison, 4 MiB of text-like
# data compressed whole as one zlib stream, one ADC stream and one LZFSE
# stream (entropy-coded blocks) by the tests' independent encoders.
#   bench/make_dmg_images.sh FOLDER [MIB]
# Needs python3 (scripts/install-deps).
set -euo pipefail
dir=$1
mib=${2:-1024}
here="$(cd "$(dirname "$0")" && pwd)"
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
python3 "$here/../zelto-core/tests/vdisk/make_dmg.py" "$dir/disk.raw" "$dir/zlib.dmg" --kinds zlib
PYTHONPATH="$here/../zelto-core/tests/support" python3 - "$dir" <<'PY'
import sys, zlib, apple_codecs as a
d = sys.argv[1]
data = a.sample(9, 4 << 20)
open(f"{d}/codec.raw", "wb").write(data)
open(f"{d}/codec.zlib", "wb").write(zlib.compress(data, 6))
open(f"{d}/codec.adc", "wb").write(a.adc_encode(data))
open(f"{d}/codec.lzfse", "wb").write(a.lzfse_encode(data, [("fse", None)]))
PY
