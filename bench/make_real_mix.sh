#!/usr/bin/env bash
# Makes the files of a mix like the ones examiners scan, into FOLDER, as
# Debian's tools write them (nothing downloaded):
#  - camera photos of several MB (12 to 16 megapixels, grainy textures,
#    baseline JPEG at 4:2:2 or 4:2:0 with an EXIF block, its thumbnail and GPS
#    data, as cameras write them) and phone copies saved progressive;
#  - pictures of other kinds (PNG, GIF, BMP, TIFF, WebP, ICO, HEIC, AVIF,
#    JPEG 2000);
#  - videos as phones and cameras write them (H.264 with AAC in MP4, MOV,
#    M4V and 3GP; Motion JPEG AVI; Matroska, WebM, WMV, FLV, MPEG-TS);
#  - sound (MP3, WAV, Ogg, M4A, AIFF);
#  - documents (PDFs of text and of scanned pages, Office and OpenDocument
#    files with pictures in them, EPUB, RTF);
#  - archives (ZIP of photos, 7-Zip, gzip, bzip2, zstd, cabinet, Debian
#    package, Java archive), SQLite databases and programs of this machine.
# Each file is f<N>.<ext>. Made once: FOLDER/done marks a finished set.
#
#   bench/make_real_mix.sh FOLDER
set -euo pipefail

out=$1
[ -e "$out/done" ] && exit 0
mkdir -p "$out"
cd "$out"
for tool in cjpeg convert exiftool ffmpeg python3 zip 7z gzip bzip2 zstd gcab dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps" >&2; exit 1; }
done
# Real ImageMagick: a stand-in convert may sit before it on the PATH.
im=/usr/bin/convert
[ -x $im ] || im=convert
jobs_max=4
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# A grainy natural-looking texture of W x H: ImageMagick's plasma fractal,
# seeded, with film grain.
texture() {  # seed w h out.ppm
  "$im" -seed "$1" -size "${2}x${3}" plasma:fractal -blur 0x1 -attenuate 0.3 +noise Gaussian "$4"
}

# A camera photo: texture, JPEG, then the camera's EXIF block with its
# thumbnail and position.
photo() {  # n
  local n=$1 dims=(4032x3024 4000x3000 4608x3456 4032x2268)
  local d=${dims[$((n % 4))]}
  texture "$n" "${d%x*}" "${d#*x}" t$n.ppm
  local sample=2x1
  [ $((n % 3)) -eq 0 ] && sample=2x2
  cjpeg -quality $((86 + n % 10)) -sample $sample -outfile f$n.jpg t$n.ppm
  "$im" t$n.ppm -resize 160x120 -quality 75 th$n.jpg
  local models=("Canon EOS 80D" "NIKON D7500" "SM-G991B" "iPhone 13")
  local makes=(Canon NIKON samsung Apple)
  exiftool -q -overwrite_original "-Make=${makes[$((n % 4))]}" "-Model=${models[$((n % 4))]}" \
    "-DateTimeOriginal=2023:0$((1 + n % 9)):1$((n % 9)) 1$((n % 10)):2$((n % 6)):0$((n % 10))" \
    "-ThumbnailImage<=th$n.jpg" "-GPSLatitude=23.$n" -GPSLatitudeRef=S "-GPSLongitude=46.$n" \
    -GPSLongitudeRef=W f$n.jpg
  rm -f t$n.ppm th$n.jpg
}

# A phone's edited copy: smaller, progressive.
progressive() {  # n
  local n=$1
  texture "$n" 2048 1536 t$n.ppm
  cjpeg -quality $((80 + n % 15)) -progressive -outfile f$n.jpg t$n.ppm
  rm -f t$n.ppm
}

# Other pictures from one texture each.
picture() {  # n ext
  local n=$1 ext=$2
  case $ext in
    png) texture "$n" 1600 1200 t$n.ppm && "$im" t$n.ppm f$n.png ;;
    gif) ff -f lavfi -i "testsrc2=size=480x360:rate=10:duration=3" -vf "split[a][b];[a]palettegen[p];[b][p]paletteuse" f$n.gif ;;
    bmp) texture "$n" 1280 960 t$n.ppm && "$im" t$n.ppm BMP3:f$n.bmp ;;
    tif) texture "$n" 2000 1500 t$n.ppm && "$im" t$n.ppm -compress $([ $((n % 2)) -eq 0 ] && echo none || echo lzw) f$n.tif ;;
    webp) texture "$n" 1920 1440 t$n.ppm && ff -i t$n.ppm -c:v libwebp -quality 85 f$n.webp ;;
    ico) ff -f lavfi -i "mandelbrot=size=64x64" -frames:v 1 t$n.png && "$im" t$n.png -define icon:auto-resize=64,48,32,16 f$n.ico ;;
    heic) texture "$n" 3024 2268 t$n.ppm && "$im" t$n.ppm -quality 60 f$n.heic ;;
    avif) texture "$n" 1600 1200 t$n.ppm && "$im" t$n.ppm -quality 60 f$n.avif ;;
    jp2) texture "$n" 1024 768 t$n.ppm && "$im" t$n.ppm -quality 30 f$n.jp2 ;;
  esac
  rm -f t$n.ppm t$n.png
}

# Videos: moving test patterns with grain, so that they weigh what a
# phone's do for their length.
video() {  # n ext
  local n=$1 ext=$2 secs=$((6 + $1 % 7))
  local v="testsrc2=size=1280x720:rate=30:duration=$secs,noise=alls=12:allf=t"
  local a="sine=frequency=$((300 + n * 7)):duration=$secs"
  case $ext in
    mp4) ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libx264 -preset veryfast -b:v 8M -pix_fmt yuv420p -c:a aac -b:a 128k f$n.mp4 ;;
    mov) ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libx264 -preset veryfast -b:v 6M -pix_fmt yuv420p -c:a aac f$n.mov ;;
    m4v) ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libx264 -preset veryfast -b:v 3M -pix_fmt yuv420p -c:a aac -f ipod f$n.m4v ;;
    3gp) ff -f lavfi -i "testsrc2=size=352x288:rate=15:duration=$secs" -f lavfi -i "$a" -c:v h263 -b:v 400k -c:a aac -ar 16000 -ac 1 f$n.3gp ;;
    avi) ff -f lavfi -i "testsrc2=size=640x480:rate=25:duration=$secs,noise=alls=10:allf=t" -c:v mjpeg -q:v 4 f$n.avi ;;
    mkv) ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libx264 -preset veryfast -b:v 4M -pix_fmt yuv420p -c:a libvorbis f$n.mkv ;;
    webm) ff -f lavfi -i "testsrc2=size=854x480:rate=30:duration=$secs" -f lavfi -i "$a" -c:v libvpx -b:v 2M -c:a libvorbis f$n.webm ;;
    wmv) ff -f lavfi -i "testsrc2=size=640x480:rate=25:duration=$secs" -f lavfi -i "$a" -c:v wmv2 -b:v 3M -c:a wmav2 f$n.wmv ;;
    flv) ff -f lavfi -i "testsrc2=size=640x360:rate=25:duration=$secs" -c:v flv1 -b:v 2M f$n.flv ;;
    ts) ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v mpeg2video -b:v 6M -c:a mp2 -f mpegts f$n.ts ;;
  esac
}

sound() {  # n ext
  local n=$1 ext=$2 secs=$((40 + $1 % 80))
  local a="sine=frequency=$((200 + n * 13)):duration=$secs"
  case $ext in
    mp3) ff -f lavfi -i "$a" -f lavfi -i "anoisesrc=d=$secs:a=0.05" -filter_complex amix=inputs=2 -c:a libmp3lame -b:a 192k f$n.mp3 ;;
    wav) ff -f lavfi -i "$a" -ac 2 -ar 44100 -c:a pcm_s16le f$n.wav ;;
    ogg) ff -f lavfi -i "$a" -f lavfi -i "anoisesrc=d=$secs:a=0.05" -filter_complex amix=inputs=2 -c:a libvorbis f$n.ogg ;;
    m4a) ff -f lavfi -i "$a" -f lavfi -i "anoisesrc=d=$secs:a=0.05" -filter_complex amix=inputs=2 -c:a aac -b:a 160k f$n.m4a ;;
    aif) ff -f lavfi -i "$a" -ac 2 -c:a pcm_s16be -f aiff f$n.aif ;;
  esac
}

# Text of a report, for the documents, databases and archives.
words() {  # seed count
  python3 - "$1" "$2" <<'PY'
import random, sys
rnd = random.Random(int(sys.argv[1]))
w = "laudo perícia evidência setor cluster partição volume disco cópia hash cadeia custódia registro arquivo imagem".split()
print(" ".join(rnd.choice(w) for _ in range(int(sys.argv[2]))))
PY
}

# Office Open XML and OpenDocument files: their parts and a picture, zipped
# as the suites write them (the OpenDocument mimetype first and stored).
office() {  # n ext
  local n=$1 ext=$2
  texture "$n" 1600 1200 t$n.ppm && cjpeg -quality 85 -outfile t$n.jpg t$n.ppm
  words "$n" 4000 > t$n.txt
  python3 - "$ext" f$n.$ext t$n.jpg t$n.txt <<'PY'
import sys, zipfile
from xml.sax.saxutils import escape
ext, out, pic, txt = sys.argv[1:]
text = escape(open(txt, encoding="utf-8").read())
types = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="jpeg" ContentType="image/jpeg"/>%s</Types>'
rels = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="%s"/></Relationships>'
z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
if ext == "docx":
    z.writestr("[Content_Types].xml", types % '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>')
    z.writestr("_rels/.rels", rels % "word/document.xml")
    z.writestr("word/document.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>%s</w:t></w:r></w:p></w:body></w:document>' % text)
    z.write(pic, "word/media/image1.jpeg", zipfile.ZIP_STORED)
elif ext == "xlsx":
    z.writestr("[Content_Types].xml", types % '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>')
    z.writestr("_rels/.rels", rels % "xl/workbook.xml")
    z.writestr("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Laudo" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    rows = "".join('<row r="%d"><c r="A%d" t="inlineStr"><is><t>%s</t></is></c><c r="B%d"><v>%d</v></c></row>' % (i, i, w, i, i * 37) for i, w in enumerate(text.split()[:3000], 1))
    z.writestr("xl/worksheets/sheet1.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>%s</sheetData></worksheet>' % rows)
    z.write(pic, "xl/media/image1.jpeg", zipfile.ZIP_STORED)
elif ext == "pptx":
    z.writestr("[Content_Types].xml", types % '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>')
    z.writestr("_rels/.rels", rels % "ppt/presentation.xml")
    z.writestr("ppt/presentation.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"/>')
    z.writestr("ppt/slides/slide1.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><a:t>%s</a:t></p:spTree></p:cSld></p:sld>' % text[:2000])
    z.write(pic, "ppt/media/image1.jpeg", zipfile.ZIP_STORED)
else:
    mime = {"odt": "text", "ods": "spreadsheet", "odp": "presentation"}[ext]
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument." + mime, zipfile.ZIP_STORED)
    z.writestr("META-INF/manifest.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.%s"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/><manifest:file-entry manifest:full-path="Pictures/1.jpg" manifest:media-type="image/jpeg"/></manifest:manifest>' % mime)
    z.writestr("content.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"><office:body><office:text><text:p>%s</text:p></office:text></office:body></office:document-content>' % text)
    z.write(pic, "Pictures/1.jpg", zipfile.ZIP_STORED)
z.close()
PY
  rm -f t$n.ppm t$n.jpg t$n.txt
}

document() {  # n ext
  local n=$1 ext=$2
  case $ext in
    docx | xlsx | pptx | odt | ods | odp) office "$n" "$ext" ;;
    scan)  # scanned pages: A4 at 200 dpi, each page a JPEG in the PDF
      for p in 1 2 3; do
        texture $((n * 10 + p)) 1654 2339 t$n.ppm && cjpeg -quality 80 -outfile t$n-$p.jpg t$n.ppm
      done
      python3 - f$n.pdf t$n-1.jpg t$n-2.jpg t$n-3.jpg <<'PY'
import sys
out, pages = sys.argv[1], sys.argv[2:]
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
kids = []
for p in pages:
    jpeg = open(p, "rb").read()
    objs.append(b"<< /Type /XObject /Subtype /Image /Width 1654 /Height 2339 /ColorSpace /DeviceRGB "
                b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % len(jpeg) + jpeg + b"\nendstream")
    image = len(objs)
    draw = b"q 595 0 0 842 0 0 cm /Im0 Do Q"
    objs.append(b"<< /Length %d >>\nstream\n" % len(draw) + draw + b"\nendstream")
    objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (image + 1, image))
    kids.append(len(objs))
objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % len(kids)
data = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for k, o in enumerate(objs, 1):
    offsets.append(len(data))
    data += b"%d 0 obj\n" % k + o + b"\nendobj\n"
xref = len(data)
data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
data += b"".join(b"%010d 00000 n \n" % o for o in offsets)
data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(out, "wb").write(data)
PY
      rm -f t$n.ppm t$n-?.jpg ;;
    pdf)  # pages of text, as a report writer leaves them
      python3 - f$n.pdf "$n" <<'PY'
import sys, zlib, random
out, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)
w = "laudo perícia evidência setor cluster partição volume disco cópia hash cadeia custódia".split()
pages = 20 + seed % 40
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for p in range(pages):
    lines = b"".join(b"(%s) Tj T* " % " ".join(rnd.choice(w) for _ in range(12)).encode("latin-1", "replace") for _ in range(50))
    stream = zlib.compress(b"BT /F1 10 Tf 13 TL 40 780 Td " + lines + b"ET")
    objs.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream")
    content = len(objs)
    objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R /Resources << /Font << /F1 3 0 R >> >> >>" % content)
    kids.append(len(objs))
objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
data = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for k, o in enumerate(objs, 1):
    offsets.append(len(data))
    data += b"%d 0 obj\n" % k + o + b"\nendobj\n"
xref = len(data)
data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
data += b"".join(b"%010d 00000 n \n" % o for o in offsets)
data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(out, "wb").write(data)
PY
      ;;
    epub)
      words "$n" 30000 > t$n.txt
      python3 - f$n.epub t$n.txt <<'PY'
import sys, zipfile
from xml.sax.saxutils import escape
out, txt = sys.argv[1:]
z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", zipfile.ZIP_STORED)
z.writestr("META-INF/container.xml", '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>')
z.writestr("OEBPS/content.opf", '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="2.0"><manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c"/></spine></package>')
z.writestr("OEBPS/c.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>%s</p></body></html>' % escape(open(txt, encoding="utf-8").read()))
z.close()
PY
      rm -f t$n.txt ;;
    rtf) { printf '{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\\f0\\fs24 '; words "$n" 20000; printf '\\par }'; } > f$n.rtf ;;
  esac
}

archive() {  # n ext
  local n=$1 ext=$2
  mkdir -p a$n
  words "$n" 60000 > a$n/laudo.txt
  case $ext in
    zip)  # photos as a phone's export shares them, stored
      for k in 1 2 3; do texture $((n * 10 + k)) 2048 1536 a$n/t.ppm && cjpeg -quality 88 -outfile a$n/IMG_$k.jpg a$n/t.ppm; done
      rm a$n/t.ppm
      (cd a$n && zip -qX -0 ../f$n.zip IMG_*.jpg && zip -qX -9 ../f$n.zip laudo.txt) ;;
    7z) (cd a$n && 7z a -bd -mx=5 ../f$n.7z laudo.txt > /dev/null) ;;
    gz) gzip -c -6 a$n/laudo.txt > f$n.gz ;;
    bz2) bzip2 -c -9 a$n/laudo.txt > f$n.bz2 ;;
    zst) zstd -q -c -9 a$n/laudo.txt > f$n.zst ;;
    cab) (cd a$n && gcab -cz ../f$n.cab laudo.txt) ;;
    deb)
      mkdir -p a$n/pkg/DEBIAN a$n/pkg/usr/share/doc/laudo
      printf 'Package: laudo\nVersion: 1.%d\nArchitecture: all\nMaintainer: Perito <perito@example.org>\nDescription: laudo\n' "$n" > a$n/pkg/DEBIAN/control
      cp a$n/laudo.txt a$n/pkg/usr/share/doc/laudo/
      dpkg-deb -Zxz --build a$n/pkg f$n.deb > /dev/null ;;
    jar)
      mkdir -p a$n/META-INF && printf 'Manifest-Version: 1.0\nCreated-By: 17\n\n' > a$n/META-INF/MANIFEST.MF
      (cd a$n && zip -qX ../f$n.jar META-INF/MANIFEST.MF laudo.txt) ;;
  esac
  rm -rf a$n
}

database() {  # n
  local n=$1
  words "$n" 200000 > t$n.txt
  python3 - f$n.sqlite t$n.txt "$n" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("create table mensagens(id integer primary key, quando integer, corpo text)")
text = open(sys.argv[2], encoding="utf-8").read()
db.executemany("insert into mensagens(quando, corpo) values (?, ?)",
               [(1600000000 + k * 61, text[k * 300:(k + 1) * 300]) for k in range(len(text) // 300)])
db.execute("create index por_data on mensagens(quando)")
db.commit()
PY
  rm -f t$n.txt
}

# The list of what to make: one line per file, "function number [kind]".
plan() {
  local n=0 k
  next() { n=$((n + 1)); echo "$1 $n${2:+ $2}"; }
  for k in $(seq 1 48); do next photo; done
  for k in $(seq 1 8); do next progressive; done
  for e in png png png png png gif gif bmp bmp tif tif webp webp webp ico ico heic heic avif jp2 jp2; do next picture $e; done
  for e in mp4 mp4 mp4 mp4 mp4 mp4 mov mov mov m4v 3gp 3gp avi avi mkv mkv webm webm wmv flv ts ts; do next video $e; done
  for e in mp3 mp3 mp3 mp3 wav wav ogg ogg m4a m4a aif; do next sound $e; done
  for e in pdf pdf pdf pdf scan scan docx docx docx xlsx xlsx pptx pptx odt odt ods odp epub rtf rtf; do next document $e; done
  for e in zip zip zip 7z 7z gz gz bz2 zst cab deb jar; do next archive $e; done
  for k in 1 2 3; do next database; done
}

echo "making the real-file mix in $out (once; a few minutes)..."
export im
export -f ff texture photo progressive picture video sound words office document archive database
# Each file once: a set left unfinished is completed.
plan | xargs -P "$jobs_max" -L 1 bash -c 'set -euo pipefail; compgen -G "f$2.*" > /dev/null || "$@"' _
rm -f t*.ppm
if [ -n "$(find . -name 'f*' -size 0)" ]; then
  echo "empty files were made: $(find . -name 'f*' -size 0 | tr '\n' ' ')" >&2
  exit 1
fi
# Programs of this machine: a few ELF files of 1 to 8 MiB.
n=$(plan | wc -l)
k=0
for f in $(find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +1M -size -8M | sort); do
  [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  k=$((k + 1))
  [ $((k % 11)) -eq 1 ] && { n=$((n + 1)); cp "$f" "f$n.elf"; }
  [ "$k" -ge 44 ] && break
done
touch done
echo "$(ls f* | wc -l) files of $(ls f* | sed 's/.*\.//' | sort -u | wc -l) kinds, $(du -sm . | cut -f1) MB"
