#!/usr/bin/env python3
"""Writes an AFF4 volume for the reader's tests from a JSON description, with
Python's zipfile and independent chunk compressors (python3-snappy,
python3-lz4's block format, zlib and raw deflate).

Description (argv[1], a JSON file):
  out: the volume's path
  zip64: force ZIP64 records on every member (optional)
  streams: list of image streams, each
    urn, data (path of the stream's bytes), chunk_size, chunks_in_segment,
    compression ("none", "snappy", "lz4", "zlib", "deflate"),
    size (optional: stated size; default the data's length; null: not stated),
    omit_bevies, omit_indexes (bevy numbers whose member is left out),
    deflate_members (store the bevy members deflated in the ZIP)
  maps: list of map streams: urn, size, entries [[mapped, length, target_offset,
    target_id], ...], idx (the target list's text)
  image: urn, data_stream, types (list of terms), size (optional)
  turtle: text used instead of the generated metadata (optional)
  leave_out: member names not written (optional)
"""
import json
import struct
import sys
import zipfile
import zlib

import lz4.block
import snappy

AFF4 = "http://aff4.org/Schema#"
METHODS = {
    "none": None,
    "snappy": "http://code.google.com/p/snappy/",
    "lz4": "https://code.google.com/p/lz4/",
    "zlib": "https://www.ietf.org/rfc/rfc1950.txt",
    "deflate": "https://tools.ietf.org/html/rfc1951",
}


def member_base(urn):
    return urn.replace(":", "%3A").replace("/", "%2F")


def compress(kind, data):
    if kind == "snappy":
        return snappy.compress(data)
    if kind == "lz4":
        return lz4.block.compress(data, store_size=False)
    if kind == "zlib":
        return zlib.compress(data)
    if kind == "deflate":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    return data


def main():
    d = json.load(open(sys.argv[1]))
    members = []
    turtle = ["@prefix aff4: <%s> ." % AFF4, "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .", ""]
    for s in d.get("streams", []):
        data = open(s["data"], "rb").read()
        cs, cis = s["chunk_size"], max(1, s["chunks_in_segment"])
        base = member_base(s["urn"])
        chunks = [data[i:i + cs] for i in range(0, len(data), cs)]
        for b in range(0, max(1, (len(chunks) + cis - 1) // cis)):
            body, index = b"", b""
            for c in chunks[b * cis:(b + 1) * cis]:
                packed = compress(s["compression"], c)
                if len(c) == cs and len(packed) >= cs:
                    packed = c
                index += struct.pack("<QI", len(body), len(packed))
                body += packed
            name = "%s/%08d" % (base, b)
            if b not in s.get("omit_bevies", []):
                members.append((name, body, s.get("deflate_members", False)))
            if b not in s.get("omit_indexes", []):
                members.append((name + ".index", index, s.get("deflate_members", False)))
        lines = ["<%s>" % s["urn"], "    a aff4:ImageStream ;"]
        if METHODS[s["compression"]]:
            lines.append("    aff4:compressionMethod <%s> ;" % METHODS[s["compression"]])
        size = s.get("size", len(data))
        if size is not None:
            lines.append('    aff4:size "%d"^^xsd:long ;' % size)
        lines.append('    aff4:chunkSize "%d"^^xsd:int ;' % cs)
        lines.append('    aff4:chunksInSegment "%d"^^xsd:int .' % s["chunks_in_segment"])
        turtle += lines + [""]
    for m in d.get("maps", []):
        base = member_base(m["urn"])
        members.append((base + "/map", b"".join(struct.pack("<QQQI", *e) for e in m["entries"]), False))
        members.append((base + "/idx", m["idx"].encode(), False))
        turtle += ["<%s>" % m["urn"], "    a aff4:Map ;", '    aff4:size "%d"^^xsd:long .' % m["size"], ""]
    img = d.get("image")
    if img:
        lines = ["<%s>" % img["urn"], "    a %s ;" % " , ".join(img["types"])]
        if "size" in img:
            lines.append('    aff4:size "%d"^^xsd:long ;' % img["size"])
        lines.append("    aff4:dataStream <%s> ." % img["data_stream"])
        turtle += lines + [""]
    text = d.get("turtle", "\n".join(turtle))
    leave_out = set(d.get("leave_out", []))
    with zipfile.ZipFile(d["out"], "w", allowZip64=True) as z:
        everything = [("container.description", b"aff4://volume", False)] + members + \
                     [("information.turtle", text.encode(), True)]
        for name, body, deflated in everything:
            if name in leave_out:
                continue
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
            with z.open(info, "w", force_zip64=d.get("zip64", False)) as f:
                f.write(body)


main()
