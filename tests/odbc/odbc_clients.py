#!/usr/bin/python3
"""The ODBC driver through clients nobody here wrote: pyodbc and unixODBC's isql, against a
quirnd started here on 127.0.0.1 with a fresh data directory. Exit 77 when one is missing."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

try:
    import pyodbc
except ImportError:
    print("pyodbc is missing (Debian: python3-pyodbc): skipped")
    sys.exit(77)
if shutil.which("isql") is None:
    print("isql is missing (Debian: unixodbc): skipped")
    sys.exit(77)

ap = argparse.ArgumentParser()
for a in ("--driver", "--quirnd", "--library", "--python"):
    ap.add_argument(a, required=True)
args = ap.parse_args()
sys.path.insert(0, args.python)
os.environ["QUIRN_LIBRARY"] = args.library
import quirn  # noqa: E402  the project's own module makes the table (SQL has no CREATE)

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def start_quirnd(data):
    p = subprocess.Popen([args.quirnd, "--data", data, "--port", "0", "--admin-password",
                          "secret", "--quiet", "--ansi-codepage", "65001", "--max-runtime", "300"],
                         stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        if line.startswith("listening on 127.0.0.1:"):
            return p, int(line.rsplit(":", 1)[1])
    raise SystemExit("quirnd did not start")


tmp = tempfile.mkdtemp(prefix="quirn-odbc-")
server, port = start_quirnd(os.path.join(tmp, "data"))
try:
    with quirn.connect("127.0.0.1", port, "admin", "secret") as q:
        q.create_table("notes", {"title": str, "n": int, "x": float, "pic": bytes})
    conn_str = (f"DRIVER={args.driver};SERVER=127.0.0.1;PORT={port};UID=admin;PWD=secret")
    cn = pyodbc.connect(conn_str, autocommit=True)
    cur = cn.cursor()

    # A table of awkward values through parameters and back.
    values = ["", None, "it's", 'say "hi"', "a\tb", "line\nnext\r\n", "四川发生地震",
              "12345678901234567890123", "\\N", "0123", "?", "😀"]
    for v in values:
        cur.execute("DELETE FROM notes")
        cur.execute("INSERT INTO notes (title) VALUES (?)", v)
        check(f"rowcount of {v!r}", cur.rowcount, 1)
        check(f"text {v!r}", cur.execute("SELECT title FROM notes").fetchone()[0], v)
    # Parameters of every common type.
    cur.execute("DELETE FROM notes")
    row = (42, -2**63, 0.1, b"\x00\xff'\\", True)
    cur.execute("INSERT INTO notes (n, x, pic, title) VALUES (?, ?, ?, ?)", row[0], row[2],
                row[3], "x")
    got = cur.execute("SELECT n, x, pic, ?, ?, typeof(?) FROM notes", row[1], row[4],
                      row[2]).fetchone()
    check("numbers and bytes", tuple(got), (42, 0.1, b"\x00\xff'\\", -2**63, 1, "real"))
    check("description", [d[1] for d in cur.description[:3]], [int, float, bytearray])

    # More than one page, fetched in pieces.
    cur.execute("DELETE FROM notes")
    cur.execute("INSERT INTO notes (n, title) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                "SELECT i + 1 FROM c WHERE i < 20000) SELECT i, printf('%0100d', i) FROM c")
    cur.execute("SELECT n, title FROM notes ORDER BY n")
    total, count = 0, 0
    while True:
        rows = cur.fetchmany(1000)
        if not rows:
            break
        for n, t in rows:
            total += n
            count += 1
            if int(t) != n:
                failures.append(f"row {n}: {t!r}")
    check("rows", count, 20000)
    check("sum", total, 20000 * 20001 // 2)

    # Errors with their SQLSTATEs.
    for sql, state in [("SELECT * FROM nosuch", "42S02"), ("SELEC 1", "42000"),
                       ("INSERT INTO notes (n) VALUES ('notanumber')", "22018")]:
        try:
            cur.execute(sql)
            failures.append(f"{sql}: no error")
        except pyodbc.Error as e:
            check(sql, e.args[0], state)

    # The catalog.
    check("tables", [t.table_name for t in cur.tables()], ["notes"])
    check("columns", [(c.column_name, c.type_name) for c in cur.columns(table="notes")],
          [("title", "LTEXT"), ("n", "INT64"), ("x", "NUM"), ("pic", "LOB")])
    check("dbms", cn.getinfo(pyodbc.SQL_DBMS_NAME), "quirnd")

    # Two connections at once, each on its own thread.
    results = []

    def worker(k):
        c = pyodbc.connect(conn_str, autocommit=True)
        results.append(sum(c.execute("SELECT ?", k * 100 + i).fetchone()[0] for i in range(50)))
        c.close()

    threads = [threading.Thread(target=worker, args=(k,)) for k in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("two connections", sorted(results), [sum(100 + i for i in range(50)),
                                               sum(200 + i for i in range(50))])
    cn.close()

    # isql, unixODBC's own client, with a DSN in an odbc.ini of our own.
    ini = os.path.join(tmp, "odbc.ini")
    with open(ini, "w") as f:
        f.write(f"[Quirn]\nDriver = {args.driver}\nSERVER = 127.0.0.1\nPORT = {port}\n")
    env = dict(os.environ, ODBCINI=ini, ODBCSYSINI=tmp)
    out = subprocess.run(["isql", "-b", "-v", "Quirn", "admin", "secret"], input=(
        "SELECT count(*) AS c FROM notes\nSELECT '四川' AS place\nSELECT * FROM nosuch\n"),
        capture_output=True, text=True, env=env, timeout=60)
    text = out.stdout + out.stderr
    for want in ("| 20000", "| 四川", "no such table: nosuch"):
        if want not in text:
            failures.append(f"isql output lacks {want!r}:\n{text}")
    if "secret" in text:
        failures.append("isql output shows the password")
finally:
    server.terminate()
    server.wait(timeout=20)
    shutil.rmtree(tmp, ignore_errors=True)

for f in failures:
    print("FAIL:", f)
print(f"odbc clients: {len(failures)} failures")
sys.exit(1 if failures else 0)
