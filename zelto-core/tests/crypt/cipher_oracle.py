#!/usr/bin/env python3
# Decrypts sectors with python3-cryptography, building the IV from the
# sector number and offset by its own reading of the IV rules, so the crypt
# tests compare with code that shares nothing with the reader's. One case a
# line on standard input, one line of hex out for each:
#   MODE KEY IVMODE IVKEY S B DATA   (hex for keys and data; "-" for none)
# MODE: xts (KEY = data key + tweak key), cbc, or diffuser (KEY = data key +
# sector key; IVMODE, IVKEY and S unused). XTS with AES-192, which the
# library lacks, is built here from AES-ECB as IEEE 1619 defines it.
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def unhex(t):
    return b"" if t == "-" else bytes.fromhex(t)


def ecb_encrypt(k, block):
    e = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def ecb_decrypt(k, data):
    d = Cipher(algorithms.AES(k), modes.ECB()).decryptor()
    return d.update(data) + d.finalize()


def xts_by_hand(k1, k2, iv, data):
    t = int.from_bytes(ecb_encrypt(k2, iv), "little")
    out = b""
    for i in range(0, len(data), 16):
        tb = t.to_bytes(16, "little")
        c = bytes(x ^ y for x, y in zip(data[i:i + 16], tb))
        out += bytes(x ^ y for x, y in zip(ecb_decrypt(k1, c), tb))
        t <<= 1
        if t >> 128:
            t = (t & (2**128 - 1)) ^ 0x87
    return out


def iv_for(data_key, ivmode, ivkey, s, b):
    if ivmode == "plain64":
        return struct.pack("<Q", s) + bytes(8)
    if ivmode == "plain":
        return struct.pack("<I", s % 2**32) + bytes(12)
    if ivmode == "plain64be":
        return bytes(8) + struct.pack(">Q", s)
    if ivmode == "essiv":
        return ecb_encrypt(hashlib.sha256(data_key).digest(), struct.pack("<Q", s) + bytes(8))
    if ivmode.startswith("sector_index:"):
        return struct.pack("<Q", b // int(ivmode[13:])) + bytes(8)
    if ivmode == "encrypted_offset":
        return ecb_encrypt(ivkey, struct.pack("<Q", b) + bytes(8))
    raise SystemExit("unknown IV mode " + ivmode)


def decrypt(mode, key, ivmode, ivkey, s, b, data):
  whole = len(data) // 16 * 16
  if mode == "xts":
    half = len(key) // 2
    iv = iv_for(key[:half], ivmode, ivkey, s, b)
    if half == 24:
        return xts_by_hand(key[:half], key[half:], iv, data[:whole]) + data[whole:]
    d = Cipher(algorithms.AES(key), modes.XTS(iv)).decryptor()
    return d.update(data[:whole]) + d.finalize() + data[whole:]
  elif mode == "cbc":
    d = Cipher(algorithms.AES(key), modes.CBC(iv_for(key, ivmode, ivkey, s, b))).decryptor()
    return d.update(data[:whole]) + d.finalize() + data[whole:]
  elif mode == "diffuser":
    half = len(key) // 2
    dk, sk = key[:half], key[half:]
    e = struct.pack("<Q", b) + bytes(8)
    d = Cipher(algorithms.AES(dk), modes.CBC(ecb_encrypt(dk, e))).decryptor()
    buf = bytearray(d.update(data[:whole]) + d.finalize() + data[whole:])
    n = len(buf) // 4
    w = list(struct.unpack("<%dI" % n, bytes(buf[: 4 * n])))
    M = 0xFFFFFFFF

    def rotl(v, r):
        return ((v << r) | (v >> (32 - r))) & M if r else v

    for _ in range(3):
        for i in range(n):
            w[i] = (w[i] + (w[(i + 2) % n] ^ rotl(w[(i + 5) % n], (0, 10, 0, 25)[i % 4]))) & M
    for _ in range(5):
        for i in range(n):
            w[i] = (w[i] + (w[(i - 2) % n] ^ rotl(w[(i - 5) % n], (9, 0, 13, 0)[i % 4]))) & M
    buf[: 4 * n] = struct.pack("<%dI" % n, *w)
    e2 = bytearray(e)
    e2[15] = 0x80
    k = ecb_encrypt(sk, e) + ecb_encrypt(sk, bytes(e2))
    return bytes(x ^ k[i % 32] for i, x in enumerate(buf))
  raise SystemExit("unknown mode " + mode)


for line in sys.stdin:
    if not line.strip():
        continue
    mode, key, ivmode, ivkey, s, b, data = line.split()
    print(decrypt(mode, unhex(key), ivmode, unhex(ivkey), int(s), int(b), unhex(data)).hex())
