#!/usr/bin/env python3
"""Rebuilds an audit trail from its parsed entries and compares byte for byte.

Written from the line rules alone, without the C++ writer: each entry is
parsed with Python's own JSON reader, written again (members in their fixed
order, examiner only when present, minimal string escaping, the members of
every object in the detail in ascending byte order of their names), chained
with SHA-256 over prev, a line feed and the hashed text, and the resulting
line must equal the stored one exactly. The whole file must be such lines.

Prints "<entries> <last hash>" and exits 0 when everything matches; prints
the first difference and exits 1 otherwise.
"""
import hashlib
import json
import sys

ZERO = "0" * 64
SHORT = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def text(s):
    out = ['"']
    for ch in s:
        if ch in SHORT:
            out.append(SHORT[ch])
        elif ord(ch) < 0x20:
            out.append("\\u00%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def value(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return "[" + ",".join(value(e) for e in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(text(k) + ":" + value(v[k]) for k in keys) + "}"
    raise ValueError("no rule for %r" % (v,))


def hashed_text(e, seq, prev):
    members = [("seq", str(seq)), ("time", text(e["time"])), ("user", text(e["user"])), ("host", text(e["host"]))]
    if e.get("examiner") is not None:
        members.append(("examiner", text(e["examiner"])))
    members += [("version", text(e["version"])), ("action", text(e["action"])), ("detail", value(e["detail"])),
                ("prev", text(prev))]
    return "{" + ",".join('"%s":%s' % m for m in members) + "}"


def main(path):
    data = open(path, "rb").read()
    lines = data.split(b"\n")
    if lines[-1] != b"":
        print("the trail does not end in a line feed")
        return 1
    prev = ZERO
    for seq, stored in enumerate(lines[:-1], start=1):
        entry = json.loads(stored.decode("utf-8"))
        body = hashed_text(entry, seq, prev)
        digest = hashlib.sha256(prev.encode() + b"\n" + body.encode("utf-8")).hexdigest()
        rebuilt = (body[:-1] + ',"hash":"' + digest + '"}').encode("utf-8")
        if rebuilt != stored:
            print("line %d differs:\n  stored  %r\n  rebuilt %r" % (seq, stored, rebuilt))
            return 1
        prev = digest
    print(len(lines) - 1, prev)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
