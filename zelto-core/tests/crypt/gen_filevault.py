#!/usr/bin/env python3
"""Builds FileVault 2 (Core Storage) test volumes around FAT, NTFS and HFS+.

gen_filevault.py OUT

No Debian tool creates Core Storage volumes, so this writes them from the
published layout, as far as libfvde's fvdeinfo and fvdemount accept them: the
volume header with the metadata key, the metadata block (its size, the volume
groups descriptor with both copies of the encrypted metadata, the volume
group's property list), the encrypted metadata (AES-XTS, one 8192-byte unit
per block, each a checksummed block) with the logical volume's segment, its
property list (size and family identifier) and the family's encryption
context with the wrapped keys (PBKDF2-HMAC-SHA-256 and RFC 3394), and the
logical volume's data encrypted with AES-128-XTS. fvde unlocks only a volume
whose logical volume holds HFS+ (fv-hfs); fv-ntfs also writes its family
identifier and size in forms fvde refuses and our reader takes.

For each volume NAME it writes NAME.img, NAME.plain (the logical volume's
plaintext, cut to a multiple of 512 bytes), NAME.key (the volume key in
hexadecimal) and NAME.layout (the data offset and the logical volume size).
The password is in `password`; fv-hfs's other crypto user's is in
`password-other`.
"""

import base64
import hashlib
import os
import random
import struct
import subprocess
import sys
import uuid

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

PASSWORD = "senha do FileVault"
OTHER_PASSWORD = "outra senha"  # a second crypto user, listed first on fv-hfs
BLOCK = 4096
META = 8192

rng = random.Random(20261215)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def xts_encrypt(key, tweak_key, unit, number):
    enc = Cipher(algorithms.AES(key + tweak_key), modes.XTS(struct.pack("<QQ", number, 0))).encryptor()
    return enc.update(unit) + enc.finalize()


def crc32c(data, crc=0xFFFFFFFF):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def block_header(kind, size):
    """A Core Storage block: checksum, its initial value, version, type, the
    transaction that wrote it (fvde takes a volume's segments only from a
    transaction above 0) and the block size."""
    b = bytearray(size)
    struct.pack_into("<IIHH", b, 0, 0, 0xFFFFFFFF, 1, kind)
    struct.pack_into("<Q", b, 16, 1)
    struct.pack_into("<I", b, 48, size)
    return b


def seal_checksum(b):
    struct.pack_into("<I", b, 0, crc32c(bytes(b[8:])))
    return b


def plist(pairs):
    # Core Storage writes a bare <dict> (no XML declaration, no <plist>
    # element), without white space between a key and its value, and ends it
    # with a NUL that its recorded size counts.
    body = "".join("<key>%s</key><%s>%s</%s>" % (k, t, v, t.split()[0]) for k, t, v in pairs)
    return ("<dict>" + body + "</dict>").encode() + b"\0"


def xml_block(kind, at, xml):
    b = block_header(kind, META)
    start = 512
    b[start:start + len(xml)] = xml
    struct.pack_into("<II", b, at, start, len(xml))
    return seal_checksum(b)


def make_fs(path, kind, size):
    with open(path, "wb") as f:
        f.truncate(size)
    if kind == "fat":
        subprocess.run(["mkfs.fat", "-n", "ZELTO", path], check=True, stdout=subprocess.DEVNULL)
        payload = path + ".payload"
        with open(payload, "wb") as f:
            f.write(rand(size // 5))
        subprocess.run(["mcopy", "-i", path, payload, "::DADOS.BIN"], check=True)
        os.remove(payload)
    elif kind == "hfs":
        # FileVault 2 holds HFS+, and fvde takes a key as right only when the
        # logical volume then reads as HFS+. xorriso writes an HFS+ volume
        # inside an Apple partition map: its Apple_HFS partition, padded to
        # the size, is the file system.
        src = path + ".src"
        os.makedirs(src)
        with open(os.path.join(src, "DADOS.BIN"), "wb") as f:
            f.write(rand(size // 4))
        with open(os.path.join(src, "LEIA.TXT"), "w") as f:
            f.write("FileVault 2\n")
        iso = path + ".iso"
        subprocess.run(["xorriso", "-as", "mkisofs", "-hfsplus", "-o", iso, src], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(iso, "rb") as f:
            disc = f.read()
        os.remove(iso)
        for name in os.listdir(src):
            os.remove(os.path.join(src, name))
        os.rmdir(src)
        unit = struct.unpack_from(">H", disc, 2)[0]
        for i in range(1, struct.unpack_from(">I", disc, 512 + 4)[0] + 1):
            entry = disc[i * 512:(i + 1) * 512]
            if entry[:2] == b"PM" and entry[48:80].rstrip(b"\0") == b"Apple_HFS":
                start, count = struct.unpack_from(">II", entry, 8)
                volume = disc[start * unit:(start + count) * unit]
                assert volume[1024:1026] == b"H+" and len(volume) <= size
                return volume + bytes(size - len(volume))
        raise SystemExit("xorriso wrote no Apple_HFS partition")
    else:
        subprocess.run(["mkntfs", "-q", "-F", "-Q", "-L", "ZELTO", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def build(out, name, fs_kind, fs_size, iterations, family_text, size_text, lv_extra, passwords):
    fs = make_fs(os.path.join(out, name + ".fs"), fs_kind, fs_size)
    os.remove(os.path.join(out, name + ".fs"))
    lv_size = fs_size + lv_extra  # the declared size; the volume reads its multiple of 512
    meta_key, pv_id, lvg_id = rand(16), rand(16), rand(16)
    family = uuid.UUID(bytes=rand(16))
    volume_key, kek, salt = rand(16), rand(16), rand(16)

    meta_block = 1  # the metadata block
    enc_block = 4  # the encrypted metadata
    data_block = 16  # the logical volume's data
    total = data_block * BLOCK + fs_size + 2 * BLOCK

    header = block_header(0x0010, 512)
    struct.pack_into("<I", header, 48, 512)  # bytes per sector
    struct.pack_into("<Q", header, 64, total)
    header[88:90] = b"CS"
    struct.pack_into("<I", header, 90, 1)
    struct.pack_into("<II", header, 96, BLOCK, META)
    struct.pack_into("<QQQQ", header, 104, meta_block, meta_block, meta_block, meta_block)
    struct.pack_into("<II", header, 168, 16, 2)
    header[176:192] = meta_key
    header[304:320] = pv_id
    header[320:336] = lvg_id
    seal_checksum(header)

    # The encrypted metadata: the data offset, the volume plist, the keys.
    def passphrase_struct(password, salt):
        derived = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, max(iterations, 1), 16)
        p = bytearray(284)
        struct.pack_into("<II", p, 0, 3, len(salt))  # PBKDF2-HMAC-SHA-256, the salt's size
        p[8:24] = salt
        struct.pack_into("<II", p, 24, 16, 24)  # AES key wrap, the wrapped KEK's size
        p[32:56] = aes_key_wrap(derived, kek)
        struct.pack_into("<I", p, 168, iterations)
        return p

    pass_structs = [passphrase_struct(p, salt if p == PASSWORD else rand(16)) for p in passwords]
    vol_struct = bytearray(256)
    vol_struct[8:32] = aes_key_wrap(kek, volume_key)

    b64 = lambda b: "\n\t" + base64.encodebytes(bytes(b)).decode().replace("\n", "\n\t")
    blocks = []
    # The logical volume's segments: one entry (logical block 0, its number of
    # blocks, the physical block where it starts).
    seg = block_header(0x0305, META)
    struct.pack_into("<I", seg, 64, 1)
    struct.pack_into("<QI", seg, 72 + 8, 0, fs_size // BLOCK)
    struct.pack_into("<I", seg, 72 + 32, data_block)
    blocks.append(seal_checksum(seg))
    blocks.append(xml_block(0x001A, 128, plist([
        ("com.apple.corestorage.lv.familyUUID", "string", family_text(family)),
        ("com.apple.corestorage.lv.name", "string", "ZELTO"),
        ("com.apple.corestorage.lv.size", "integer size=\"64\"", size_text(lv_size)),
    ])))
    # The logical volume family's encryption context: its users' wrapped KEKs
    # and the wrapped volume keys, of which the AES-XTS one is the second.
    users = "<array>%s</array>" % "".join(
        "<dict><key>PassphraseWrappedKEKStruct</key><data>%s</data></dict>" % b64(p) for p in pass_structs)
    vkeys = ("<array><dict><key>BlockAlgorithm</key><string>None</string></dict>"
             "<dict><key>BlockAlgorithm</key><string>AES-XTS</string>"
             "<key>KEKWrappedVolumeKeyStruct</key><data>%s</data></dict></array>" % b64(vol_struct))
    context = ("<key>ConversionInfo</key><dict><key>ConversionStatus</key><string>Complete</string></dict>"
               "<key>CryptoUsers</key>%s<key>WrappedVolumeKeys</key>%s" % (users, vkeys))
    blocks.append(xml_block(0x0019, 112, plist([("com.apple.corestorage.lvf.encryption.context", "dict", context)])))

    # The metadata block: its size, the volume groups descriptor (the
    # encrypted metadata's size in blocks and both copies' first blocks) and
    # the volume group's property list.
    enc_copy = enc_block + len(blocks) * META // BLOCK
    assert enc_copy + len(blocks) * META // BLOCK <= data_block
    meta = block_header(0x0011, META)
    struct.pack_into("<I", meta, 64, META)
    struct.pack_into("<I", meta, 220, 1024)
    struct.pack_into("<QQQQQQ", meta, 1024, 0, len(blocks) * META // BLOCK, 0, 0, enc_block, enc_copy)
    lvg_xml = plist([("com.apple.corestorage.lvg.uuid", "string", str(uuid.UUID(bytes=lvg_id)).upper())])
    struct.pack_into("<III", meta, 224, 2048, len(lvg_xml), len(lvg_xml))
    meta[2048:2048 + len(lvg_xml)] = lvg_xml
    seal_checksum(meta)

    img = bytearray(total)
    img[0:512] = header
    img[meta_block * BLOCK:meta_block * BLOCK + META] = meta
    for i, blk in enumerate(blocks):
        at = enc_block * BLOCK + i * META
        img[at:at + META] = xts_encrypt(meta_key, pv_id, bytes(blk), i)
        at += (enc_copy - enc_block) * BLOCK
        img[at:at + META] = xts_encrypt(meta_key, pv_id, bytes(blk), i)
    tweak_key = hashlib.sha256(volume_key + family.bytes).digest()[:16]
    base = data_block * BLOCK
    for s in range(0, fs_size, 512):
        img[base + s:base + s + 512] = xts_encrypt(volume_key, tweak_key, fs[s:s + 512], s // 512)

    plain = fs[: lv_size // 512 * 512]
    with open(os.path.join(out, name + ".img"), "wb") as f:
        f.write(img)
    with open(os.path.join(out, name + ".plain"), "wb") as f:
        f.write(plain)
    with open(os.path.join(out, name + ".key"), "w") as f:
        f.write(volume_key.hex())
    with open(os.path.join(out, name + ".layout"), "w") as f:
        f.write("data %d\nsize %d\nfamily %s\n" % (base, lv_size, family.bytes.hex()))


VOLUMES = [
    # name, file system, size, PBKDF2 iterations, family identifier text, size text, bytes over the file system,
    # the crypto users' passwords
    ("fv-fat", "fat", 4 << 20, 1000, lambda u: str(u).upper(), lambda n: "0x%x" % n, 0, [PASSWORD]),
    ("fv-ntfs", "ntfs", 4 << 20, 0, lambda u: u.hex, lambda n: "%x" % n, 1, [PASSWORD]),
    # The one fvde can unlock (the others hold no HFS+): the independent check.
    ("fv-hfs", "hfs", 2 << 20, 2000, lambda u: str(u).upper(), lambda n: "0x%x" % n, 0, [OTHER_PASSWORD, PASSWORD]),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "password"), "w") as f:
        f.write(PASSWORD)
    with open(os.path.join(out, "password-other"), "w") as f:
        f.write(OTHER_PASSWORD)
    for v in VOLUMES:
        build(out, *v)


if __name__ == "__main__":
    main()
