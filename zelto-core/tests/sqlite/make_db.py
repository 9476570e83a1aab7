#!/usr/bin/env python3
"""Builds the SQLite test databases with Python's sqlite3 and writes what
Python reads back from them, as the oracle of the reader's tests.

  make_db.py full OUT PAGE_SIZE ENCODING     12 tables of every kind
  make_db.py deleted OUT SECURE_DELETE       300 rows, 30 scattered deletes
"""
import json
import random
import sqlite3
import sys


def cell(v):
    if v is None:
        return {"t": "null"}
    if isinstance(v, int):
        return {"t": "int", "v": v}
    if isinstance(v, float):
        return {"t": "real", "v": v}
    if isinstance(v, str):
        return {"t": "text", "v": v}
    return {"t": "blob", "len": len(v), "head": v[:24].hex()}


def full(out, page_size, encoding):
    db = sqlite3.connect(out + ".db")
    db.execute(f"PRAGMA page_size={page_size}")
    db.execute(f"PRAGMA encoding='{encoding}'")
    db.execute("CREATE TABLE pessoas(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, valor REAL DEFAULT 0, foto BLOB)")
    rnd = random.Random(7)
    for i in range(1, 251):
        nome = "Pessoa %d ação ü 日本" % i
        if i == 7:
            nome = "x" * (100 * 1024)  # an overflow chain on every page size
        foto = bytes([0xFF, 0xD8, 0xFF, 0xE0]) + bytes(rnd.randrange(256) for _ in range(26)) if i % 50 == 0 else None
        db.execute("INSERT INTO pessoas VALUES(?,?,?,?)", (i, nome, i if i % 2 else i + 0.25, foto))
    db.execute("CREATE TABLE semrowid(a TEXT PRIMARY KEY, b INT) WITHOUT ROWID")
    db.execute("INSERT INTO semrowid VALUES('k', 1)")
    db.execute("CREATE VIRTUAL TABLE busca USING fts5(body)")
    db.execute("INSERT INTO busca VALUES('texto livre')")
    db.execute("CREATE INDEX idx_nome ON pessoas(nome)")
    db.execute("CREATE VIEW v_pessoas AS SELECT nome FROM pessoas")
    db.execute("CREATE TRIGGER tr AFTER INSERT ON pessoas BEGIN SELECT 1; END")
    for k in range(5):
        db.execute(f"CREATE TABLE extra{k}(n INTEGER, t TEXT, r REAL)")
        for j in range(k * 3):
            db.execute(f"INSERT INTO extra{k} VALUES(?,?,?)", (j - 5, None if j % 3 else "t%d" % j, j * 1.5))
    db.commit()
    expected = {"tables": {}, "indexes": [], "views": []}
    for typ, name, sql in db.execute("SELECT type, name, sql FROM sqlite_master"):
        if typ == "index" and sql is not None:
            expected["indexes"].append(name)
        elif typ == "index":
            expected["indexes"].append(name)
        elif typ == "view":
            expected["views"].append(name)
        elif typ == "table":
            entry = {"count": db.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]}
            plain = "WITHOUT ROWID" not in sql.upper() and not sql.upper().startswith("CREATE VIRTUAL")
            if plain:
                rows = db.execute(f'SELECT rowid, * FROM "{name}" ORDER BY rowid').fetchall()
                entry["rows"] = [{"rowid": r[0], "cells": [cell(v) for v in r[1:]]} for r in rows]
            expected["tables"][name] = entry
    db.close()
    with open(out + ".json", "w") as f:
        json.dump(expected, f, ensure_ascii=False)


def deleted(out, secure):
    db = sqlite3.connect(out + ".db")
    db.execute(f"PRAGMA secure_delete={secure}")
    db.execute("CREATE TABLE contatos(id INTEGER PRIMARY KEY, nome TEXT, idade INTEGER)")
    rnd = random.Random(11)
    first = ["Ana", "Bruno", "Carla", "Diego", "Eva", "Fábio", "Gil", "Helena"]
    for i in range(1, 301):
        db.execute("INSERT INTO contatos(nome, idade) VALUES(?, ?)",
                   ("%s Souza %03d" % (rnd.choice(first), i), 18 + i % 60))
    db.commit()
    gone = sorted(rnd.sample(range(1, 301), 30))
    names = [db.execute("SELECT nome FROM contatos WHERE id=?", (i,)).fetchone()[0] for i in gone]
    for i in gone:
        db.execute("DELETE FROM contatos WHERE id=?", (i,))
    db.commit()
    db.close()
    with open(out + ".json", "w") as f:
        json.dump({"deleted": names}, f, ensure_ascii=False)


if __name__ == "__main__":
    if sys.argv[1] == "full":
        full(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        deleted(sys.argv[2], sys.argv[3])
