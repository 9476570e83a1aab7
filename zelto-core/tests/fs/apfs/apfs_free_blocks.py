#!/usr/bin/env python3
"""Prints the free block runs of an APFS container, one "first count" line
per run, from its space manager's bitmaps: the newest checkpoint map that
maps the space manager, its chunk-info blocks, and one bit per block (clear
means free). Written apart from the reader as its oracle."""
import struct
import sys


def main(path):
    with open(path, 'rb') as f:
        data = f.read(4096)
        bs = struct.unpack_from('<I', data, 36)[0]
        count = struct.unpack_from('<Q', data, 40)[0]

        def block(n):
            f.seek(n * bs)
            return f.read(bs)

        desc_blocks, = struct.unpack_from('<I', data, 104)
        desc_base, = struct.unpack_from('<Q', data, 112)
        sm_oid, = struct.unpack_from('<Q', data, 152)
        best = None
        for i in range(desc_blocks):
            b = block(desc_base + i)
            if struct.unpack_from('<H', b, 24)[0] != 0x0C:
                continue
            xid, = struct.unpack_from('<Q', b, 16)
            n, = struct.unpack_from('<I', b, 36)
            for j in range(n):
                oid, paddr = struct.unpack_from('<QQ', b, 40 + 40 * j + 24)
                if oid == sm_oid and (best is None or xid > best[0]):
                    best = (xid, paddr)
        sm = block(best[1])
        cib_count, = struct.unpack_from('<I', sm, 64)
        addr_off, = struct.unpack_from('<I', sm, 80)
        free = []
        for k in range(cib_count):
            cib = block(struct.unpack_from('<Q', sm, addr_off + 8 * k)[0])
            for e in range(struct.unpack_from('<I', cib, 36)[0]):
                first, n, _, bitmap = struct.unpack_from('<QIIQ', cib, 48 + 32 * e)
                n = min(n, count - first)
                if bitmap == 0:
                    free.append([first, n])
                    continue
                bits = block(bitmap)
                for j in range(min(n, bs * 8)):
                    if not (bits[j // 8] >> (j % 8)) & 1:
                        if free and free[-1][0] + free[-1][1] == first + j:
                            free[-1][1] += 1
                        else:
                            free.append([first + j, 1])
        free.sort()
        merged = []
        for a, n in free:
            if merged and merged[-1][0] + merged[-1][1] >= a:
                merged[-1][1] = max(merged[-1][1], a + n - merged[-1][0])
            else:
                merged.append([a, n])
        for a, n in merged:
            print(a, n)


if __name__ == '__main__':
    main(sys.argv[1])
