"""Encoders of the two Apple codings that Debian has no tool for, ADC and
LZFSE (raw, LZVN and entropy-coded blocks), for the tests' fixtures.

Written from the formats' published descriptions, kept apart from the
decoders under test on purpose: they share no code and no tables with them.
Compression ratio is no aim; every kind of code the decoders must read is
emitted somewhere.

Run as a program it writes test streams into a folder:

    apple_codecs.py lzfse|adc FOLDER

with NAME.lzfse or NAME.adc and NAME.raw (the plaintext) for each case below.
"""
import random
import struct
import sys

# ---------------------------------------------------------------------------
# A greedy LZ77 parse shared by the encoders


def matches(data, start, end, max_dist, min_len, max_len, history=0):
    """Parses data[start:end] into (literals, match_len, distance) triples;
    matches may reach back to position `history` (earlier blocks) but never
    past `end`. The last triple may have match_len 0."""
    table = {}
    for i in range(max(history, start - max_dist), start):
        if i + 3 <= len(data):
            table.setdefault(data[i:i + 3], []).append(i)
    out = []
    lit_start = start
    i = start
    while i < end:
        best_len, best_dist = 0, 0
        key = data[i:i + 3]
        cands = table.get(key, []) if i + 3 <= end else []
        for j in reversed(cands[-16:]):
            d = i - j
            if d > max_dist:
                break
            n = 0
            limit = min(max_len, end - i)
            while n < limit and data[j + n] == data[i + n]:
                n += 1
            if n > best_len:
                best_len, best_dist = n, d
        if best_len >= min_len:
            out.append((data[lit_start:i], best_len, best_dist))
            for k in range(i, i + best_len):
                if k + 3 <= len(data):
                    table.setdefault(data[k:k + 3], []).append(k)
            i += best_len
            lit_start = i
        else:
            if i + 3 <= len(data):
                table.setdefault(key, []).append(i)
            i += 1
    if lit_start < end or not out:
        out.append((data[lit_start:end], 0, 0))
    return out


# ---------------------------------------------------------------------------
# ADC


def adc_encode(data):
    """Literal runs of up to 128 bytes, two-byte codes (3..18 bytes at a
    distance under 1024) and three-byte codes (4..67 bytes at 16 bits);
    a copy starts distance + 1 bytes back and may overlap itself."""
    out = bytearray()
    pending = bytearray()

    def flush():
        for k in range(0, len(pending), 128):
            piece = pending[k:k + 128]
            out.append(0x80 | (len(piece) - 1))
            out.extend(piece)
        pending.clear()

    at = 0
    for lit, n, dist in matches(data, 0, len(data), 65536, 3, 67):
        pending.extend(lit)
        at += len(lit)
        d = dist - 1
        if n == 0:
            pass
        elif n <= 18 and d < 1024:
            flush()
            out.extend((((n - 3) << 2) | (d >> 8), d & 0xFF))
        elif n >= 4:
            flush()
            out.append(0x40 | (n - 4))
            out.extend(struct.pack(">H", d))
        else:  # three bytes too far for a two-byte code: kept as literals
            pending.extend(data[at:at + n])
        at += n
    flush()
    return bytes(out)


# ---------------------------------------------------------------------------
# LZFSE

L_EXTRA = [0] * 16 + [2, 3, 5, 8]
M_EXTRA = [0] * 16 + [3, 5, 8, 11]
D_EXTRA = [s // 4 for s in range(64)]


def bases(extra):
    b = [0]
    for e in extra[:-1]:
        b.append(b[-1] + (1 << e))
    return b


L_BASE, M_BASE, D_BASE = bases(L_EXTRA), bases(M_EXTRA), bases(D_EXTRA)
MAX_L = L_BASE[-1] + (1 << L_EXTRA[-1]) - 1
MAX_M = M_BASE[-1] + (1 << M_EXTRA[-1]) - 1
MAX_D = D_BASE[-1] + (1 << D_EXTRA[-1]) - 1


def symbol_of(v, base, extra):
    for s in range(len(base) - 1, -1, -1):
        if v >= base[s]:
            assert v - base[s] < (1 << extra[s])
            return s
    raise ValueError(v)


def normalize(counts, nstates):
    """Frequencies summing to nstates, at least 1 for every used symbol."""
    total = sum(counts)
    if total == 0:
        return [0] * len(counts)
    freq = [max(1, c * nstates // total) if c else 0 for c in counts]
    while sum(freq) > nstates:
        i = max(range(len(freq)), key=lambda k: freq[k])
        freq[i] -= 1
    i = max(range(len(freq)), key=lambda k: counts[k])
    freq[i] += nstates - sum(freq)
    return freq


def states_of(freq, nstates):
    """For each state: (symbol, bits, delta), spread as the format spreads
    them: each symbol's states in a row, in symbol order."""
    table = []
    for sym, f in enumerate(freq):
        if not f:
            continue
        k = nstates.bit_length() - f.bit_length()
        j0 = ((2 * nstates) >> k) - f
        for j in range(f):
            if j < j0:
                table.append((sym, k, ((f + j) << k) - nstates))
            else:
                table.append((sym, k - 1, (j - j0) << (k - 1)))
    return table


class Encoder:
    """Finds, for a symbol and the state the decoder must reach next, the
    state to be in and the bits that lead there."""

    def __init__(self, freq, nstates):
        self.table = states_of(freq, nstates)
        self.nstates = nstates
        self.by_symbol = {}
        for s, (sym, k, delta) in enumerate(self.table):
            self.by_symbol.setdefault(sym, []).append((s, k, delta))

    def step(self, sym, nxt):
        for s, k, delta in self.by_symbol[sym]:
            if delta <= nxt < delta + (1 << k):
                return s, k, nxt - delta
        raise AssertionError("no state")


class BitWriter:
    def __init__(self):
        self.acc = 0
        self.n = 0

    def push(self, v, n):
        assert 0 <= v < (1 << n) or n == 0 and v == 0
        self.acc |= v << self.n
        self.n += n

    def finish(self):
        nbytes = (self.n + 7) // 8
        # Eight leading zero bytes: bits the decoder never needs.
        return b"\0" * 8 + self.acc.to_bytes(nbytes, "little"), self.n - 8 * nbytes


def freq_code(v):
    if v < 2:
        return (v << 1), 2
    if v < 4:
        return ((v - 2) << 2) | 1, 3
    if v < 8:
        return ((v - 4) << 3) | 3, 5
    if v < 24:
        return ((v - 8) << 4) | 7, 8
    return ((v - 24) << 4) | 15, 14


def fse_block(data, start, end):
    """One entropy-coded block per 30000 bytes, so that no block passes the
    format's caps of 40000 literals and 10000 matches."""
    out = b""
    while end - start > 30000:
        out += fse_one_block(data, start, start + 30000)
        start += 30000
    return out + fse_one_block(data, start, end)


def fse_one_block(data, start, end):
    triples = []
    for lit, n, dist in matches(data, start, end, MAX_D, 4, MAX_M, history=0):
        while len(lit) > MAX_L:
            triples.append((lit[:MAX_L], 0, 0))
            lit = lit[MAX_L:]
        triples.append((lit, n, dist))
    literals = b"".join(t[0] for t in triples)
    n_literals = (len(literals) + 3) & ~3
    literals = literals + b"\0" * (n_literals - len(literals))
    assert n_literals <= 40000 and len(triples) <= 10000
    # Distances: 0 repeats the previous one; used now and then.
    lmd = []
    prev = 0
    for lit, n, dist in triples:
        d = 0 if (n and dist == prev) or n == 0 else dist
        if n:
            prev = dist
        lmd.append((len(lit), n, d))

    l_sym = [symbol_of(l, L_BASE, L_EXTRA) for l, _, _ in lmd]
    m_sym = [symbol_of(m, M_BASE, M_EXTRA) for _, m, _ in lmd]
    d_sym = [symbol_of(d, D_BASE, D_EXTRA) for _, _, d in lmd]

    def counts(syms, n):
        c = [0] * n
        for s in syms:
            c[s] += 1
        return c

    l_freq = normalize(counts(l_sym, 20), 64)
    m_freq = normalize(counts(m_sym, 20), 64)
    d_freq = normalize(counts(d_sym, 64), 256)
    lit_freq = normalize(counts(literals, 256), 1024)

    # Literals, pushed last first; four states take turns.
    lit_enc = Encoder(lit_freq, 1024)
    w = BitWriter()
    state = [0, 0, 0, 0]
    for i in range(n_literals - 1, -1, -1):
        c = i % 4
        s, k, bits = lit_enc.step(literals[i], state[c])
        w.push(bits, k)
        state[c] = s
    lit_payload, lit_bits = w.finish()
    lit_states = state

    encs = [(Encoder(l_freq, 64), L_BASE, L_EXTRA), (Encoder(m_freq, 64), M_BASE, M_EXTRA),
            (Encoder(d_freq, 256), D_BASE, D_EXTRA)]
    w = BitWriter()
    st = [0, 0, 0]
    for t in range(len(lmd) - 1, -1, -1):
        for which in (2, 1, 0):  # the decoder reads L, M, D: push D, M, L
            enc, base, extra = encs[which]
            v = lmd[t][which]
            sym = symbol_of(v, base, extra)
            s, k, bits = enc.step(sym, st[which])
            e = extra[sym]
            w.push((bits << e) | (v - base[sym]), k + e)
            st[which] = s
    lmd_payload, lmd_bits = w.finish()

    fw = BitWriter()
    for f in l_freq + m_freq + d_freq + lit_freq:
        fw.push(*freq_code(f))
    freq_bytes = fw.acc.to_bytes((fw.n + 7) // 8, "little")
    header_size = 32 + len(freq_bytes)
    f0 = n_literals | (len(lit_payload) << 20) | (len(lmd) << 40) | ((lit_bits + 7) << 60)
    f1 = (lit_states[0] | (lit_states[1] << 10) | (lit_states[2] << 20) | (lit_states[3] << 30)
          | (len(lmd_payload) << 40) | ((lmd_bits + 7) << 60))
    f2 = header_size | (st[0] << 32) | (st[1] << 42) | (st[2] << 52)
    head = b"bvx2" + struct.pack("<IQQQ", end - start, f0, f1, f2) + freq_bytes
    return head + lit_payload + lmd_payload


def lzvn_block(data, start, end):
    out = bytearray(b"\x0e")  # a no-operation, which decoders must skip
    prev = 0

    def literal_op(lit):
        for k in range(0, len(lit), 271):
            piece = lit[k:k + 271]
            if len(piece) < 16:
                out.append(0xE0 | len(piece))
            else:
                out.extend((0xE0, len(piece) - 16))
            out.extend(piece)

    def match_more(n):
        while n:
            piece = min(n, 271)
            if piece < 16:
                out.append(0xF0 | piece)
            else:
                out.extend((0xF0, piece - 16))
            n -= piece

    for lit, n, dist in matches(data, start, end, 65535, 3, 10 ** 9):
        if n == 0:
            literal_op(lit)
            continue
        attach = len(lit) % 4
        literal_op(lit[:len(lit) - attach])
        lit = lit[len(lit) - attach:]
        caps = {0: 10, 1: 8, 2: 6, 3: 4}  # longest match beside L literals
        if dist == prev and attach == 0:
            match_more(n)
            continue
        if dist == prev and attach:
            first = min(n, caps[attach])
            out.append((attach << 6) | ((first - 3) << 3) | 6)
        elif dist < 0x600:
            first = min(n, caps[attach])
            out.extend(((attach << 6) | ((first - 3) << 3) | (dist >> 8), dist & 0xFF))
        elif dist < 0x4000:
            first = min(n, 34)
            m = first - 3
            out.extend((0xA0 | (attach << 3) | (m >> 2), ((dist << 2) & 0xFC) | (m & 3), dist >> 6))
        else:
            first = min(n, caps[attach])
            out.extend(((attach << 6) | ((first - 3) << 3) | 7, dist & 0xFF, dist >> 8))
        out.extend(lit)
        prev = dist
        if n - first:
            match_more(n - first)
    out.extend(b"\x06" + b"\0" * 7)
    return b"bvxn" + struct.pack("<II", end - start, len(out)) + bytes(out)


def raw_block(data, start, end):
    return b"bvx-" + struct.pack("<I", end - start) + data[start:end]


def lzfse_encode(data, plan, end=True):
    """plan: (kind, length) pieces in order, kind "raw", "lzvn" or "fse";
    the last piece takes what is left when its length is None."""
    out = bytearray()
    at = 0
    for kind, length in plan:
        stop = len(data) if length is None else at + length
        out += {"raw": raw_block, "lzvn": lzvn_block, "fse": fse_block}[kind](data, at, stop)
        at = stop
    assert at == len(data)
    if end:
        out += b"bvx$"
    return bytes(out)


def sample(seed, n):
    """Text with repeats near and far, runs, and some noise."""
    r = random.Random(seed)
    words = [b"disco", b"setor", b"arquivo", b"imagem", b"evidencia", b"bloco", b"exame"]
    out = bytearray()
    while len(out) < n:
        k = r.random()
        if k < 0.6:
            out += r.choice(words) + b" "
        elif k < 0.7:
            out += bytes([r.randrange(256)]) * r.randrange(1, 400)
        elif k < 0.8 and len(out) > 70000:
            a = r.randrange(len(out) - 70000, len(out) - 1000)  # far back
            out += out[a:a + r.randrange(3, 3000)]
        else:
            out += r.randbytes(r.randrange(1, 40))
    return bytes(out[:n])


def lzfse_cases():
    text = sample(1, 300000)
    rnd = random.Random(2).randbytes(30000)
    return {
        "raw-only": (rnd[:1000], [("raw", None)]),
        "lzvn-only": (text[:60000], [("lzvn", None)]),
        "fse-only": (text[:60000], [("fse", None)]),
        "mixed": (text, [("fse", 80000), ("raw", 1000), ("lzvn", 100000), ("fse", None)]),
        "noise-fse": (rnd, [("fse", None)]),
        "zeros-fse": (b"\0" * 70000, [("fse", None)]),
        "empty": (b"", []),
    }


def adc_cases():
    text = sample(3, 200000)
    return {
        "text": text,
        "noise": random.Random(4).randbytes(5000),  # literal runs of 128 bytes
        "runs": b"a" * 300 + b"ab" * 200 + b"xyz" * 100,  # overlapping copies
        "one": b"A",
    }


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("lzfse", "adc"):
        sys.exit(__doc__)
    kind, folder = sys.argv[1:]
    if kind == "adc":
        for name, data in adc_cases().items():
            with open(f"{folder}/{name}.adc", "wb") as f:
                f.write(adc_encode(data))
            with open(f"{folder}/{name}.raw", "wb") as f:
                f.write(data)
        return
    for name, (data, plan) in lzfse_cases().items():
        with open(f"{folder}/{name}.lzfse", "wb") as f:
            f.write(lzfse_encode(data, plan))
        with open(f"{folder}/{name}.raw", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
