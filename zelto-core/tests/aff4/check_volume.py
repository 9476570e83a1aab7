#!/usr/bin/env python3
"""Reads one of our AFF4 volumes with independent tools and prints what it
finds as JSON: every member (name, size, ZIP method), the statements rdflib
parses from "information.turtle", and each chunk decoded by the index with
python3-snappy, joined into the image's SHA-256, MD5 and length."""
import hashlib
import json
import struct
import sys
import zipfile

import rdflib
import snappy

AFF4 = rdflib.Namespace("http://aff4.org/Schema#")
RDF = rdflib.RDF


def one(g, s, p):
    values = list(g.objects(s, p))
    assert len(values) == 1, (s, p, values)
    return values[0]


def main():
    path = sys.argv[1]
    out = {}
    with zipfile.ZipFile(path) as z:
        out["members"] = [{"name": i.filename, "size": i.file_size, "method": i.compress_type,
                           "date": list(i.date_time)} for i in z.infolist()]
        g = rdflib.Graph()
        g.parse(data=z.read("information.turtle").decode("utf-8"), format="turtle")
        stream = next(g.subjects(RDF.type, AFF4.ImageStream))
        image = next(g.subjects(RDF.type, AFF4.Image))
        notes = next(g.subjects(RDF.type, AFF4.CaseNotes))
        volume = next(g.subjects(RDF.type, AFF4.ZipVolume))
        hashes = {str(h.datatype): str(h) for h in g.objects(stream, AFF4.hash)}
        out["turtle"] = {
            "stream_types": sorted(str(t) for t in g.objects(stream, RDF.type)),
            "image_types": sorted(str(t) for t in g.objects(image, RDF.type)),
            "chunk_size": int(one(g, stream, AFF4.chunkSize)),
            "chunks_in_segment": int(one(g, stream, AFF4.chunksInSegment)),
            "compression": str(one(g, stream, AFF4.compressionMethod)),
            "stream_size": int(one(g, stream, AFF4.size)),
            "image_size": int(one(g, image, AFF4.size)),
            "sector_count": int(one(g, image, AFF4.sectorCount)),
            "block_size": int(one(g, image, AFF4.blockSize)),
            "data_stream_is_stream": one(g, image, AFF4.dataStream) == stream,
            "sha1": hashes.get(str(AFF4.SHA1)),
            "md5": hashes.get(str(AFF4.MD5)),
            "case_number": str(one(g, notes, AFF4.caseNumber)),
            "evidence_number": str(one(g, notes, AFF4.evidenceNumber)),
            "examiner": str(one(g, notes, AFF4.examiner)),
            "notes": str(one(g, notes, AFF4.notes)),
            "volume_stored": str(one(g, volume, AFF4.stored)),
            "volume_is_container": str(volume) == z.read("container.description").decode(),
        }
        cs = out["turtle"]["chunk_size"]
        base = str(stream).replace(":", "%3A").replace("/", "%2F")
        data = bytearray()
        chunks = []
        b = 0
        while "%s/%08d" % (base, b) in z.namelist():
            bevy = z.read("%s/%08d" % (base, b))
            index = z.read("%s/%08d.index" % (base, b))
            for e in range(len(index) // 12):
                off, length = struct.unpack_from("<QI", index, e * 12)
                stored = bevy[off:off + length]
                chunk = stored if length == cs else snappy.decompress(stored)
                chunks.append([b, e, length, len(chunk)])
                data += chunk
            b += 1
        out["chunks"] = chunks
        out["data"] = {"length": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                       "md5": hashlib.md5(data).hexdigest()}
    print(json.dumps(out))


main()
