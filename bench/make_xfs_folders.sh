#!/usr/bin/env bash
# Builds an XFS volume for the XFS reader benchmark: SIZE of volume, 10
# folders of COUNT files each, written through a loop mount; three files in
# four are then deleted (the fourth keeps the inode chunks alive: XFS frees a
# chunk once all its 64 inodes are free). This kernel clears a freed inode's
# extent records, so the script writes each deleted file's records back into
# its inode, as older kernels left them. One file in four holds a 2000-byte
# PDF head, the rest 100 bytes.
#   bench/make_xfs_folders.sh IMAGE SIZE [COUNT]     (SIZE as truncate takes it: 2G)
# Needs root, mkfs.xfs, xfs_db and loop devices.
set -euo pipefail
img=$1
size=$2
count=${3:-13334}

rm -f "$img"
truncate -s "$size" "$img"
mkfs.xfs -q -f "$img"
mnt=$(mktemp -d)
records=$(mktemp)
mount -o loop "$img" "$mnt"
cleanup() {
  umount "$mnt" 2>/dev/null || true
  rmdir "$mnt"
  rm -f "$records"
}
trap cleanup EXIT
python3 - "$mnt" "$count" "$records" <<'PY'
import fcntl, os, struct, sys
root, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
small, big = b"s" * 100, b"%PDF" + b"b" * 1996
FS_IOC_FIEMAP = 0xC020660B
def extents(path):
    # FIEMAP with FIEMAP_FLAG_SYNC: (logical, physical, length) in bytes.
    n = 32
    buf = bytearray(struct.pack("=QQLLLL", 0, 2**64 - 1, 1, 0, n, 0) + b"\0" * (56 * n))
    with open(path, "rb") as f:
        fcntl.ioctl(f.fileno(), FS_IOC_FIEMAP, buf)
    mapped = struct.unpack_from("=L", buf, 20)[0]
    return [struct.unpack_from("=QQQ", buf, 32 + 56 * i) for i in range(mapped)]
for d in range(10):
    folder = os.path.join(root, "pasta%02d" % d)
    os.mkdir(folder)
    for i in range(count):
        with open(os.path.join(folder, "file%06d.%s" % (i, "pdf" if i % 4 == 0 else "txt")), "wb") as f:
            f.write(big if i % 4 == 0 else small)
os.sync()
with open(out, "w") as rec:
    for d in range(10):
        folder = os.path.join(root, "pasta%02d" % d)
        for name in sorted(os.listdir(folder)):
            if int(name[4:10]) % 4 == 3:
                continue
            p = os.path.join(folder, name)
            ino = os.stat(p).st_ino
            rec.write("%d %s\n" % (ino, " ".join("%d:%d:%d" % e for e in extents(p))))
            os.remove(p)
PY
sync
umount "$mnt"
python3 - "$img" "$records" <<'PY'
import struct, sys
img, records = sys.argv[1], sys.argv[2]
with open(img, "r+b") as f:
    sb = f.read(512)
    bs, = struct.unpack_from(">I", sb, 4)
    agblocks, = struct.unpack_from(">I", sb, 84)
    isize, = struct.unpack_from(">H", sb, 104)
    inopblog, agblklog = sb[123], sb[124]
    for line in open(records):
        fields = line.split()
        ino = int(fields[0])
        agno, agino = ino >> (agblklog + inopblog), ino & ((1 << (agblklog + inopblog)) - 1)
        at = (agno * agblocks) * bs + agino * isize
        lit = b""
        for e in fields[1:]:
            logical, physical, length = (int(x) for x in e.split(":"))
            block = physical // bs
            fsb = ((block // agblocks) << agblklog) | (block % agblocks)
            off, cnt = logical // bs, (length + bs - 1) // bs
            w0 = (off << 9) | (fsb >> 43)
            w1 = ((fsb & ((1 << 43) - 1)) << 21) | cnt
            lit += struct.pack(">QQ", w0, w1)
        f.seek(at + 176)
        f.write(lit)
PY
