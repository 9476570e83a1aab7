#!/bin/sh
# A 1 GiB found file read through `zelto serve` in the page's 8 MiB ranges
# (one curl, one kept-alive connection), against `curl file://` of the same
# bytes, in the same run, both from the page cache.
#   bench/serve_vs_curl.sh [build/release] [work folder]
set -eu
build=$(realpath "${1:-build/release}")
work=${2:-$(mktemp -d)}
mkdir -p "$work/home"
img="$work/big-fat32.img"
big="$work/big.bin"
if [ ! -f "$img" ]; then
  head -c 1073741824 /dev/urandom >"$big"
  truncate -s 1200M "$img"
  echo 'start=2048, type=c' | sfdisk -q "$img"
  mkfs.fat -F 32 --offset 2048 "$img" $((1200 * 1024 - 1024)) >/dev/null
  mcopy -i "$img@@1M" "$big" ::/big.bin
  mdel -i "$img@@1M" ::/big.bin
fi
cat "$img" "$big" >/dev/null

HOME="$work/home" "$build/zelto-cli/zelto" serve >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
trap 'kill $serve 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q token= "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
line=$(head -1 "$work/serve.out")
base=${line%%/\?token=*}
token=${line##*token=}
rpc() { curl -s -H "X-Zelto-Token: $token" -H 'Content-Type: application/json' -d "$2" "$base/rpc/$1"; }
rpc scan_start "{\"path\":\"$img\",\"options\":{\"mode\":\"quick\"}}" >/dev/null
while rpc status '{"job":"j1"}' | grep -q '"running"'; do sleep 0.2; done
id=$(rpc results '{"job":"j1","query":{"limit":10}}' | python3 -c '
import json, sys
items = json.load(sys.stdin)["items"]
print(max(items, key=lambda r: r["size"])["id"])')

size=1073741824
step=8388608
args=""
at=0
while [ $at -lt $size ]; do
  args="$args -r $at-$((at + step - 1)) -o /dev/null $base/file/j1/$id?t=$token -:"
  at=$((at + step))
done
args=${args% -:}
# shellcheck disable=SC2086
served=$( { /usr/bin/time -f %e curl -s $args; } 2>&1 )
plain=$( { /usr/bin/time -f %e curl -s -o /dev/null "file://$big"; } 2>&1 )
python3 - "$served" "$plain" <<'PY'
import sys
served, plain = float(sys.argv[1]), float(sys.argv[2])
gib = 1.0
print(f"zelto serve, 8 MiB ranges: {gib / served:.2f} GiB/s ({served:.2f} s)")
print(f"curl file://:              {gib / plain:.2f} GiB/s ({plain:.2f} s)")
print(f"ratio: {plain / served:.2f}x (aim 0.5x)")
PY
