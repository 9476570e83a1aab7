#!/usr/bin/env python3
"""Plants files into APFS containers made by mkapfs, from the format's
published layouts, for the page test and the benchmark:

    apfs_plant.py disk OUT
        a GPT disk of two 128 MiB containers: the first with a deleted file
        left in a stale file-system leaf ("docs/apagado.pdf" under a live
        folder "docs"), the second with a second, encrypted volume whose name holds markup;
    apfs_plant.py stale IMAGE SIZE FILES
        one container of SIZE with FILES deleted files in stale leaves spread
        over its free space (12 files and their data blocks per leaf).

Needs mkapfs (apfsprogs) and, for the disk, sgdisk. Every object written
carries a valid checksum."""
import os
import struct
import subprocess
import sys
import tempfile

BS = 4096
PER_LEAF = 12
NS = 1600000000 * 10**9


def fletcher(b):
    words = struct.unpack_from('<%dI' % ((len(b) - 8) // 4), b, 8)
    s1 = s2 = 0
    for i in range(0, len(words), 1024):
        for w in words[i:i + 1024]:
            s1 += w
            s2 += s1
        s1 %= 0xFFFFFFFF
        s2 %= 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((s1 + s2) % 0xFFFFFFFF)
    c2 = 0xFFFFFFFF - ((s1 + c1) % 0xFFFFFFFF)
    return (c2 << 32) | c1


def seal(b):
    struct.pack_into('<Q', b, 0, fletcher(b))
    return bytes(b)


def node(oid, xid, typ, sub, flags, records, info=None):
    """A B-tree node; flags 1 root (info: its last 40 bytes), 2 leaf, 4 fixed."""
    b = bytearray(BS)
    fixed = flags & 4
    slot = 4 if fixed else 8
    struct.pack_into('<QQII', b, 8, oid, xid, typ, sub)
    struct.pack_into('<HHIHH', b, 32, flags, 0, len(records), 0, slot * len(records))
    keys = 56 + slot * len(records)
    end = BS - 40 if flags & 1 else BS
    ko = vo = 0
    for i, (k, v) in enumerate(records):
        vo += len(v)
        b[keys + ko:keys + ko + len(k)] = k
        b[end - vo:end - vo + len(v)] = v
        if fixed:
            struct.pack_into('<HH', b, 56 + 4 * i, ko, vo)
        else:
            struct.pack_into('<HHHH', b, 56 + 8 * i, ko, len(k), vo, len(v))
        ko += len(k)
    assert keys + ko <= end - vo
    struct.pack_into('<HHHHHH', b, 44, ko, end - vo - keys - ko, 0xFFFF, 0, 0xFFFF, 0)
    if info is not None:
        b[BS - 40:] = info
        struct.pack_into('<Q', b, BS - 16, len(records))
    return seal(b)


def file_records(fid, parent, name, size, block):
    name = name.encode() + b'\0'
    inode = struct.pack('<QQQQQQQIIIIIIHHQ', parent, fid, NS, NS, NS, NS, 0, 1, 0, 0, 0, 99, 99, 0x81A4, 0, 0)
    pad = name + b'\0' * (-len(name) % 8)
    inode += struct.pack('<HHBBHBBH', 2, len(pad) + 40, 4, 2, len(name), 8, 0x20, 40)
    inode += pad + struct.pack('<QQQQQ', size, (size + BS - 1) // BS * BS, 0, 0, 0)
    drec = (struct.pack('<QI', (9 << 60) | parent, ((fid & 0x3FFFFF) << 10) | len(name)) + name,
            struct.pack('<QQH', fid, NS, 8))
    ext = (struct.pack('<QQ', (8 << 60) | fid, 0), struct.pack('<QQQ', (size + BS - 1) // BS * BS, block, 0))
    return [drec, (struct.pack('<Q', (3 << 60) | fid), inode), ext]


def folder_records(fid, parent, name):
    name = name.encode() + b'\0'
    inode = struct.pack('<QQQQQQQIIIIIIHHQ', parent, fid, NS, NS, NS, NS, 0, 0, 0, 0, 0, 99, 99, 0x41ED, 0, 0)
    drec = (struct.pack('<QI', (9 << 60) | parent, ((fid & 0x3FFFFF) << 10) | len(name)) + name,
            struct.pack('<QQH', fid, NS, 4))
    return [drec, (struct.pack('<Q', (3 << 60) | fid), inode)]


def order(records):
    def key(kv):
        head = struct.unpack_from('<Q', kv[0])[0]
        kind = head >> 60
        second = struct.unpack_from('<I', kv[0], 8)[0] >> 10 if kind == 9 else 0
        return (head & ((1 << 60) - 1), kind, second, kv[0])
    return sorted(records, key=key)


class Container:
    def __init__(self, path):
        self.f = open(path, 'r+b')
        self.sb = self.read(0)
        self.count = struct.unpack_from('<Q', self.sb, 40)[0]

    def read(self, n):
        self.f.seek(n * BS)
        return bytearray(self.f.read(BS))

    def write(self, n, b):
        self.f.seek(n * BS)
        self.f.write(b)

    def entries(self, b, fixed):
        flags, _, n, to, tl = struct.unpack_from('<HHIHH', b, 32)
        keys, end = 56 + to + tl, (BS - 40 if flags & 1 else BS)
        out = []
        for i in range(n):
            if fixed:
                ko, vo = struct.unpack_from('<HH', b, 56 + to + 4 * i)
                kl = vl = 16
            else:
                ko, kl, vo, vl = struct.unpack_from('<HHHH', b, 56 + to + 8 * i)
            out.append((bytes(b[keys + ko:keys + ko + kl]), bytes(b[end - vo:end - vo + vl])))
        return out

    def lookup(self, entries, oid):
        return next(struct.unpack_from('<Q', v, 8)[0] for k, v in entries if struct.unpack_from('<Q', k)[0] == oid)

    def volume(self):
        omap_tree = struct.unpack_from('<Q', self.read(struct.unpack_from('<Q', self.sb, 160)[0]), 48)[0]
        entries = self.entries(self.read(omap_tree), True)
        return omap_tree, entries, self.lookup(entries, struct.unpack_from('<Q', self.sb, 184)[0])

    def add_live(self, records):
        """Adds records to the volume's root leaf."""
        _, _, vol = self.volume()
        v = self.read(vol)
        vomap_tree = struct.unpack_from('<Q', self.read(struct.unpack_from('<Q', v, 128)[0]), 48)[0]
        root_oid = struct.unpack_from('<Q', v, 136)[0]
        block = self.lookup(self.entries(self.read(vomap_tree), True), root_oid)
        root = self.read(block)
        recs = order(self.entries(root, False) + records)
        typ, sub = struct.unpack_from('<II', root, 24)
        self.write(block, node(root_oid, struct.unpack_from('<Q', root, 16)[0], typ, sub,
                               struct.unpack_from('<H', root, 32)[0], recs, bytes(root[BS - 40:])))
        struct.pack_into('<Q', v, 176, max(struct.unpack_from('<Q', v, 176)[0], 1000))
        self.write(vol, seal(v))

    def add_encrypted_volume(self, name):
        omap_tree, entries, vol = self.volume()
        v = self.read(vol)
        struct.pack_into('<Q', v, 8, 1030)
        v[704:960] = name.encode().ljust(256, b'\0')
        v[264] &= 0xFE
        at = 9000
        self.write(at, seal(v))
        entries.append((struct.pack('<QQ', 1030, 1), struct.pack('<IIQ', 0, BS, at)))
        root = self.read(omap_tree)
        typ, sub = struct.unpack_from('<II', root, 24)
        self.write(omap_tree, node(struct.unpack_from('<Q', root, 8)[0], struct.unpack_from('<Q', root, 16)[0],
                                   typ, sub, struct.unpack_from('<H', root, 32)[0], entries, bytes(root[BS - 40:])))
        base, n = struct.unpack_from('<Q', self.sb, 112)[0], struct.unpack_from('<I', self.sb, 104)[0]
        for b in [0] + [base + i for i in range(n)]:
            s = self.read(b)
            if s[32:36] != b'NXSB':
                continue
            struct.pack_into('<I', s, 180, max(2, struct.unpack_from('<I', s, 180)[0]))
            struct.pack_into('<Q', s, 192, 1030)
            self.write(b, seal(s))


def mkapfs(path, size):
    subprocess.run(['truncate', '-s', '0', path], check=True)
    subprocess.run(['truncate', '-s', size, path], check=True)
    subprocess.run(['mkapfs', '-L', 'Zelto', path], check=True, stdout=subprocess.DEVNULL)


def stale(img, size, files):
    mkapfs(img, size)
    c = Container(img)
    leaves = (files + PER_LEAF - 1) // PER_LEAF
    # Spread over the container past mkapfs's metadata (around block 20000).
    first = 22000
    step = (c.count - first - 2 * PER_LEAF) // leaves
    fid = 100
    for n in range(leaves):
        at = first + n * step
        recs = []
        for i in range(min(PER_LEAF, files - n * PER_LEAF)):
            recs += file_records(fid, 2, 'arquivo_%07d.pdf' % fid, 2048, at + 1 + i)
            c.write(at + 1 + i, b'%PDF-1.4 ' + b'%07d' % fid + b'x' * 2032)
            fid += 1
        c.write(at, node(0x100000 + n, 1, 3, 14, 2, order(recs)))


def disk(out):
    with tempfile.TemporaryDirectory() as tmp:
        vols = []
        for i in range(2):
            vol = os.path.join(tmp, 'vol%d' % i)
            mkapfs(vol, '128M')
            c = Container(vol)
            c.add_live(folder_records(20, 2, 'docs'))
            if i == 0:
                data = b'%PDF-1.4\n' + bytes(range(256)) * 40
                c.write(8192, data)
                c.write(8300, node(0x5000, 1, 3, 14, 2, order(file_records(30, 20, 'apagado.pdf', len(data), 8192))))
            else:
                c.add_encrypted_volume('Cofre <i>x</i>')
            c.f.close()
            vols.append(vol)
        subprocess.run(['truncate', '-s', '0', out], check=True)
        subprocess.run(['truncate', '-s', '262M', out], check=True)
        subprocess.run(['sgdisk', '-n', '1:2048:+128M', '-t', '1:AF0A', '-n', '2:0:+128M', '-t', '2:AF0A', out],
                       check=True, stdout=subprocess.DEVNULL)
        for i, vol in enumerate(vols):
            subprocess.run(['dd', 'if=' + vol, 'of=' + out, 'bs=1M', 'seek=%d' % (1 + 128 * i),
                            'conv=notrunc,sparse', 'status=none'], check=True)


if __name__ == '__main__':
    if sys.argv[1] == 'disk':
        disk(sys.argv[2])
    else:
        stale(sys.argv[2], sys.argv[3], int(sys.argv[4]))
