# Fills a mounted exFAT volume as a user would: about 3,000 small files with
# accented, non-Latin and emoji names in 32 folders (written one folder after
# another in turn, so that every folder's directory grows into clusters apart),
# then removes some 1,200 of them, most with `rm -rf` of whole folders.
# Writes what it did, one JSON line per file (path, size, sha256, deleted).
#   exfat_card_3000.py MOUNT_POINT LIST
import hashlib
import json
import os
import random
import shutil
import sys

root, listing = sys.argv[1], sys.argv[2]
rng = random.Random(67)
words = ["férias", "ação", "relatório", "naïve", "Ωmega", "файл", "日本語", "praia", "foto", "nota", "música", "café"]
marks = ["", "", "", "😀", "🎉🎉", "é", "ç"]
exts = ["jpg", "txt", "bin", "pdf", "mp3"]
folders = []
for i in range(24):
    name = "%s %02d%s" % (rng.choice(words), i, rng.choice(marks))
    folders.append(name)
    if i % 3 == 0:
        folders.append(name + "/sub" + rng.choice(marks))
for f in folders:
    os.makedirs(os.path.join(root, f))
files = []
for i in range(3000):
    folder = folders[i % len(folders)] if i % 10 else ""
    name = "%s%s_%04d.%s" % (rng.choice(marks), rng.choice(words), i, rng.choice(exts))
    path = os.path.join(folder, name) if folder else name
    size = rng.choice([60, 300, 1500, 4000, 5000, 9000])
    data = rng.randbytes(size)
    if path.endswith(".jpg"):
        data = b"\xff\xd8\xff\xe0" + data[4:-2] + b"\xff\xd9"
    with open(os.path.join(root, path), "wb") as f:
        f.write(data)
    files.append({"path": path, "size": size, "sha256": hashlib.sha256(data).hexdigest()})
gone = [f for f in folders if "/" not in f][1::3]
for f in gone:
    shutil.rmtree(os.path.join(root, f))
for e in files:
    folder = os.path.dirname(e["path"])
    e["deleted"] = any(folder == g or folder.startswith(g + "/") for g in gone)
for e in files[5::5]:
    if not e["deleted"]:
        os.remove(os.path.join(root, e["path"]))
        e["deleted"] = True
with open(listing, "w", encoding="utf-8") as out:
    for e in files:
        out.write(json.dumps(e, ensure_ascii=False) + "\n")
