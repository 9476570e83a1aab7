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
#   E, F: as C and D, from other seeds (not run unless asked for);
#   G, H: as C from other seeds, with pieces a file system leaves when it
#      fills holes: up to 4 pieces, half the middle pieces one or two
#      clusters (4-8 KiB) long, and now and then a run of 2 to 8 zeroed
#      clusters between pieces;
#   I, J: as D (32 KiB clusters) with those runs of zeroed clusters and up
#      to 4 pieces;
#   K: cut grainy photos, no reassembly to find: 15 high-quality photos
#      (q92-98, 2 to 12 MP, ImageMagick plasma with heavy Gaussian grain,
#      three of them a drawing of hard edges under the grain) each written
#      cut at two or three points, 4 KiB-aligned, with random or zeroed
#      clusters between, in a 256 MiB image. Reported: the time, the time
#      per GiB, and the cuts whose carved prefix reaches the cut (less at
#      most one cluster) byte-exact. PhotoRec does not run on it.
# Our deep scan (bench_carve --image) and PhotoRec (paranoid_bf: its
# brute-force search for fragmented JPEGs; PHOTOREC_MODE=paranoid for the
# plain mode) run on each image; the photos each recovers byte-exact are
# counted by SHA-256. Prints times, counts and the ratio; for our scan also
# the wrong files: reassembled ones, or high-confidence ones, whose bytes
# are no photo's. With ZELTO_BEFORE set to another bench_carve (an earlier
# build), that one runs on the same images too, for before and after in one
# run.
#
# PhotoRec gets PHOTOREC_TIMEOUT seconds (900 by default) on each layout;
# one it does not finish in is reported as such. SKIP_PHOTOREC=1 runs our
# scan alone; BIN names another bench_carve to run as ours.
#
# SEED=n draws the layouts C to J from seed n instead of their own (files
# named layoutHs<n>.raw etc.), so that a change can be judged on more than
# one draw.
#
#   bench/defrag_vs_photorec.sh [release build folder] [layouts, default "A B C D G H I J K"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
layouts=${2:-A B C D G H I J K}
mode=${PHOTOREC_MODE:-paranoid_bf}
bin=${BIN:-$build/bench/bench_carve}
work=$build/bench-fixtures/defrag-v2
[ -x "$bin" ] || { echo "no $bin: run 'make release' first" >&2; exit 1; }
for tool in cjpeg ffmpeg photorec python3 convert timeout; do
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

make_mixed_layout() {  # $1: C, D, E, F, G, H, I or J; $2: its file name's stem; $3: a seed, or none
  python3 - "$1" photos "layout$2.raw" "layout$2.tsv" "$3" <<'PY'
import hashlib, os, random, sys
kind, folder, out, manifest, seed = sys.argv[1:]
C = 4096 if kind in "CEGH" else 32768
rnd = random.Random(int(seed) if seed else {"C": 3, "D": 4, "E": 5, "F": 6, "G": 7, "H": 8, "I": 9, "J": 10}[kind])
# G-J: the pieces of a file system that fills holes: short middle pieces
# (G, H) and runs of zeroed clusters between pieces.
holes = kind in "GHIJ"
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
    if holes and C == 4096:
        # Half the middle pieces one or two clusters long.
        for j in range(1, len(cuts)):
            if rnd.random() < 0.5:
                cuts[j] = min(cuts[j - 1] + rnd.choice([1, 2]), n - (len(cuts) - j))
        cuts = sorted(set(cuts))
    return [cl[a:z] for a, z in zip([0] + cuts, cuts + [n])]
def gap():
    if holes and rnd.random() < 0.3:
        return [bytes(C) for _ in range(rnd.randint(2, 8))]
    n = rnd.choice([0, 0, 1, 1, 2, 3])
    return [rnd.randbytes(C) if rnd.random() < 0.6 else bytes(C) for _ in range(n)]
disk = [rnd.randbytes(C) for _ in range(max(1, 65536 // C))]
wholes = list(whole_set)
where = {}  # photo: the disk offsets of its pieces, in file order
i = 0
while i < len(split_set):
    g = split_set[i:i + rnd.choice([2, 3])]
    i += len(g)
    most = 4 if C == 4096 or holes else 3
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

make_grainy_photos() {
  echo "making the 15 grainy photos (once)..."
  sizes=(1732x1155 2449x1633 3000x2000 3464x2309 4000x3000)
  for i in $(seq 0 14); do
    size=${sizes[$((i % 5))]}
    grain=$(python3 -c "print(1 + ($i * 7 % 5) / 2)")
    # Seeded, so that the photos are the same on every machine.
    if [ $((i % 5)) -eq 3 ]; then
      scene=(logo: -resize "$size!")
    else
      scene=(-size "$size" plasma:)
    fi
    convert -seed $((500 + i)) "${scene[@]}" -attenuate "$grain" +noise Gaussian ppm:photos/k$i.ppm
    cjpeg -quality $((92 + i % 7)) -outfile photos/k$i.jpg photos/k$i.ppm
    rm photos/k$i.ppm
  done
  touch photos/grainy-done
}

make_cut_layout() {  # K
  python3 - photos layoutK.raw layoutK.tsv <<'PY'
import hashlib, os, random, sys
folder, out, manifest = sys.argv[1:]
C = 4096
rnd = random.Random(11)
photos = [open(os.path.join(folder, "k%d.jpg" % i), "rb").read() for i in range(15)]
total = 256 << 20
with open(out, "wb") as f, open(manifest, "w") as m:
    at = 0
    def fill(n):
        global at
        for _ in range(n):
            f.write(rnd.randbytes(C) if rnd.random() < 0.5 else bytes(C))
        at += n * C
    fill(16)
    for i, b in enumerate(photos):
        for _ in range(rnd.choice([2, 3, 3])):
            cut = rnd.randrange(len(b) // 8, len(b) * 7 // 8) // C * C
            f.write(b[:cut])
            m.write("%d\t%d\t%d\n" % (at, i, cut))
            at += cut
            fill(rnd.randint(1, 8))
    # The rest as the card's free space.
    while at < total:
        fill(min(256, (total - at) // C))
PY
}

cut_line() {  # $1 bench_carve, $2 label
  local t
  t=$("$1" --image layoutK.raw --list oursK.tsv | cut -d" " -f1)  # wall seconds (CPU seconds follow)
  python3 - layoutK.tsv oursK.tsv photos "$t" "$(stat -c %s layoutK.raw)" "$2" <<'PY'
import hashlib, os, sys
manifest, ours, folder, secs, size, label = sys.argv[1:]
found = {int(l.split("\t")[0]): l.split("\t") for l in open(ours).read().split("\n") if l}
photos = {}
reach = 0
cuts = [tuple(map(int, l.split("\t"))) for l in open(manifest).read().split("\n") if l]
for at, i, cut in cuts:
    if i not in photos:
        photos[i] = open(os.path.join(folder, "k%d.jpg" % i), "rb").read()
    f = found.get(at)
    if not f: continue
    n = int(f[1])
    if cut - 4096 <= n <= cut and f[3] == hashlib.sha256(photos[i][:n]).hexdigest():
        reach += 1
print("  %s: %s s, %.1f s per GiB, %d/%d cuts carved to the cut (less at most one cluster)"
      % (label, secs, float(secs) / (int(size) / 2**30), reach, len(cuts)))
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
  t=$("$1" --image layout$2.raw --list ours$2.tsv | cut -d" " -f1)  # wall seconds (CPU seconds follow)
  cut -f4 ours$2.tsv > ours$2.sha
  local per_gib
  per_gib=$(python3 -c "print('%.1f' % ($t / ($(stat -c %s layout$2.raw) / 2**30)))")
  local line="  $3: ${t} s (${per_gib} s per GiB), split $(count layout$2.tsv split ours$2.sha), whole $(count layout$2.tsv whole ours$2.sha)"
  if grep -q progressive layout$2.tsv; then
    line="$line, progressive whole $(count layout$2.tsv whole-progressive ours$2.sha)"
  fi
  echo "$line byte-exact, $(wrong layout$2.tsv ours$2.tsv) wrong"
  last_time=$t
}

for L in $layouts; do
  if [ "$L" = K ]; then
    [ -e photos/grainy-done ] || make_grainy_photos
    [ -e layoutK.raw ] || make_cut_layout
    echo "layout K ($(($(stat -c %s layoutK.raw) >> 20)) MiB of cut grainy photos):"
    if [ -n "${ZELTO_BEFORE:-}" ]; then
      cat layoutK.raw > /dev/null
      cut_line "$ZELTO_BEFORE" "zelto before"
    fi
    cat layoutK.raw > /dev/null
    cut_line "$bin" "zelto deep scan"
    continue
  fi
  kind=$L
  case $L in [C-J]) L=$kind${SEED:+s$SEED} ;; esac
  if [ ! -e layout$L.raw ]; then
    case $kind in [C-J]) make_mixed_layout "$kind" "$L" "${SEED:-}" ;; *) make_layout "$kind" ;; esac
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
  [ -n "${SKIP_PHOTOREC:-}" ] && continue
  cat layout$L.raw > /dev/null
  rm -rf photorec$L
  mkdir photorec$L
  t0=$(date +%s.%N)
  status=0
  TERM=dumb timeout "${PHOTOREC_TIMEOUT:-900}" photorec /log /d "$work/photorec$L/recup" /cmd layout$L.raw \
    partition_none,options,$mode,keep_corrupted_file_no,fileopt,everything,disable,jpg,enable,wholespace,search \
    < /dev/null > photorec$L.log 2>&1 || status=$?
  t1=$(date +%s.%N)
  theirs=$(python3 -c "print('%.3f' % ($t1 - $t0))")
  find photorec$L -type f -name '*.jpg' -exec sha256sum {} + | cut -d' ' -f1 > theirs$L.sha
  case $status in
    0) ;;
    124) theirs="$theirs (timed out)" ;;
    *) theirs="$theirs (exit status $status)" ;;
  esac
  line="  photorec $mode: ${theirs} s, split $(count layout$L.tsv split theirs$L.sha), whole $(count layout$L.tsv whole theirs$L.sha)"
  if grep -q progressive layout$L.tsv; then
    line="$line, progressive whole $(count layout$L.tsv whole-progressive theirs$L.sha)"
  fi
  echo "$line byte-exact"
  [ "$status" -eq 0 ] && python3 -c "print('  ratio (photorec / zelto): %.1fx' % ($theirs / $ours))"
done
