#!/usr/bin/env python3
# Fills the data area of a LUKS volume with known plaintext encrypted under
# its master key, by python3-cryptography, independently of the reader under
# test: luks_payload.py IMG KEYHEX CIPHER DATA_OFFSET SECTOR_SIZE IV_TWEAK PLAIN_OUT
import hashlib
import random
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

img, keyfile, cipher_spec, offset, sector, tweak, plain_out = sys.argv[1:8]
offset, sector, tweak = int(offset), int(sector), int(tweak)
key = bytes.fromhex(open(keyfile).read().strip())
_, mode, iv_name = cipher_spec.split("-", 2)

with open(img, "r+b") as f:
    f.seek(0, 2)
    size = (f.tell() - offset) // sector * sector
    rng = random.Random(cipher_spec + img)
    plain = bytes(rng.getrandbits(8) for _ in range(size))
    out = bytearray()
    for pos in range(0, size, sector):
        s = tweak + pos // 512
        if iv_name == "plain64":
            iv = struct.pack("<Q", s) + bytes(8)
        elif iv_name == "plain":
            iv = struct.pack("<I", s & 0xFFFFFFFF) + bytes(12)
        elif iv_name.startswith("essiv:"):
            salt = hashlib.new(iv_name[6:], key).digest()
            e = Cipher(algorithms.AES(salt), modes.ECB()).encryptor()
            iv = e.update(struct.pack("<Q", s) + bytes(8)) + e.finalize()
        else:
            raise SystemExit("IV " + iv_name)
        if mode == "xts":
            c = Cipher(algorithms.AES(key), modes.XTS(iv))
        else:
            c = Cipher(algorithms.AES(key), modes.CBC(iv))
        e = c.encryptor()
        out += e.update(plain[pos:pos + sector]) + e.finalize()
    f.seek(offset)
    f.write(out)
with open(plain_out, "wb") as p:
    p.write(plain)
