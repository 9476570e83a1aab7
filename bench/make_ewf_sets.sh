#!/usr/bin/env bash
# Builds the EWF reader benchmark's sets: a raw image of mixed data (random,
# zero and text-like mebibytes in turn), its E01 set written by ewfacquire
# with deflate, and another without compression.
#   bench/make_ewf_sets.sh FOLDER [MIB]
# Needs python3 and ewfacquire (scripts/install-deps).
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
ewfacquire -u -q -c deflate:fast -S 640MiB -t "$dir/deflate" "$dir/disk.raw" >/dev/null
ewfacquire -u -q -c none -S 640MiB -t "$dir/none" "$dir/disk.raw" >/dev/null
