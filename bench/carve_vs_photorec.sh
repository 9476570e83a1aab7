#!/usr/bin/env bash
# Deep carving against PhotoRec, the field's reference carver, on the same
# images in the same run, on three different mixes of real files:
#  - one: a 2 GiB image with 300 JPEG, PNG, PDF, ZIP and MP4 files and 180
#    gzip, bzip2, zstd, Matroska, Ogg, MPEG-TS, FLV, WMV and TIFF files,
#    planted at sector starts in random bytes;
#  - two: a 1 GiB image with a dozen each of GIF, BMP, WebP, WAV, AVI, M4A,
#    WebM, QuickTime, 7-Zip, cabinet, SQLite and ICO files and programs of
#    this machine (ELF), planted the same way;
#  - real: a 1 GiB image full of what examiners scan, one file after the
#    other at cluster starts as a file system lays them out, a few random
#    clusters between them (make_real_mix.sh: camera photos of several MB,
#    phone videos, documents with pictures, archives, databases; about 150
#    files of over 40 kinds, each twice: a folder and its copy).
# PhotoRec runs with every format enabled. Prints, per image, the best of
# RUNS runs (default 3) of cat reading the cached image (the page cache's
# pace), of our deep scan, with the cores it kept busy (its CPU time over its
# wall time), and of PhotoRec, and their ratios. With --enrich (the real
# mix), the enrichment pass that follows a scan is timed too, over the
# files the scan found: files per second and cores busy. Checks that our
# scan recovers every planted file byte-exact (SHA-256 of the bytes read
# through each found file's data location; on the real mix the files missed
# are listed, not failed on). Fails when a planted file of mix one or two is
# missed or when we are not at least 1.5 times as fast as PhotoRec.
#
# Given a second build folder (the previous build, with its bench_carve), its
# scan runs in the same run beside ours, and its found list must be
# byte-identical to ours (the difference is shown when it is not).
#
#   bench/carve_vs_photorec.sh [build folder, default build/release] [previous build folder]
#   MIXES="real" RUNS=5 bench/carve_vs_photorec.sh ...   (default MIXES: one two real)
#
# The planted files and the images are cached in the build folder, and each
# scan's found list is left beside its image (ours.tsv, before.tsv), to
# compare before and after a change. Each file's last sector (on the real
# mix: its last cluster) is zero-filled behind it, as a file system leaves it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
bin=$build/bench/bench_carve
[ -x "$bin" ] || { echo "no $bin: run 'make release' first" >&2; exit 1; }
before=""
if [ -n "${2:-}" ]; then
  before=$(cd "$2" && pwd)/bench/bench_carve
  [ -x "$before" ] || { echo "no $before" >&2; exit 1; }
fi
runs=${RUNS:-3}
mixes=${MIXES:-one two real}
for tool in cjpeg ffmpeg zip photorec python3 openssl gzip bzip2 zstd 7z gcab convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps" >&2; exit 1; }
done
make_mix_one() {
per_kind=60
if [ ! -e files/done ]; then
  echo "making the planted files (once)..."
  for i in $(seq 1 $per_kind); do
    w=$((64 + (i * 37) % 576)); h=$((48 + (i * 53) % 432))
    # JPEG: cjpeg over a generated picture.
    python3 - "$w" "$h" "$i" files/p$i.ppm <<'PY'
import sys
w, h, seed, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
px = bytearray()
for y in range(h):
    for x in range(w):
        px += bytes(((x * 255 // w + seed * 40) & 255, (y * 255 // h + seed * 70) & 255, ((x ^ y) * seed) & 255))
open(out, "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
    cjpeg -quality $((60 + i % 36)) -outfile files/f$i.jpg files/p$i.ppm
    rm files/p$i.ppm
    # PNG: one frame of an ffmpeg test pattern.
    pats=(testsrc testsrc2 rgbtestsrc smptebars mandelbrot)
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "${pats[$((i % 5))]}=size=${w}x${h}" -frames:v 1 files/f$i.png
    # MP4: a second or two of video.
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=duration=$((1 + i % 2)):size=$((w / 2 * 2))x$((h / 2 * 2)):rate=10" \
      -c:v mpeg4 -q:v $((2 + i % 8)) -pix_fmt yuv420p files/f$i.mp4
    # ZIP: a few text members.
    mkdir -p files/z$i
    python3 - files/z$i "$i" <<'PY'
import random, sys
rnd = random.Random(int(sys.argv[2]))
words = "disco arquivo pasta setor imagem dados perito laudo cadeia custódia".split()
for k in range(1 + int(sys.argv[2]) % 4):
    open("%s/m%d.txt" % (sys.argv[1], k), "w").write(" ".join(rnd.choice(words) for _ in range(rnd.randint(200, 20000))))
PY
    (cd files/z$i && zip -qX ../f$i.zip ./*)
    # The further formats, a third as many of each: the compressors over the
    # same text members, ffmpeg's containers.
    if [ $((i % 3)) -eq 0 ]; then
      cat files/z$i/* > files/t$i.txt
      gzip -c -$((1 + i % 9)) files/t$i.txt > files/f$i.gz
      bzip2 -c -$((1 + i % 9)) files/t$i.txt > files/f$i.bz2
      zstd -q -c -$((1 + i % 19)) files/t$i.txt > files/f$i.zst
      rm files/t$i.txt
      v="testsrc=duration=$((1 + i % 2)):size=$((w / 2 * 2))x$((h / 2 * 2)):rate=10"
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "$v" -c:v mpeg4 files/f$i.mkv
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=$((200 + i * 10)):duration=2" -c:a libvorbis files/f$i.ogg
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "$v" -c:v mpeg2video -f mpegts files/f$i.ts
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "$v" -c:v flv1 files/f$i.flv
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "$v" -c:v wmv2 files/f$i.wmv
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "${pats[$((i % 5))]}=size=${w}x${h}" -frames:v 1 files/f$i.tif
    fi
    rm -r files/z$i
    # PDF: written by hand, pages of text.
    python3 - files/f$i.pdf "$i" <<'PY'
import sys
out, seed = sys.argv[1], int(sys.argv[2])
pages = 1 + seed % 5
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for p in range(pages):
    text = b"".join(b"(linha %d da pagina %d do documento %d) Tj T* " % (l, p, seed) for l in range(20 + seed % 30))
    stream = b"BT /F1 11 Tf 14 TL 40 760 Td " + text + b"ET"
    objs.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    content = len(objs)
    objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << /Font << /F1 3 0 R >> >> >>" % content)
    kids.append(len(objs))
objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
data = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for n, o in enumerate(objs, 1):
    offsets.append(len(data))
    data += b"%d 0 obj\n" % n + o + b"\nendobj\n"
xref = len(data)
data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
data += b"".join(b"%010d 00000 n \n" % o for o in offsets)
data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(out, "wb").write(data)
PY
  done
  touch files/done
fi
plant $((2 << 30)) zelto-carve
}

make_mix_two() {
per_kind=12
if [ ! -e files/done ]; then
  echo "making the planted files (once)..."
  # Programs of this machine: a dozen ELF files of 20 KiB to 4 MiB.
  k=0
  for f in $(find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +20k -size -4M | sort); do
    [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    k=$((k + 1))
    [ $((k % 37)) -eq 1 ] && cp "$f" "files/f$((k / 37 + 1)).elf"
    [ $((k / 37)) -ge $per_kind ] && break
  done
  ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
  pats=(testsrc testsrc2 rgbtestsrc smptebars mandelbrot)
  for i in $(seq 1 $per_kind); do
    w=$((64 + (i * 41) % 448)); h=$((48 + (i * 59) % 336))
    pic="${pats[$((i % 5))]}=size=${w}x${h}"
    v="testsrc2=duration=$((1 + i % 3)):size=$((w / 2 * 2))x$((h / 2 * 2)):rate=12"
    a="sine=frequency=$((300 + i * 20)):duration=$((1 + i % 4))"
    # Pictures, sound and video: ffmpeg's encoders and containers.
    ff -f lavfi -i "$pic" -frames:v 4 files/f$i.gif
    ff -f lavfi -i "$pic" -frames:v 1 files/f$i.bmp
    ff -f lavfi -i "$pic" -frames:v 1 -c:v libwebp -quality $((50 + i * 3)) files/f$i.webp
    ff -f lavfi -i "$a" -c:a pcm_s16le files/f$i.wav
    ff -f lavfi -i "$v" -c:v mjpeg -q:v $((2 + i % 6)) files/f$i.avi
    ff -f lavfi -i "$a" -c:a aac -b:a $((64 + 16 * (i % 4)))k files/f$i.m4a
    ff -f lavfi -i "$v" -c:v libvpx -b:v 300k files/f$i.webm
    ff -f lavfi -i "$v" -c:v libx264 -preset veryfast -pix_fmt yuv420p files/f$i.mov
    # Icons: ImageMagick over a small picture.
    ff -f lavfi -i "${pats[$(((i + 2) % 5))]}=size=$((16 << (i % 3)))x$((16 << (i % 3)))" -frames:v 1 files/i$i.png
    convert files/i$i.png files/f$i.ico
    rm files/i$i.png
    # Text for the archivers and the database.
    python3 - files/t$i.txt "$i" <<'PY'
import random, sys
rnd = random.Random(1000 + int(sys.argv[2]))
words = "laudo perícia evidência setor cluster partição volume disco cópia hash cadeia registro".split()
open(sys.argv[1], "w", encoding="utf-8").write(" ".join(rnd.choice(words) for _ in range(rnd.randint(2000, 60000))))
PY
    (cd files && 7z a -bd -mx=$((1 + i % 9)) f$i.7z t$i.txt > /dev/null)
    (cd files && gcab -c f$i.cab t$i.txt)
    python3 - files/f$i.sqlite files/t$i.txt "$i" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("create table notes(id integer primary key, body text)")
text = open(sys.argv[2], encoding="utf-8").read()
db.executemany("insert into notes(body) values (?)", [(text[k * 700:(k + 1) * 700],) for k in range(int(sys.argv[3]) * 20)])
db.commit()
PY
    rm files/t$i.txt
  done
  touch files/done
fi
plant $((1 << 30)) zelto-carve-two
}

# Makes image.raw of $1 bytes (random: seeded by $2) with every file of
# files/ planted in it, listed in planted.tsv.
plant() {
if [ ! -e image.done ]; then
  echo "making the $(($1 >> 30)) GiB image (once)..."
  # AES-CTR over zeros: fast pseudo-random bytes, the same on every machine.
  head -c "$1" /dev/zero | openssl enc -aes-256-ctr -nosalt -pbkdf2 -pass "pass:$2" > image.raw
  # Plant every file at a sector start, in a shuffled order, at least 64 KiB apart.
  python3 - image.raw files planted.tsv <<'PY'
import hashlib, os, random, sys
img, folder, manifest = sys.argv[1:]
names = sorted(n for n in os.listdir(folder) if n.startswith("f"))
random.Random(7).shuffle(names)
size = os.path.getsize(img)
slot = (size - (1 << 20)) // len(names) // 512 * 512
rnd = random.Random(11)
with open(img, "r+b") as f, open(manifest, "w") as m:
    for k, name in enumerate(names):
        data = open(os.path.join(folder, name), "rb").read()
        room = slot - len(data) - (64 << 10)
        assert room > 0, name
        at = (1 << 20) + k * slot + rnd.randrange(0, room // 512) * 512
        f.seek(at)
        # The rest of the file's last sector is zero-filled, as file systems
        # leave it; everything else around the files stays random.
        f.write(data + bytes(-len(data) % 512))
        m.write("%d\t%d\t%s\t%s\n" % (at, len(data), name.rsplit(".", 1)[1], hashlib.sha256(data).hexdigest()))
PY
  touch image.done
fi
}

make_mix_real() {
"$root/bench/make_real_mix.sh" files
plant_packed $((1 << 30)) zelto-carve-real
}

# Makes image.raw of $1 bytes (random: seeded by $2) with every file of
# files/ laid one after the other at 4 KiB cluster starts, in a shuffled
# order, 0 to 15 clusters of random bytes between them, as a file system
# fills a disk; listed in planted.tsv.
plant_packed() {
if [ ! -e image.done ]; then
  echo "making the $(($1 >> 30)) GiB image (once)..."
  head -c "$1" /dev/zero | openssl enc -aes-256-ctr -nosalt -pbkdf2 -pass "pass:$2" > image.raw
  python3 - image.raw files planted.tsv <<'PY'
import hashlib, os, random, sys
img, folder, manifest = sys.argv[1:]
names = sorted(n for n in os.listdir(folder) if n.startswith("f"))
# Twice, as a disk holding a folder and its copy made later: the disk is
# full of files rather than of random bytes.
random.Random(7).shuffle(names)
again = names[:]
random.Random(8).shuffle(again)
names += again
size = os.path.getsize(img)
rnd = random.Random(11)
cluster = 4096
at = 1 << 20
with open(img, "r+b") as f, open(manifest, "w") as m:
    for name in names:
        data = open(os.path.join(folder, name), "rb").read()
        at += rnd.randrange(0, 16) * cluster
        tail = -len(data) % cluster
        assert at + len(data) + tail <= size, "the files do not fit in the image"
        f.seek(at)
        f.write(data + bytes(tail))
        m.write("%d\t%d\t%s\t%s\n" % (at, len(data), name.rsplit(".", 1)[1], hashlib.sha256(data).hexdigest()))
        at += len(data) + tail
PY
  touch image.done
fi
}

status=0
# The least of a few timings: the machine may be shared.
least() { python3 -c "import sys; print(min(sys.argv[1:], key=float))" "$@"; }
secs_of() {  # output file, command...: the seconds it ran
  local t0 t1 log=$1
  shift
  t0=$(date +%s.%N)
  "$@" < /dev/null > "$log" 2>&1
  t1=$(date +%s.%N)
  python3 -c "print('%.3f' % ($t1 - $t0))"
}
# One image side by side: cat, our deep scan, PhotoRec.
compare() {  # what the image holds, strict (every planted file must be found)
planted=$(wc -l < planted.tsv)
cache() { cat image.raw > /dev/null; }
cache

cat_times=() ours_times=() ours_cpus=() before_times=() before_cpus=() theirs_times=()
enrich_line=""
for run in $(seq 1 "$runs"); do
  # The page cache's own pace: cat reading the cached image.
  cat_times+=("$(secs_of /dev/null cat image.raw)")
  cache
  read -r t c < <("$bin" --image image.raw --list ours.tsv)
  ours_times+=("$t") ours_cpus+=("$c")
  if [ -n "$before" ]; then
    cache
    read -r t c < <("$before" --image image.raw --list before.tsv)
    before_times+=("$t") before_cpus+=("${c:-0}")
  fi
  cache
  rm -rf photorec-out photorec.log
  mkdir photorec-out
  theirs_times+=("$(secs_of photorec.log env TERM=dumb photorec /log /d "$work/photorec-out/recup" /cmd image.raw \
    partition_none,options,paranoid,keep_corrupted_file_no,fileopt,everything,enable,wholespace,search)")
done
if [ "${enrich:-0}" = 1 ]; then
  cache
  enrich_line=$("$bin" --image image.raw --enrich | sed -n 2p)
fi
cat_secs=$(least "${cat_times[@]}")
ours=$(least "${ours_times[@]}")
# The CPU time of the fastest run.
pick_cpu() {  # best, then times... then cpus...
  python3 - "$@" <<'PY'
import sys
best, rest = sys.argv[1], sys.argv[2:]
n = len(rest) // 2
print(rest[n + rest[:n].index(best)])
PY
}
ours_cpu=$(pick_cpu "$ours" "${ours_times[@]}" "${ours_cpus[@]}")
theirs=$(least "${theirs_times[@]}")

# Planted files found byte-exact: by us at their offset with their size and
# hash; by PhotoRec anywhere among its output (by hash).
ours_exact=$(python3 - planted.tsv ours.tsv <<'PY'
import collections, sys
found = {tuple(l.split("\t")[:2] + [l.split("\t")[3]]) for l in open(sys.argv[2]).read().split("\n") if l}
missed = collections.Counter()
total = 0
for l in open(sys.argv[1]).read().split("\n"):
    if not l: continue
    total += 1
    off, size, ext, sha = l.split("\t")
    if (off, size, sha) not in found:
        missed[ext] += 1
        print("missed %s at %s (%s bytes)" % (ext, off, size), file=sys.stderr)
print(total - sum(missed.values()))
PY
)
theirs_exact=$(python3 - planted.tsv photorec-out <<'PY'
import hashlib, os, sys
want = {l.split("\t")[3] for l in open(sys.argv[1]).read().split("\n") if l}
got = set()
for d, _, files in os.walk(sys.argv[2]):
    for n in files:
        got.add(hashlib.sha256(open(os.path.join(d, n), "rb").read()).hexdigest())
print(len(want & got))
PY
)
theirs_files=$(find photorec-out -type f ! -name '*.xml' | wc -l)
ours_files=$(wc -l < ours.tsv)

echo "image: $(($(stat -c %s image.raw) >> 30)) GiB, $planted planted files ($1), page-cached; best of $runs runs"
gbs() { python3 -c "print('%.2f GB/s' % ($(stat -c %s image.raw) / $1 / 1e9))"; }
cores() { python3 -c "print('%.1f cores busy' % ($2 / $1 if $1 > 0 else 0))"; }
echo "cat:             ${cat_secs} s, $(gbs "$cat_secs")"
if [ -n "$before" ]; then
  b=$(least "${before_times[@]}")
  b_cpu=$(pick_cpu "$b" "${before_times[@]}" "${before_cpus[@]}")
  echo "previous build:  ${b} s, $(gbs "$b"), ${b_cpu} s CPU, $(cores "$b" "$b_cpu"), $(wc -l < before.tsv) files carved"
  python3 -c "print('  %.2fx cat, photorec / previous: %.2fx' % ($b / $cat_secs, $theirs / $b))"
fi
echo "zelto deep scan: ${ours} s, $(gbs "$ours"), ${ours_cpu} s CPU, $(cores "$ours" "$ours_cpu"), $ours_files files carved, $ours_exact/$planted planted files byte-exact"
echo "photorec:        ${theirs} s, $(gbs "$theirs"), $theirs_files files recovered, $theirs_exact/$planted planted files byte-exact"
python3 -c "print('ratio (photorec / zelto): %.2fx' % ($theirs / $ours))"
python3 -c "print('zelto at %.0f %% of the page cache read speed (cat): %.2fx cat' % (100 * $cat_secs / $ours, $ours / $cat_secs))"
if [ -n "$enrich_line" ]; then
  read -r e_secs e_cpu e_files <<< "$enrich_line"
  python3 -c "print('enrichment pass: %s files in %.3f s, %.0f files/s, %.3f s CPU, %.1f cores busy' % ($e_files, $e_secs, $e_files / $e_secs if $e_secs > 0 else 0, $e_cpu, $e_cpu / $e_secs if $e_secs > 0 else 0))"
fi
if [ -n "$before" ]; then
  if cmp -s before.tsv ours.tsv; then
    echo "found lists: byte-identical to the previous build's"
  else
    echo "found lists: DIFFER from the previous build's (previous <, ours >):"
    diff before.tsv ours.tsv | head -40
  fi
fi

if [ "$2" = strict ]; then
  [ "$ours_exact" -eq "$planted" ] || { echo "FAIL: planted files missed" >&2; status=1; }
fi
python3 -c "import sys; sys.exit(0 if $ours * 1.5 <= $theirs else 1)" || { echo "FAIL: not 1.5 times as fast as photorec" >&2; status=1; }
}

for mix in $mixes; do
  work=$build/bench-fixtures/carve-$mix-v1
  [ $mix = one ] && work=$build/bench-fixtures/carve-v3  # as cached before the second mix
  mkdir -p "$work/files"
  cd "$work"
  "make_mix_$mix"
  echo
  enrich=0
  case $mix in
    one) compare "JPEG, PNG, PDF, ZIP, MP4, GZ, BZ2, ZST, MKV, OGG, TS, FLV, WMV, TIF" strict ;;
    two) compare "GIF, BMP, WEBP, WAV, AVI, M4A, WEBM, MOV, 7Z, CAB, SQLITE, ICO, ELF" strict ;;
    real)
      enrich=1
      compare "$(ls files | sed -n 's/^f[0-9]*\.//p' | sort -u | tr '\n' ' ' | tr a-z A-Z)" loose ;;
  esac
done
exit $status
