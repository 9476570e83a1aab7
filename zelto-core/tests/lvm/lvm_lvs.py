#!/usr/bin/env python3
"""Test helper for the LVM2 fixtures, in two roles.

    lvm_lvs.py add BACKUP OUT        append the test's logical volumes to a
                                     vgcfgbackup text (five PVs pv0..pv4,
                                     1 MiB extents)
    lvm_lvs.py place LVS PVMAP NAME IMAGE EXTENT STRIPER
                                     write IMAGE into the volume NAME: the
                                     extents lvs reported (LVS: lines of
                                     name|segtype|stripe size|pe ranges, all
                                     volumes), striped, mirrored or split into
                                     md members by STRIPER as the segment says.
                                     PVMAP: lines of "device file pe_start".
    lvm_lvs.py many BACKUP OUT COUNT append COUNT small linear volumes (a large
                                     text for the metadata ring tests)
"""
import os
import subprocess
import sys
import tempfile


def lv(name, segments, visible=True):
    status = '["READ", "WRITE", "VISIBLE"]' if visible else '["READ", "WRITE"]'
    body = "\t\t%s {\n\t\t\tid = \"%s\"\n\t\t\tstatus = %s\n\t\t\tflags = []\n\t\t\tsegment_count = %d\n" % (
        name, lv_id(name), status, len(segments))
    for i, s in enumerate(segments, 1):
        body += "\n\t\t\tsegment%d {\n%s\t\t\t}\n" % (i, "".join("\t\t\t\t%s\n" % line for line in s))
    return body + "\t\t}\n"


def lv_id(name):
    import hashlib
    h = hashlib.sha256(name.encode()).hexdigest()
    alpha = "".join("abcdefghijklmnopqrstuvwxyzABCDEF"[int(c, 16) * 2 % 32] for c in h[:32])
    return "-".join([alpha[0:6], alpha[6:10], alpha[10:14], alpha[14:18], alpha[18:22], alpha[22:26], alpha[26:32]])


def linear(start, count, pv, pv_start):
    return ["start_extent = %d" % start, "extent_count = %d" % count, 'type = "striped"', "stripe_count = 1",
            'stripes = ["%s", %d]' % (pv, pv_start)]


def raid(kind, name, count, legs, stripe_size=128):
    """A raid LV over (pv, meta extent, image start, image extents) legs."""
    out = []
    raids = []
    for i, (pv, meta, start, ext) in enumerate(legs):
        out.append(lv("%s_rmeta_%d" % (name, i), [linear(0, 1, pv, meta)], visible=False))
        out.append(lv("%s_rimage_%d" % (name, i), [linear(0, ext, pv, start)], visible=False))
        raids += ['"%s_rmeta_%d"' % (name, i), '"%s_rimage_%d"' % (name, i)]
    seg = ["start_extent = 0", "extent_count = %d" % count, 'type = "%s"' % kind, "device_count = %d" % len(legs)]
    if kind != "raid1":
        seg.append("stripe_size = %d" % stripe_size)
    seg += ["region_size = 1024", "raids = [%s]" % ", ".join(raids)]
    return [lv(name, [seg])] + out


def test_lvs():
    out = [lv("lin", [linear(0, 40, "pv0", 0)])]
    out.append(lv("str", [["start_extent = 0", "extent_count = 16", 'type = "striped"', "stripe_count = 2",
                           "stripe_size = 128", 'stripes = ["pv1", 0, "pv2", 0]']]))
    out += raid("raid1", "r1", 16, [("pv0", 40, 41, 16), ("pv1", 8, 9, 16)])
    out.append(lv("mir", [["start_extent = 0", "extent_count = 40", 'type = "mirror"', "mirror_count = 2",
                           "region_size = 1024", 'mirrors = ["mir_mimage_0", 0, "mir_mimage_1", 0]']]))
    out.append(lv("mir_mimage_0", [linear(0, 40, "pv2", 8)], visible=False))
    out.append(lv("mir_mimage_1", [linear(0, 40, "pv3", 0)], visible=False))
    out += raid("raid5_ls", "r5", 16, [("pv2", 48, 49, 8), ("pv3", 40, 41, 8), ("pv4", 0, 1, 8)])
    out += raid("raid6", "r6", 24, [("pv0", 57, 58, 8), ("pv1", 25, 26, 8), ("pv2", 57, 58, 8),
                                    ("pv3", 49, 50, 8), ("pv4", 9, 10, 8)])
    return "".join(out)


def insert_lvs(backup, lvs):
    text = open(backup).read()
    # The group section ends with the last closing brace of the text; the
    # logical volumes go in just before it.
    end = text.rindex("}")
    return text[:end] + "\n\tlogical_volumes {\n\n" + lvs + "\t}\n" + text[end:]


def place(lvs_file, pvmap_file, name, image, extent, striper):
    table = {}
    for line in open(lvs_file):
        parts = [p.strip() for p in line.split("|")]
        if len(parts) == 4 and parts[0]:
            table[parts[0].strip("[]")] = (parts[1], int(parts[2] or 0), parts[3].split())
    pvs = {}
    for line in open(pvmap_file):
        dev, path, pe_start = line.split()
        pvs[dev] = (path, int(pe_start))
    data = open(image, "rb").read()
    write_lv(table, pvs, name, data, extent, striper)


def ranges(piece):
    dev, rng = piece.rsplit(":", 1)
    a, b = rng.split("-")
    return dev, int(a), int(b) - int(a) + 1


def write_lv(table, pvs, name, data, extent, striper):
    segtype, stripe, specs = table[name]
    parts = [ranges(s) for s in specs]
    if segtype == "linear" or (segtype == "striped" and len(parts) == 1):
        dev, start, count = parts[0]
        assert len(data) <= count * extent
        write_pv(pvs, dev, start * extent, data)
    elif segtype == "striped":
        n = len(parts)
        for unit in range((len(data) + stripe - 1) // stripe):
            dev, start, _ = parts[unit % n]
            write_pv(pvs, dev, start * extent + (unit // n) * stripe, data[unit * stripe:(unit + 1) * stripe])
    elif segtype == "mirror":
        for dev, start, _ in parts:
            write_lv(table, pvs, dev, data, extent, striper)
    elif segtype.startswith("raid"):
        level = {"raid1": "r1", "raid5_ls": "r5", "raid6_zr": "r6", "raid6": "r6"}[segtype]
        images = [p for p in parts]
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in")
            open(src, "wb").write(data)
            subprocess.run([sys.executable, striper, src, tmp, level, str(len(images)), str(stripe or 65536),
                            "left-symmetric"], check=True)
            for i, (image, _, _) in enumerate(images):
                member = open(os.path.join(tmp, "m%d" % i), "rb").read()
                write_lv(table, pvs, image, member, extent, striper)
    else:
        raise SystemExit("segment type %s not placed" % segtype)


def write_pv(pvs, dev, offset, data):
    path, pe_start = pvs[dev]
    # The PV's data area is still zeros: writing only the pieces that are not
    # keeps the cached fixture sparse.
    piece = 65536
    with open(path, "r+b") as f:
        for at in range(0, len(data), piece):
            chunk = data[at:at + piece]
            if chunk.count(0) != len(chunk):
                f.seek(pe_start + offset + at)
                f.write(chunk)


def many(backup, out, count):
    lvs = "".join(lv("lv%04d" % i, [linear(0, 1, "pv0", i)]) for i in range(count))
    open(out, "w").write(insert_lvs(backup, lvs))


def main():
    if sys.argv[1] == "add":
        open(sys.argv[3], "w").write(insert_lvs(sys.argv[2], test_lvs()))
    elif sys.argv[1] == "place":
        place(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), sys.argv[7])
    elif sys.argv[1] == "many":
        many(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
