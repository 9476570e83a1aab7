#!/usr/bin/env python3
"""Splits a disk image into the members of a Linux md style array.

Test helper, written apart from the array reader so that the two check each
other: its own layout tables and its own GF(2^8) (polynomial 0x11D) for the
RAID 6 syndrome, computed over whole chunks held as Python integers.

    striper.py IMAGE OUTDIR LEVEL MEMBERS CHUNK [LAYOUT] [--near N] [--far N] [--offset]

LEVEL: linear, r0, r1, r4, r5, r6, r10. Writes OUTDIR/m0 ... in array order.
The image is padded with zeros to whole stripes; linear splits it into
MEMBERS nearly equal parts (the last one takes the rest).
"""
import argparse
import os



def mul2(v, width):
    """g * v for every byte of a width-byte integer."""
    ones = int.from_bytes(b"\x01" * width, "little")
    low7 = int.from_bytes(b"\x7f" * width, "little")
    high = (v >> 7) & ones
    return ((v & low7) << 1) ^ (high * 0x1D)


def parity_member(layout, n, stripe):
    s = stripe % n
    if layout in ("left-asymmetric", "left-symmetric"):
        return n - 1 - s
    if layout in ("right-asymmetric", "right-symmetric"):
        return s
    if layout == "parity-first":
        return 0
    return n - 1  # parity-last


def r5_data_members(layout, n, stripe):
    p = parity_member(layout, n, stripe)
    if layout.endswith("symmetric") and not layout.endswith("asymmetric"):
        return [(p + 1 + i) % n for i in range(n - 1)]
    return [m for m in range(n) if m != p]


def r6_members(layout, n, stripe):
    """(P, Q, data members in data-index order)."""
    s = stripe % n
    if layout in ("left-asymmetric", "left-symmetric"):
        p = n - 1 - s
        q = (p + 1) % n
    elif layout in ("right-asymmetric", "right-symmetric"):
        p = s
        q = (s + 1) % n
    elif layout == "parity-first":
        p, q = 0, 1
    else:
        p, q = n - 2, n - 1
    if layout in ("left-symmetric", "right-symmetric"):
        data = [(p + 2 + i) % n for i in range(n - 2)]
    elif layout == "parity-first":
        data = [i + 2 for i in range(n - 2)]
    elif layout == "parity-last":
        data = list(range(n - 2))
    else:
        data = [m for m in range(n) if m not in (p, q)]
    return p, q, data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("outdir")
    ap.add_argument("level")
    ap.add_argument("members", type=int)
    ap.add_argument("chunk", type=int)
    ap.add_argument("layout", nargs="?", default="left-symmetric")
    ap.add_argument("--near", type=int, default=1)
    ap.add_argument("--far", type=int, default=1)
    ap.add_argument("--offset", action="store_true")
    a = ap.parse_args()
    with open(a.image, "rb") as f:
        img = f.read()
    n, c = a.members, a.chunk
    os.makedirs(a.outdir, exist_ok=True)

    def chunk_of(w):
        piece = img[w * c:(w + 1) * c]
        return piece + b"\0" * (c - len(piece))

    chunks = (len(img) + c - 1) // c if c else 0
    if a.level == "linear":
        part = len(img) // n
        members = []
        for i in range(n):
            members.append(img[i * part:] if i == n - 1 else img[i * part:(i + 1) * part])
    elif a.level == "r1":
        members = [img] * n
    elif a.level == "r0":
        rows = (chunks + n - 1) // n
        members = [bytearray(rows * c) for _ in range(n)]
        for w in range(chunks):
            members[w % n][(w // n) * c:(w // n + 1) * c] = chunk_of(w)
    elif a.level in ("r4", "r5"):
        d = n - 1
        stripes = (chunks + d - 1) // d
        members = [bytearray(stripes * c) for _ in range(n)]
        for s in range(stripes):
            p = parity_member(a.layout, n, s)
            parity = 0
            for i, m in enumerate(r5_data_members(a.layout, n, s)):
                data = chunk_of(s * d + i)
                members[m][s * c:(s + 1) * c] = data
                parity ^= int.from_bytes(data, "little")
            members[p][s * c:(s + 1) * c] = parity.to_bytes(c, "little")
    elif a.level == "r6":
        d = n - 2
        stripes = (chunks + d - 1) // d
        members = [bytearray(stripes * c) for _ in range(n)]
        for s in range(stripes):
            p, q, data_members = r6_members(a.layout, n, s)
            pv = qv = 0
            values = []
            for i, m in enumerate(data_members):
                data = chunk_of(s * d + i)
                members[m][s * c:(s + 1) * c] = data
                values.append(int.from_bytes(data, "little"))
            for v in reversed(values):  # Horner: Q = sum g^k D_k
                qv = mul2(qv, c) ^ v
                pv ^= v
            members[p][s * c:(s + 1) * c] = pv.to_bytes(c, "little")
            members[q][s * c:(s + 1) * c] = qv.to_bytes(c, "little")
    elif a.level == "r10":
        nc, fc = a.near, a.far
        rows = (chunks * nc + n - 1) // n + 1  # one spare row for wrapped copies
        area = rows * c * (fc if a.offset else 1)
        size = area if a.offset else area * fc
        stride = c if a.offset else area
        members = [bytearray(size) for _ in range(n)]
        for w in range(chunks):
            data = chunk_of(w)
            first, row = (w * nc) % n, (w * nc) // n
            base = row * c * (fc if a.offset else 1)
            near = []
            dev, off = first, base
            for _ in range(nc):
                near.append((dev, off))
                dev += 1
                if dev == n:
                    dev, off = 0, off + c
            for k in range(fc):
                for dev, off in near:
                    members[(dev + k * nc) % n][off + k * stride:off + k * stride + c] = data
    else:
        raise SystemExit("unknown level " + a.level)
    # Stretches of zeros are left as holes rather than written: most of a
    # test disk is empty, and writing it cost more than striping it.
    block = 1 << 16
    zeros = bytes(block)
    for i, m in enumerate(members):
        view = memoryview(m)
        with open(os.path.join(a.outdir, "m%d" % i), "wb") as f:
            for start in range(0, len(view), block):
                piece = view[start:start + block]
                if piece != zeros[:len(piece)]:
                    f.seek(start)
                    f.write(piece)
            f.truncate(len(view))


if __name__ == "__main__":
    main()
