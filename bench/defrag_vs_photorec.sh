#!/usr/bin/env bash
# Fragmented JPEGs against PhotoRec in the same run. 60 photos (1024x768
# ffmpeg frames with noise, cjpeg, about 200 KB each) are laid out 4 KiB-aligned
# in random data, in two layouts:
#   A: 40 split into 2, 3 or 4 pieces, each piece interleaved with pieces of
#      three other photos, plus 20 whole;
#   B: 40 split in two with 1 to 16 random blocks between, plus 20 whole.
# Our deep scan (bench_carve --image) and PhotoRec (paranoid_bf: its
# brute-force search for fragmented JPEGs; PHOTOREC_MODE=paranoid for the
# plain mode) run on each image; the photos each recovers byte-exact are
# counted by SHA-256. Prints times, counts and the ratio.
#
#   bench/defrag_vs_photorec.sh [release build folder] [layouts, default "A B"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
layouts=${2:-A B}
mode=${PHOTOREC_MODE:-paranoid_bf}
bin=$build/bench/bench_carve
work=$build/bench-fixtures/defrag-v2
[ -x "$bin" ] || { echo "no $bin: run 'make release' first" >&2; exit 1; }
for tool in cjpeg ffmpeg photorec python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps" >&2; exit 1; }
done
mkdir -p "$work/photos"
cd "$work"

if [ ! -e photos/done ]; then
  echo "making the 60 photos (once)..."
  # Every random source seeded (ffmpeg's noise and cellauto pick a new seed
  # each run otherwise), so that the photos, and the figures measured on
  # them, are the same on every machine and every run.
  pats=(testsrc2 mandelbrot smptehdbars rgbtestsrc testsrc "cellauto=seed=SEED:")
  for i in $(seq 0 59); do
    src=${pats[$((i % 6))]}
    case $src in *=*) src=${src/SEED/$((1000 + i))} ;; *) src="$src=" ;; esac
    ffmpeg -nostdin -loglevel error -y -f lavfi \
      -i "${src}size=1024x768:rate=10,noise=alls=$((12 + i % 9)):allf=t:all_seed=$((2000 + i))" \
      -ss "$(python3 -c "print($i * 0.7)")" -frames:v 1 -c:v ppm photos/p$i.ppm
    cjpeg -quality $((85 + i % 10)) -outfile photos/f$i.jpg photos/p$i.ppm
    rm photos/p$i.ppm
  done
  touch photos/done
fi

make_layout() {  # $1: A or B
  python3 - "$1" photos "layout$1.raw" "layout$1.tsv" <<'PY'
import hashlib, os, random, sys
kind, folder, out, manifest = sys.argv[1:]
C = 4096
rnd = random.Random(1 if kind == "A" else 2)
photos = [open(os.path.join(folder, "f%d.jpg" % i), "rb").read() for i in range(60)]
def clusters(b):
    pad = -len(b) % C
    return [b[i:i + C] + (rnd.randbytes(pad) if i + C > len(b) else b"") for i in range(0, len(b), C)]
def split(b, k):
    cl = clusters(b)
    n = len(cl)
    cuts = sorted(rnd.sample(range(1, n), k - 1))
    return [cl[a:z] for a, z in zip([0] + cuts, cuts + [n])]
def noise(n):
    return [rnd.randbytes(C) for _ in range(n)]
disk = noise(16)
if kind == "A":
    groups = [list(range(g, g + 4)) for g in range(0, 40, 4)]
    for g in groups:
        pieces = {p: split(photos[p], 2 + p % 3) for p in g}
        for k in range(4):
            for p in g:
                if k < len(pieces[p]):
                    disk += pieces[p][k]
            if rnd.random() < 0.5:
                disk += noise(rnd.randint(1, 3))
        disk += clusters(photos[40 + g[0] // 2])
        disk += clusters(photos[41 + g[0] // 2])
        disk += noise(rnd.randint(1, 4))
else:
    for p in range(40):
        a, b = split(photos[p], 2)
        disk += a + noise(rnd.randint(1, 16)) + b + noise(rnd.randint(0, 3))
        if p % 2:
            disk += clusters(photos[40 + p // 2])
disk += noise(16)
open(out, "wb").write(b"".join(disk))
with open(manifest, "w") as m:
    for i, b in enumerate(photos):
        m.write("%d\t%s\t%s\n" % (i, "split" if i < 40 else "whole", hashlib.sha256(b).hexdigest()))
PY
}

count() {  # $1 manifest, $2 "split" or "whole", $3 file of found hashes
  python3 - "$@" <<'PY'
import sys
want = [l.split("\t") for l in open(sys.argv[1]).read().split("\n") if l]
got = set(open(sys.argv[3]).read().split())
print(sum(1 for _, kind, sha in want if kind == sys.argv[2] and sha in got))
PY
}

for L in $layouts; do
  [ -e layout$L.raw ] || make_layout "$L"
  size=$(stat -c %s layout$L.raw)
  cat layout$L.raw > /dev/null
  ours=$("$bin" --image layout$L.raw --list ours$L.tsv)
  cut -f4 ours$L.tsv > ours$L.sha
  cat layout$L.raw > /dev/null
  rm -rf photorec$L
  mkdir photorec$L
  t0=$(date +%s.%N)
  TERM=dumb photorec /log /d "$work/photorec$L/recup" /cmd layout$L.raw \
    partition_none,options,$mode,keep_corrupted_file_no,fileopt,everything,disable,jpg,enable,wholespace,search \
    < /dev/null > photorec$L.log 2>&1
  t1=$(date +%s.%N)
  theirs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
  find photorec$L -type f -name '*.jpg' -exec sha256sum {} + | cut -d' ' -f1 > theirs$L.sha
  echo "layout $L ($((size >> 20)) MiB):"
  echo "  zelto deep scan: ${ours} s, split $(count layout$L.tsv split ours$L.sha)/40, whole $(count layout$L.tsv whole ours$L.sha)/20 byte-exact"
  echo "  photorec $mode: ${theirs} s, split $(count layout$L.tsv split theirs$L.sha)/40, whole $(count layout$L.tsv whole theirs$L.sha)/20 byte-exact"
  python3 -c "print('  ratio (photorec / zelto): %.1fx' % ($theirs / $ours))"
done
