#!/usr/bin/env python3
"""Builds FileVault 2 (Core Storage) test volumes around FAT and NTFS.

gen_filevault.py OUT

No Debian tool creates Core Storage volumes, so this writes them from the
published layout: the volume header with the metadata key, the metadata
block with its group descriptor, the encrypted metadata (AES-XTS, one 8192-byte
unit per block) whose property lists hold the logical volume's size and family
identifier and the wrapped keys (PBKDF2-HMAC-SHA-256 and RFC 3394), and the
logical volume's data encrypted with AES-128-XTS.

For each volume NAME it writes NAME.img, NAME.plain (the logical volume's
plaintext, cut to a multiple of 512 bytes), NAME.key (the volume key in
hexadecimal) and NAME.layout (the data offset and the logical volume size).
The password is in `password`.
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
    """A Core Storage block: checksum, its initial value, version, type."""
    b = bytearray(size)
    struct.pack_into("<IIHH", b, 0, 0, 0xFFFFFFFF, 1, kind)
    struct.pack_into("<I", b, 48, size)
    return b


def seal_checksum(b):
    struct.pack_into("<I", b, 0, crc32c(bytes(b[8:])))
    return b


def plist(pairs):
    # Core Storage writes its property lists without white space between a
    # key and its value.
    body = "".join("<key>%s</key><%s>%s</%s>" % (k, t, v, t) for k, t, v in pairs)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0"><dict>' + body +
            "</dict></plist>\n").encode()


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
    else:
        subprocess.run(["mkntfs", "-q", "-F", "-Q", "-L", "ZELTO", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def build(out, name, fs_kind, fs_size, iterations, family_text, size_text, lv_extra):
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
    derived = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), salt, max(iterations, 1), 16)
    pass_struct = bytearray(284)
    struct.pack_into("<I", pass_struct, 0, 3)
    pass_struct[8:24] = salt
    pass_struct[32:56] = aes_key_wrap(derived, kek)
    struct.pack_into("<I", pass_struct, 168, iterations)
    vol_struct = bytearray(256)
    vol_struct[8:32] = aes_key_wrap(kek, volume_key)

    b64 = lambda b: "\n\t" + base64.encodebytes(bytes(b)).decode().replace("\n", "\n\t")
    blocks = []
    seg = block_header(0x0305, META)
    struct.pack_into("<I", seg, 104, data_block)
    blocks.append(seal_checksum(seg))
    blocks.append(xml_block(0x001A, 128, plist([
        ("com.apple.corestorage.lv.familyUUID", "string", family_text(family)),
        ("com.apple.corestorage.lv.name", "string", "ZELTO"),
        ("com.apple.corestorage.lv.size", "string", size_text(lv_size)),
    ])))
    blocks.append(xml_block(0x0019, 112, plist([
        ("PassphraseWrappedKEKStruct", "data", b64(pass_struct)),
        ("KEKWrappedVolumeKeyStruct", "data", b64(vol_struct)),
    ])))

    meta = block_header(0x0011, META)
    struct.pack_into("<I", meta, 64, META)  # the metadata size, as the header says
    struct.pack_into("<I", meta, 220, 1024)
    struct.pack_into("<QQQQQ", meta, 1024, 0, len(blocks), 0, 0, enc_block)
    seal_checksum(meta)

    img = bytearray(total)
    img[0:512] = header
    img[meta_block * BLOCK:meta_block * BLOCK + META] = meta
    for i, blk in enumerate(blocks):
        at = enc_block * BLOCK + i * META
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
    # name, file system, size, PBKDF2 iterations, family identifier text, size text, bytes over the file system
    ("fv-fat", "fat", 4 << 20, 1000, lambda u: str(u).upper(), lambda n: "0x%x" % n, 0),
    ("fv-ntfs", "ntfs", 4 << 20, 0, lambda u: u.hex, lambda n: "%x" % n, 1),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "password"), "w") as f:
        f.write(PASSWORD)
    for v in VOLUMES:
        build(out, *v)


if __name__ == "__main__":
    main()
