#!/usr/bin/env bash
# Seeds the DMG fuzz corpus with inputs of the target's two shapes: the
# property list of a small image of the tests' generator, and its first
# block table followed by its data fork.
set -euo pipefail
out=$1
here="$(cd "$(dirname "$0")" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$here/../zelto-core/tests/vdisk/make_dmg.py" sample:65536 "$tmp/s.dmg" --kinds zlib,adc,lzfse,raw \
  --chunk-sectors 16 --tables 2
python3 - "$tmp/s.dmg" "$out" <<'PY'
import base64, re, struct, sys
img = open(sys.argv[1], "rb").read()
out = sys.argv[2]
xml_at, xml_len = struct.unpack(">QQ", img[-512 + 216:-512 + 232])
sectors = struct.unpack(">Q", img[-512 + 492:-512 + 500])[0]
xml = img[xml_at:xml_at + xml_len]
head = lambda shape, split: bytes([shape, (sectors >> 8) & 255, sectors & 255, split >> 8, split & 255])
open(f"{out}/seed-plist", "wb").write(head(0, 0) + xml)
table = base64.b64decode(re.search(rb"<data>(.*?)</data>", xml, re.S).group(1))
open(f"{out}/seed-table", "wb").write(head(1, len(table)) + table + img[:xml_at])
PY
