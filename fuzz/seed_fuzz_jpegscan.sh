#!/usr/bin/env bash
# Seeds the JPEG scanner's fuzz corpus with small pictures cjpeg makes in the
# codings the carving meets: baseline, with restart markers, progressive,
# arithmetic-coded. Each follows a 00 byte, which makes the target take the
# bytes as they are.
set -euo pipefail
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/p.ppm" <<'PY'
import sys
w, h = 48, 32
px = bytes(((x * 5 + y * 3) & 255) ^ ((x * y) & 31) for y in range(h) for x in range(w) for _ in range(3))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
i=0
for opts in "" "-restart 1" "-progressive" "-progressive -restart 1" "-arithmetic"; do
  cjpeg $opts -outfile "$tmp/s.jpg" "$tmp/p.ppm"
  { printf '\0'; cat "$tmp/s.jpg"; } > "$out/seed-$i"
  i=$((i + 1))
done
