#!/usr/bin/env python3
"""The SQLite benchmark's database: one table t of 6.9 million rows (an
integer key, two texts, a real and an integer), about 1.27 GB on 4096-byte
pages. Usage: make_sqlite_bench_db.py OUT [ROWS]"""
import random
import sqlite3
import sys

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 6_900_000
db = sqlite3.connect(out)
db.execute("PRAGMA journal_mode=OFF")
db.execute("PRAGMA synchronous=OFF")
db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT, email TEXT, valor REAL, quando INTEGER)")
rnd = random.Random(1)
batch = []
for i in range(1, rows + 1):
    batch.append((i, "Pessoa %d %s" % (i, "x" * rnd.randrange(40, 120)), "p%d@exemplo.com.br" % i,
                  rnd.random() * 1000, 1_600_000_000 + i))
    if len(batch) == 100_000:
        db.executemany("INSERT INTO t VALUES(?,?,?,?,?)", batch)
        batch.clear()
if batch:
    db.executemany("INSERT INTO t VALUES(?,?,?,?,?)", batch)
db.commit()
db.close()
