#!/usr/bin/env python3
"""Writes the PDF and office test documents of the metadata tests into a folder.

PDFs are written object by object with a correct cross-reference table, so
that pdfinfo reads them as any PDF; office files go through zipfile, stored
and deflated, with the damage the tests need patched in afterwards.
"""
import os
import struct
import sys
import zipfile


def pdf(path, info, pages_tree=None, extra_objects=()):
    """info: the information dictionary's body; pages_tree: (root count, [kid counts])."""
    objs = []
    counts = pages_tree or (1, [])
    objs.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    kid_counts = counts[1]
    kids = []
    next_id = 4 + len(extra_objects)
    leaf_pages = counts[0] - sum(kid_counts)
    nodes = []
    for c in kid_counts:
        nodes.append((next_id, c))
        next_id += 1 + c
    for _ in range(leaf_pages):
        kids.append(next_id)
        next_id += 1
    kid_refs = " ".join("%d 0 R" % k for k, _ in nodes) + " " + " ".join("%d 0 R" % k for k in kids)
    objs.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kid_refs.strip(), counts[0])).encode())
    objs.append(b"<< " + info + b" >>")
    objs.extend(extra_objects)
    page = b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 200] >>"
    for node_id, c in nodes:
        refs = " ".join("%d 0 R" % (node_id + 1 + i) for i in range(c))
        objs.append(("<< /Type /Pages /Parent 2 0 R /Kids [%s] /Count %d >>" % (refs, c)).encode())
        for _ in range(c):
            objs.append(page % node_id)
    for _ in range(leaf_pages):
        objs.append(page % 2)
    out = bytearray(b"%PDF-1.6\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 3 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def write_pdfs(d):
    pdf(os.path.join(d, "literal.pdf"),
        b"/Title (Relat\\363rio \\(final\\)) /Author (Ana\\tMaria) /Subject (Contas \\\\ 2021)"
        b" /CreationDate (D:20210503142201+02'00') /ModDate (D:20220101)",
        (12, [3]))
    title = "Ação ✓".encode("utf-16-be")
    pdf(os.path.join(d, "hex.pdf"),
        b"/Title <FEFF" + title.hex().upper().encode() + b"> /Producer (Zelt\\363 tests)", (2, []))
    # The information dictionary names its title by reference; an outline
    # item further on carries the same text as a literal.
    pdf(os.path.join(d, "indirect.pdf"), b"/Title 4 0 R /Creator (hand)", (1, []),
        [b"(Mesmo titulo)", b"<< /Title (Mesmo titulo) /Parent 1 0 R >>"])


def patch_total(path, total):
    with open(path, "r+b") as f:
        data = f.read()
        at = data.rfind(b"PK\x05\x06")
        f.seek(at + 8)
        f.write(struct.pack("<HH", total, total))


CORE = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties"
 xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:title>{title}</dc:title><dc:subject>Auditoria</dc:subject>
<dc:creator>Ana Souza</dc:creator><cp:lastModifiedBy>Bruno</cp:lastModifiedBy><cp:keywords>a, b</cp:keywords>
<dcterms:created xsi:type="dcterms:W3CDTF">2021-05-03T14:22:01Z</dcterms:created>
<dcterms:modified xsi:type="dcterms:W3CDTF">2021-05-04T09:10:11.250Z</dcterms:modified></cp:coreProperties>"""
APP = """<?xml version="1.0"?><Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">
<Application>Microsoft Office Word</Application><Pages>4</Pages><Words>812</Words><Company>Zeltó &amp; Cia</Company>
</Properties>"""
META = """<?xml version="1.0" encoding="UTF-8"?><office:document-meta
 xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/"
 xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0"><office:meta>
<meta:initial-creator>Carla</meta:initial-creator><dc:creator>Davi</dc:creator><dc:title>Ata &lt;3&gt;</dc:title>
<meta:generator>LibreOffice/7.4</meta:generator><meta:creation-date>2020-01-02T03:04:05.678900000</meta:creation-date>
<dc:date>2020-02-03T04:05:06</dc:date></office:meta></office:document-meta>"""


def write_office(d):
    for name, method in (("deflated.docx", zipfile.ZIP_DEFLATED), ("stored.xlsx", zipfile.ZIP_STORED),
                         ("deflated.pptx", zipfile.ZIP_DEFLATED)):
        with zipfile.ZipFile(os.path.join(d, name), "w", method) as z:
            z.writestr("[Content_Types].xml", "<Types/>")
            z.writestr("docProps/core.xml", CORE.format(title="Relatório &amp; anexos"))
            z.writestr("docProps/app.xml", APP)
    with zipfile.ZipFile(os.path.join(d, "meta.odt"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
        z.writestr("meta.xml", META)
    # core.xml of 5 MiB: beyond what is read.
    with zipfile.ZipFile(os.path.join(d, "big.docx"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("docProps/core.xml", CORE.format(title="x" * (5 << 20)))
        z.writestr("docProps/app.xml", APP)
    # 6,000 members with core.xml first and app.xml last, the end record
    # claiming 60,000: only the first 5,000 entries are read.
    path = os.path.join(d, "many.docx")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("docProps/core.xml", CORE.format(title="Muitos"))
        for i in range(5998):
            z.writestr("f/%d" % i, "")
        z.writestr("docProps/app.xml", APP)
    patch_total(path, 60000)


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_pdfs(out)
    write_office(out)
