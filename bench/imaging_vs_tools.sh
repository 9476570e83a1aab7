#!/usr/bin/env bash
# Imaging and hashing against the field's tools on the same page-cached image
# in the same run: md5sum (one MD5 stream, the floor of a one-pass hash),
# `zelto hash`, `zelto image` as E01 (default level), raw and AFF4,
# ewfacquire (deflate:fast, the E01 peer) and dc3dd (raw copy with the three
# digests). The image is 2 GiB: a third random, a third text, a third zeros,
# by mebibytes in turn. The commands run in turn, round after round, each
# round starting one further along the list, so that a busy machine weighs on
# them alike; the table gives each one's median, fastest and slowest wall
# time, its median CPU time (user + system), the median ratio to md5sum's time
# of the same round, and the load average met.
#
#   bench/imaging_vs_tools.sh [release build folder, default build/release] [rounds, default 5]
#
# TOOLS (space-separated names of the list below) runs fewer commands; a name
# with "-before" added (e01-before, hash-before…) runs the zelto program named
# by ZELTO_BEFORE instead, to set a change beside the program it replaces. The
# image is cached in the build folder (ZELTO_IMAGING_BENCH_DIR names another
# folder for it and the outputs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
rounds=${2:-5}
zelto=$build/zelto-cli/zelto
[ -x "$zelto" ] || { echo "no $zelto: run 'make release' first" >&2; exit 1; }
work=${ZELTO_IMAGING_BENCH_DIR:-$build/bench-fixtures/imaging-2g}
tools=${TOOLS:-md5sum hash e01 raw aff4 ewfacquire dc3dd}
for t in $tools; do
  case $t in
    ewfacquire) command -v ewfacquire >/dev/null || { echo "missing ewfacquire: run scripts/install-deps" >&2; exit 1; } ;;
    dc3dd) command -v dc3dd >/dev/null || { echo "missing dc3dd: run scripts/install-deps" >&2; exit 1; } ;;
  esac
done
mkdir -p "$work"
cd "$work"
if [ ! -e disk.raw ]; then
  echo "making the 2 GiB image (once)..."
  python3 - disk.raw.tmp 2048 <<'PY'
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
  mv disk.raw.tmp disk.raw
fi
cat disk.raw >/dev/null  # into the page cache
export ZELTO_CONFIG_DIR=$work/config  # the audit trail of these runs stays here

run() {
  rm -rf out && mkdir out
  local zelto=$zelto t=$1
  if [[ $t == *-before ]]; then zelto=$ZELTO_BEFORE; t=${t%-before}; fi
  case $t in
    md5sum) md5sum disk.raw ;;
    hash) "$zelto" hash disk.raw ;;
    e01) "$zelto" image disk.raw out/img --format e01 ;;
    raw) "$zelto" image disk.raw out/img.raw ;;
    aff4) "$zelto" image disk.raw out/img --format aff4 ;;
    ewfacquire) ewfacquire -u -q -f encase6 -c deflate:fast -S 1500MiB -t out/img disk.raw ;;
    dc3dd) dc3dd if=disk.raw of=out/img.raw hash=md5 hash=sha1 hash=sha256 ;;
  esac >/dev/null 2>&1
}

read -r -a list <<<"$tools"
n=${#list[@]}
: >times.txt
for r in $(seq 1 "$rounds"); do
  for k in $(seq 0 $((n - 1))); do
    t=${list[$(((k + r) % n))]}
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -f "%e %U %S" -o one.txt env zelto="$zelto" bash -c "$(declare -f run); run $t" || { echo "$t failed" >&2; exit 1; }
    echo "$r $t $load $(cat one.txt)" >>times.txt
  done
done
rm -rf out one.txt

python3 - times.txt "$tools" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
tools = sys.argv[2].split()
md5 = {r[0]: float(r[3]) for r in rows if r[1] == "md5sum"}
print(f"{'command':<11} {'median s':>9} {'fastest':>8} {'slowest':>8} {'CPU s':>7} {'x md5sum':>9} {'load':>6}")
for t in tools:
    mine = [r for r in rows if r[1] == t]
    wall = [float(r[3]) for r in mine]
    cpu = [float(r[4]) + float(r[5]) for r in mine]
    ratio = [float(r[3]) / md5[r[0]] for r in mine if r[0] in md5]
    load = [float(r[2]) for r in mine]
    rt = f"{statistics.median(ratio):9.2f}" if ratio else f"{'-':>9}"
    print(f"{t:<11} {statistics.median(wall):9.2f} {min(wall):8.2f} {max(wall):8.2f} {statistics.median(cpu):7.2f} {rt} {statistics.median(load):6.1f}")
PY
