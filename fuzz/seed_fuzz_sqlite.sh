#!/usr/bin/env bash
# Seeds the SQLite reader's fuzz corpus with small databases made by the
# sqlite3 command line: three page sizes and text encodings, an overflow
# chain, an index, a view, a WITHOUT ROWID table and freed cells.
set -euo pipefail
out=$1
for combo in "512 UTF-8" "1024 UTF-16le" "4096 UTF-16be"; do
  set -- $combo
  db="$out/seed-$1-$2.db"
  rm -f "$db"
  sqlite3 "$db" "PRAGMA page_size=$1; PRAGMA encoding='$2';
    CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT, valor REAL, b BLOB);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60)
      INSERT INTO t SELECT i, 'nome ' || i, i*1.5, x'ffd8ffe000' FROM n;
    INSERT INTO t VALUES(100, printf('%.3000c', 'x'), 0, NULL);
    CREATE TABLE w(a TEXT PRIMARY KEY, b) WITHOUT ROWID; INSERT INTO w VALUES('k', 1);
    CREATE INDEX i ON t(nome); CREATE VIEW v AS SELECT nome FROM t;
    DELETE FROM t WHERE id % 7 = 0;"
done
