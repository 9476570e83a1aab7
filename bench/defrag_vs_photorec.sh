#!/usr/bin/env bash
# Fragmented JPEGs against PhotoRec in the same run. 60 photos (1024x768
# ffmpeg frames with noise, cjpeg, about 200 KB each) are laid out 4 KiB-aligned
# in random data, in two layouts:
#   A: 40 split into 2, 3 or 4 pieces, each piece interleaved with pieces of
#      three other photos, plus 20 whole;
#   B: 40 split in two with 1 to 16 random blocks between, plus 20 whole.
# and two layouts unlike those, as file systems that write several files at
# once leave them, with 10 progressive photos among the 60 (cjpeg
# -progressive: no reassembly follows them, so only the 46 baseline ones
# can come back split):
#   C: 4 KiB clusters; 42 photos split into 2 to 4 pieces, written
#      round-robin in groups of two or three, random or zeroed clusters
#      between the pieces, and for about one photo in three its last piece
#      written before the group's first pieces; 18 whole;
#   D: the same with 32 KiB clusters (2 or 3 pieces);
#   E, F: as C and D, from other seeds (not run unless asked for).
# Our deep scan (bench_carve --image) and PhotoRec (paranoid_bf: its
# brute-force search for fragmented JPEGs; PHOTOREC_MODE=paranoid for the
# plain mode) run on each image; the photos each recovers byte-exact are
# counted by SHA-256. Prints times, counts and the ratio; for our scan also
# the wrong files: reassembled ones, or high-confidence ones, whose bytes
# are no photo's. With ZELTO_BEFORE set to another bench_carve (an earlier
# build), that one runs on the same images too, for before and after in one
# run.
#
#   bench/defrag_vs_photorec.sh [release build folder] [layouts, default "A B C D"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
layouts=${2:-A B C D}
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
if [ ! -e photos/progressive-done ]; then
  echo "making the 10 progressive photos (once)..."
  for i in $(seq 0 9); do
    ffmpeg -nostdin -loglevel error -y -f lavfi \
      -i "testsrc2=size=1024x768:rate=10,noise=alls=$((14 + i)):allf=t:all_seed=$((3000 + i))" \
      -ss "$(python3 -c "print($i * 0.9 + 0.3)")" -frames:v 1 -c:v ppm photos/q$i.ppm
    cjpeg -progressive -quality $((86 + i % 9)) -outfile photos/g$i.jpg photos/q$i.ppm
    rm photos/q$i.ppm
  done
  touch photos/progressive-done
fi

make_mixed_layout() {  # $1: C, D, E or F
  python3 - "$1" photos "layout$1.raw" "layout$1.tsv" <<'PY'
import hashlib, os, random, sys
kind, folder, out, manifest = sys.argv[1:]
C = 4096 if kind in "CE" else 32768
rnd = random.Random({"C": 3, "D": 4, "E": 5, "F": 6}[kind])
# 50 baseline photos and 10 progressive ones (g0-g9); the progressive ones
# are split or whole as the baseline ones are.
photos = [open(os.path.join(folder, "f%d.jpg" % i), "rb").read() for i in range(50)]
photos += [open(os.path.join(folder, "g%d.jpg" % i), "rb").read() for i in range(10)]
progressive = set(range(50, 60))
order = list(range(60))
rnd.shuffle(order)
split_set, whole_set = order[:42], order[42:]
def clusters(b):
    pad = -len(b) % C
    tail = rnd.randbytes(pad) if rnd.random() < 0.5 else bytes(pad)
    return [b[i:i + C] + (tail if i + C > len(b) else b"") for i in range(0, len(b), C)]
def split(b, k):
    cl = clusters(b)
    n = len(cl)
    k = min(k, n)
    cuts = sorted(rnd.sample(range(1, n), k - 1))
    return [cl[a:z] for a, z in zip([0] + cuts, cuts + [n])]
def gap():
    n = rnd.choice([0, 0, 1, 1, 2, 3])
    return [rnd.randbytes(C) if rnd.random() < 0.6 else bytes(C) for _ in range(n)]
disk = [rnd.randbytes(C) for _ in range(max(1, 65536 // C))]
wholes = list(whole_set)
where = {}  # photo: the disk offsets of its pieces, in file order
i = 0
while i < len(split_set):
    g = split_set[i:i + rnd.choice([2, 3])]
    i += len(g)
    most = 4 if C == 4096 else 3
    pieces = {p: split(photos[p], rnd.randint(2, most)) for p in g}
    # A later piece written before the group's first pieces.
    at = {p: [None] * len(pieces[p]) for p in g}
    for p in g:
        if len(pieces[p]) > 1 and rnd.random() < 0.35:
            at[p][-1] = (len(disk) * C, len(pieces[p][-1]) * C)
            disk += pieces[p].pop() + gap()
            pieces[p].append([])  # keeps the count of turns
    for k in range(max(len(v) for v in pieces.values())):
        for p in g:
            if k < len(pieces[p]) and pieces[p][k]:
                at[p][k] = (len(disk) * C, len(pieces[p][k]) * C)
                disk += pieces[p][k] + gap()
    for p in g:
        where[p] = at[p]
    if wholes and rnd.random() < 0.7:
        where[wholes[-1]] = [(len(disk) * C, len(photos[wholes[-1]]))]
        disk += clusters(photos[wholes.pop()]) + gap()
for p in wholes:
    where[p] = [(len(disk) * C, len(photos[p]))]
    disk += clusters(photos[p]) + gap()
disk += [rnd.randbytes(C) for _ in range(max(1, 65536 // C))]
open(out, "wb").write(b"".join(disk))
with open(manifest, "w") as m:
    for i, b in enumerate(photos):
        m.write("%d\t%s\t%s\n" % (i, ("split" if i in split_set else "whole") + ("-progressive" if i in progressive else ""),
                                   hashlib.sha256(b).hexdigest()))
# Where each photo's pieces lie (offset+length, in file order), to tell why
# one is missed.
with open(out.rsplit(".", 1)[0] + ".pieces", "w") as m:
    for i in range(len(photos)):
        m.write("%d\t%s\n" % (i, " ".join("%d+%d" % o for o in where[i])))
PY
}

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

count() {  # $1 manifest, $2 kind ("split", "whole", ...), $3 file of found hashes: "found/of"
  python3 - "$@" <<'PY'
import sys
want = [l.split("\t") for l in open(sys.argv[1]).read().split("\n") if l]
got = set(open(sys.argv[3]).read().split())
of = [sha for _, kind, sha in want if kind == sys.argv[2]]
print("%d/%d" % (sum(1 for sha in of if sha in got), len(of)))
PY
}

wrong() {  # $1 manifest, $2 our list: files reassembled or high whose bytes are no photo's
  python3 - "$@" <<'PY'
import sys
photos = {l.split("\t")[2] for l in open(sys.argv[1]).read().split("\n") if l}
n = 0
for l in open(sys.argv[2]).read().split("\n"):
    if not l: continue
    f = l.split("\t")
    if f[2] == "jpg" and f[3] not in photos and (len(f[4].split()) > 1 or (len(f) > 5 and f[5] == "high")):
        n += 1
print(n)
PY
}

ours_line() {  # $1 bench_carve, $2 layout, $3 label
  local t
  t=$("$1" --image layout$2.raw --list ours$2.tsv)
  cut -f4 ours$2.tsv > ours$2.sha
  local line="  $3: ${t} s, split $(count layout$2.tsv split ours$2.sha), whole $(count layout$2.tsv whole ours$2.sha)"
  if grep -q progressive layout$2.tsv; then
    line="$line, progressive whole $(count layout$2.tsv whole-progressive ours$2.sha)"
  fi
  echo "$line byte-exact, $(wrong layout$2.tsv ours$2.tsv) wrong"
  last_time=$t
}

for L in $layouts; do
  if [ ! -e layout$L.raw ]; then
    case $L in C|D|E|F) make_mixed_layout "$L" ;; *) make_layout "$L" ;; esac
  fi
  size=$(stat -c %s layout$L.raw)
  echo "layout $L ($((size >> 20)) MiB):"
  if [ -n "${ZELTO_BEFORE:-}" ]; then
    cat layout$L.raw > /dev/null
    ours_line "$ZELTO_BEFORE" "$L" "zelto before"
  fi
  cat layout$L.raw > /dev/null
  ours_line "$bin" "$L" "zelto deep scan"
  ours=$last_time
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
  line="  photorec $mode: ${theirs} s, split $(count layout$L.tsv split theirs$L.sha), whole $(count layout$L.tsv whole theirs$L.sha)"
  if grep -q progressive layout$L.tsv; then
    line="$line, progressive whole $(count layout$L.tsv whole-progressive theirs$L.sha)"
  fi
  echo "$line byte-exact"
  python3 -c "print('  ratio (photorec / zelto): %.1fx' % ($theirs / $ours))"
done
