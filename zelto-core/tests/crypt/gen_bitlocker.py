#!/usr/bin/env python3
"""Builds BitLocker test volumes around FAT and NTFS file systems.

gen_bitlocker.py OUT

No Debian tool creates BitLocker volumes, so this writes them from the
published layout: the FVE metadata blocks (version 2), the volume master key
protected by a password, a recovery password, a .BEK startup key or a clear
key (AES-CCM), the full-volume key, and the sectors encrypted with one of the
methods 0x8000-0x8005 (AES-CBC with and without the diffuser, AES-XTS).

For each volume NAME it writes NAME.img (the BitLocker volume), NAME.plain
(the plaintext a reader must return: the file system with the regions that
hold metadata reading as zeros), NAME.key (the full-volume key material in
hexadecimal) and, when it has one, NAME.bek (the startup key file). The
passwords and the recovery password are in `password`, `wide-password` and
`recovery`.
"""

import hashlib
import os
import random
import struct
import subprocess
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM

PASSWORD = "Senha de teste 2026"
# Windows hashes a password as UTF-16: characters outside the Basic
# Multilingual Plane as surrogate pairs (dislocker does not open this one).
WIDE_PASSWORD = "Senha \u00e7\u00e3o \U0001F511"
RECOVERY_GROUPS = [11 * q for q in (1234, 54321, 65535, 7, 40000, 2, 33333, 60000)]
RECOVERY = "-".join("%06d" % g for g in RECOVERY_GROUPS)
SIGNATURE = b"-FVE-FS-"
WIN7_ID = bytes.fromhex("3BD66749292ED84A8399F6A339E3D001")
TOGO_ID = bytes.fromhex("3B4DA89280DD0E4D9E4EB1E3284EAED8")
FILETIME = 132500000000000000  # a fixed time, so volumes are reproducible

PROTECT_CLEAR, PROTECT_BEK, PROTECT_RECOVERY, PROTECT_PASSWORD = 0x0000, 0x0200, 0x0800, 0x2000

rng = random.Random(20261214)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def aes_ecb_encrypt(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


# ---- key derivation -------------------------------------------------------

_stretched = {}


def stretch(initial, salt):
    """2^20 rounds of SHA-256 over last hash, initial hash, salt, counter."""
    k = (initial, salt)
    if k not in _stretched:
        last = bytes(32)
        for counter in range(1 << 20):
            last = hashlib.sha256(last + initial + salt + struct.pack("<Q", counter)).digest()
        _stretched[k] = last
    return _stretched[k]


def password_key(password, salt):
    once = hashlib.sha256(password.encode("utf-16-le")).digest()
    return stretch(hashlib.sha256(once).digest(), salt)


def recovery_key(salt):
    raw = b"".join(struct.pack("<H", g // 11) for g in RECOVERY_GROUPS)
    return stretch(hashlib.sha256(raw).digest(), salt)


# ---- FVE entries ----------------------------------------------------------

def entry(entry_type, value_type, data, version=1):
    return struct.pack("<HHHH", 8 + len(data), entry_type, value_type, version) + data


def key_entry(method, key):
    return entry(0, 1, struct.pack("<I", method) + key)


def ccm_entry(key, plaintext_entry, entry_type=0):
    """An AES-CCM entry: nonce, tag, ciphertext (the tag is CCM's encrypted MAC)."""
    nonce = struct.pack("<QI", FILETIME, rng.getrandbits(32))
    sealed = AESCCM(key, tag_length=16).encrypt(nonce, plaintext_entry, None)
    return entry(entry_type, 5, nonce + sealed[-16:] + sealed[:-16])


def stretch_entry(salt):
    return entry(0, 3, struct.pack("<I", 0x1000) + salt)


def vmk_entry(guid, protection, subentries):
    data = guid + struct.pack("<QHH", FILETIME, 0, protection) + subentries
    return entry(2, 8, data)


def unicode_entry(entry_type, text):
    return entry(entry_type, 2, (text + "\0").encode("utf-16-le"))


def bek_file(guid, key, volume_guid):
    ext = guid + struct.pack("<Q", FILETIME) + unicode_entry(0, "ZELTO.BEK") + key_entry(0x2002, key)
    entries = entry(6, 9, ext)
    header = struct.pack("<III I", 48 + len(entries), 1, 48, 48 + len(entries)) + volume_guid
    header += struct.pack("<IHHQ", 1, 0, 0, FILETIME)
    assert len(header) == 48
    return header + entries


# ---- sector ciphers -------------------------------------------------------

def rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & 0xFFFFFFFF if r else x


def diffuser_encrypt(data_key, sector_key, sector, offset):
    """BitLocker's AES-CBC with the diffuser, encryption direction."""
    e = struct.pack("<Q", offset) + bytes(8)
    e2 = e[:15] + b"\x80"
    k = aes_ecb_encrypt(sector_key, e) + aes_ecb_encrypt(sector_key, e2)
    buf = bytes(b ^ k[i % 32] for i, b in enumerate(sector))
    n = len(buf) // 4
    d = list(struct.unpack("<%dI" % n, buf))
    ra, rb = (9, 0, 13, 0), (0, 10, 0, 25)
    for _ in range(5):  # undo diffuser A
        for i in range(n - 1, -1, -1):
            d[i] = (d[i] - (d[(i - 2) % n] ^ rotl(d[(i - 5) % n], ra[i % 4]))) & 0xFFFFFFFF
    for _ in range(3):  # undo diffuser B
        for i in range(n - 1, -1, -1):
            d[i] = (d[i] - (d[(i + 2) % n] ^ rotl(d[(i + 5) % n], rb[i % 4]))) & 0xFFFFFFFF
    buf = struct.pack("<%dI" % n, *d)
    iv = aes_ecb_encrypt(data_key, e)
    enc = Cipher(algorithms.AES(data_key), modes.CBC(iv)).encryptor()
    return enc.update(buf) + enc.finalize()


def diffuser_decrypt(data_key, sector_key, sector, offset):
    e = struct.pack("<Q", offset) + bytes(8)
    e2 = e[:15] + b"\x80"
    iv = aes_ecb_encrypt(data_key, e)
    dec = Cipher(algorithms.AES(data_key), modes.CBC(iv)).decryptor()
    buf = dec.update(sector) + dec.finalize()
    n = len(buf) // 4
    d = list(struct.unpack("<%dI" % n, buf))
    ra, rb = (9, 0, 13, 0), (0, 10, 0, 25)
    for _ in range(3):
        for i in range(n):
            d[i] = (d[i] + (d[(i + 2) % n] ^ rotl(d[(i + 5) % n], rb[i % 4]))) & 0xFFFFFFFF
    for _ in range(5):
        for i in range(n):
            d[i] = (d[i] + (d[(i - 2) % n] ^ rotl(d[(i - 5) % n], ra[i % 4]))) & 0xFFFFFFFF
    k = aes_ecb_encrypt(sector_key, e) + aes_ecb_encrypt(sector_key, e2)
    return bytes(b ^ k[i % 32] for i, b in enumerate(struct.pack("<%dI" % n, *d)))


class Method:
    def __init__(self, method, material, sector_size):
        self.method, self.m, self.ss = method, material, sector_size

    def encrypt(self, sector, offset):
        m = self.m
        if self.method in (0x8000, 0x8001):
            n = 16 if self.method == 0x8000 else 32
            return diffuser_encrypt(m[:n], m[32:32 + n], sector, offset)
        if self.method in (0x8002, 0x8003):
            n = 16 if self.method == 0x8002 else 32
            iv = aes_ecb_encrypt(m[:n], struct.pack("<Q", offset) + bytes(8))
            enc = Cipher(algorithms.AES(m[:n]), modes.CBC(iv)).encryptor()
            return enc.update(sector) + enc.finalize()
        n = 16 if self.method == 0x8004 else 32
        tweak = struct.pack("<Q", offset // self.ss) + bytes(8)
        enc = Cipher(algorithms.AES(m[:2 * n]), modes.XTS(tweak)).encryptor()
        return enc.update(sector) + enc.finalize()

    def decrypt(self, sector, offset):
        m = self.m
        if self.method in (0x8000, 0x8001):
            n = 16 if self.method == 0x8000 else 32
            return diffuser_decrypt(m[:n], m[32:32 + n], sector, offset)
        if self.method in (0x8002, 0x8003):
            n = 16 if self.method == 0x8002 else 32
            iv = aes_ecb_encrypt(m[:n], struct.pack("<Q", offset) + bytes(8))
            dec = Cipher(algorithms.AES(m[:n]), modes.CBC(iv)).decryptor()
            return dec.update(sector) + dec.finalize()
        n = 16 if self.method == 0x8004 else 32
        tweak = struct.pack("<Q", offset // self.ss) + bytes(8)
        dec = Cipher(algorithms.AES(m[:2 * n]), modes.XTS(tweak)).decryptor()
        return dec.update(sector) + dec.finalize()


MATERIAL = {0x8000: 64, 0x8001: 64, 0x8002: 16, 0x8003: 32, 0x8004: 32, 0x8005: 64}


# ---- file systems ---------------------------------------------------------

def make_fs(path, kind, size, sector, payload=True):
    with open(path, "wb") as f:
        f.truncate(size)
    if kind == "fat":
        subprocess.run(["mkfs.fat", "-S", str(sector), "-n", "ZELTO", path], check=True, stdout=subprocess.DEVNULL)
        if not payload:
            with open(path, "rb") as f:
                return bytearray(f.read())
        payload = path + ".payload"
        with open(payload, "wb") as f:
            f.write(rand(size // 6))
        subprocess.run(["mcopy", "-i", path, payload, "::DADOS.BIN"], check=True)
        os.remove(payload)
    else:
        subprocess.run(["mkntfs", "-q", "-F", "-Q", "-s", str(sector), "-L", "ZELTO", path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return bytearray(f.read())


def zero_regions(fs, count, length, sector):
    """Free 64 KiB-aligned regions (all zeros) from the middle of the file system on."""
    found = []
    step = 65536
    at = (len(fs) // 2) // step * step
    while at + length <= len(fs) - step and len(found) < count:
        if not any(fs[at:at + length]):
            found.append(at)
            at += step * ((length + step - 1) // step)
        else:
            at += step
    if len(found) < count:
        raise SystemExit("no free room for the metadata in the file system")
    return found


# ---- the volume -----------------------------------------------------------

def build(out, name, fs_kind, size, sector, method, protectors, broken_first=False, partial=False, noise=False):
    """noise: the data sectors are random bytes, not the file system
    encrypted (a volume only for timing a whole-volume decryption)."""
    fs_path = os.path.join(out, name + ".fs")
    fs = make_fs(fs_path, fs_kind, size, sector, payload=not noise)
    os.remove(fs_path)
    reloc_size = 8192 if sector <= 4096 else sector
    meta_off = zero_regions(fs, 4, 65536, sector)
    reloc_off = meta_off[3]
    meta_off = meta_off[:3]
    material = rand(MATERIAL[method])
    volume_guid = rand(16)
    vmk = rand(32)
    salt = rand(16)

    vmks = b""
    bek = None
    for p in protectors:
        guid = rand(16)
        sealed_vmk = lambda k: ccm_entry(k, key_entry(0x2000, vmk))
        if p in ("password", "wide-password"):
            text = PASSWORD if p == "password" else WIDE_PASSWORD
            vmks += vmk_entry(guid, PROTECT_PASSWORD, stretch_entry(salt) + sealed_vmk(password_key(text, salt)))
        elif p == "recovery":
            vmks += vmk_entry(guid, PROTECT_RECOVERY, stretch_entry(salt) + sealed_vmk(recovery_key(salt)))
        elif p == "bek":
            startup = rand(32)
            vmks += vmk_entry(guid, PROTECT_BEK, unicode_entry(0, "ZELTO.BEK") + sealed_vmk(startup))
            bek = bek_file(guid, startup, volume_guid)
        elif p == "clear":
            clear = rand(32)
            vmks += vmk_entry(guid, PROTECT_CLEAR, key_entry(0x2000, clear) + sealed_vmk(clear))
    entries = unicode_entry(7, "ZELTO-TESTE " + name)
    entries += vmks
    entries += ccm_entry(vmk, key_entry(method, material), entry_type=3)
    entries += entry(15, 15, struct.pack("<QQ", reloc_off, reloc_size))
    enc_size = size if not partial else (size // 2) // sector * sector
    # The three blocks: the header, the metadata header, the entries.
    meta_size = 48 + len(entries)
    blocks = []
    for i in range(3):
        # The block's size in 16-byte units: its validation record follows.
        units = (64 + meta_size + 15) // 16
        head = SIGNATURE + struct.pack("<HHHH", units, 2, 5 if partial else 4, 4)
        head += struct.pack("<QII", enc_size, 0, reloc_size // 512)
        head += struct.pack("<QQQQ", *meta_off, reloc_off)
        assert len(head) == 64
        mhead = struct.pack("<IIII", meta_size, 1, 48, meta_size) + volume_guid
        mhead += struct.pack("<IHHQ", len(protectors) + 2, method, 1, FILETIME)
        assert len(mhead) == 48
        blocks.append(head + mhead + entries)
    # Each block is followed by its validation record: the CRC-32 of the
    # block and the SHA-256 of its metadata sealed with the volume master key.
    for i, blk in enumerate(blocks):
        sealed = ccm_entry(vmk, key_entry(0x2005, hashlib.sha256(blk[64:64 + meta_size]).digest()))
        blk = blk + bytes(16 * units - len(blk))
        blocks[i] = blk + struct.pack("<HHI", 8 + len(sealed), 2, zlib.crc32(blk)) + sealed
    if broken_first:
        blocks[0] = b"-FVE-XX-" + blocks[0][8:]

    cipher = Method(method, material, sector)
    img = bytearray(size) if not noise else bytearray(os.urandom(size))
    plain = bytearray(fs)
    for b in range(0, size if not noise else 0, sector):
        if b < enc_size:
            img[b:b + sector] = cipher.encrypt(bytes(fs[b:b + sector]), b)
        else:
            img[b:b + sector] = fs[b:b + sector]
    # The boot sectors as they were, encrypted where they are kept now.
    for b in range(0, reloc_size, sector):
        img[reloc_off + b:reloc_off + b + sector] = cipher.encrypt(bytes(fs[b:b + sector]), reloc_off + b)
    for off, blk in zip(meta_off, blocks):
        img[off:off + 65536] = bytes(65536)
        img[off:off + len(blk)] = blk
    # The BitLocker boot sector in place of the file system's.
    boot = bytearray(fs[:512])
    img[0:reloc_size] = bytes(reloc_size)
    if fs_kind == "fat":
        boot[0:3] = b"\xEB\x58\x90"
        boot[3:11] = b"MSWIN4.1"
        boot[424:440] = WIN7_ID
        boot[440:464] = struct.pack("<QQQ", *meta_off)
    else:
        boot[0:3] = b"\xEB\x58\x90"
        boot[3:11] = SIGNATURE
        boot[56:64] = bytes(8)  # the Vista metadata cluster: none
        boot[160:176] = WIN7_ID
        boot[176:200] = struct.pack("<QQQ", *meta_off)
    boot[510:512] = b"\x55\xAA"
    img[0:512] = boot
    # What a reader returns: the blocks up to the one used, and the place of
    # the boot sectors, as zeros; the later blocks decrypted as they are.
    used = 2 if broken_first else 1
    for off in meta_off[:used]:
        plain[off:off + 65536] = bytes(65536)
    for off in meta_off[used:] if not noise else []:
        for b in range(off, off + 65536, sector):
            stored = bytes(img[b:b + sector])
            plain[b:b + sector] = cipher.decrypt(stored, b) if b < enc_size else stored
    plain[reloc_off:reloc_off + reloc_size] = bytes(reloc_size)
    with open(os.path.join(out, name + ".img"), "wb") as f:
        f.write(img)
    with open(os.path.join(out, name + ".plain"), "wb") as f:
        f.write(plain)
    with open(os.path.join(out, name + ".key"), "w") as f:
        f.write(material.hex())
    with open(os.path.join(out, name + ".layout"), "w") as f:
        f.write("metadata %s\nrelocated %d %d\nencrypted %d\n" % (" ".join(map(str, meta_off)), reloc_off,
                                                                reloc_size, enc_size))
    if bek is not None:
        with open(os.path.join(out, name + ".bek"), "wb") as f:
            f.write(bek)


VOLUMES = [
    # name, file system, size, sector size, method, protectors, options
    ("xts128", "ntfs", 8 << 20, 512, 0x8004, ["password", "recovery", "bek"], {}),
    ("xts256-4k", "ntfs", 8 << 20, 4096, 0x8005, ["password", "recovery"], {}),
    ("xts128-4k", "ntfs", 8 << 20, 4096, 0x8004, ["clear"], {}),
    ("diffuser128", "fat", 2 << 20, 512, 0x8000, ["clear", "recovery"], {}),
    ("diffuser256", "fat", 2 << 20, 512, 0x8001, ["bek"], {}),
    ("cbc128", "fat", 4 << 20, 512, 0x8002, ["wide-password", "clear"], {}),
    ("cbc256", "ntfs", 4 << 20, 512, 0x8003, ["recovery", "clear"], {}),
    ("firstbroken", "ntfs", 4 << 20, 512, 0x8004, ["clear"], {"broken_first": True}),
    ("partial", "ntfs", 8 << 20, 512, 0x8004, ["clear", "password"], {"partial": True}),
]
# Built only when named: a large volume for timing the diffuser.
BENCH_VOLUMES = [
    ("bench-diffuser", "fat", 256 << 20, 512, 0x8001, ["bek"], {"noise": True}),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    only = set(sys.argv[2:])
    with open(os.path.join(out, "password"), "w") as f:
        f.write(PASSWORD)
    with open(os.path.join(out, "wide-password"), "w") as f:
        f.write(WIDE_PASSWORD)
    with open(os.path.join(out, "recovery"), "w") as f:
        f.write(RECOVERY)
    for name, fs, size, sector, method, prot, opts in VOLUMES + BENCH_VOLUMES:
        if (only and name not in only) or (not only and name.startswith("bench-")):
            continue
        build(out, name, fs, size, sector, method, prot, **opts)


if __name__ == "__main__":
    main()
