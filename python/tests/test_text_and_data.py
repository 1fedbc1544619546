"""Chinese text in both code pages, large record sets read lazily, BLOBs of megabytes, search."""

from __future__ import annotations

import gc
import os
import tracemalloc
from pathlib import Path

import pytest

import quirn

from test_quoting import GBK_5C

# The last one's GBK form has a 0x5C (backslash) byte inside a character, beside a real one.
CHINESE = ["四川发生地震", "今天下午四川发生了强烈地震。\t第二行\n第三行", "繁體中文與简体",
           GBK_5C + "\\" + GBK_5C + "\\n"]


@pytest.mark.parametrize("write_utf8, read_utf8",
                         [(True, True), (False, False), (True, False), (False, True)])
def test_chinese_both_ways_in_both_code_pages(server, table, write_utf8, read_utf8):
    with server.connect(utf8=write_utf8) as w, server.connect(utf8=read_utf8) as r:
        for i, text in enumerate(CHINESE):
            w.execute(f"INSERT INTO {table} (name, n) VALUES (?, ?)", [text, i])
        rows = r.execute(f"SELECT name, length(name) FROM {table} ORDER BY n").fetchall()
        assert rows == [(t, len(t)) for t in CHINESE]  # length() counts characters: UTF-8 held
        # Chinese in the statement itself and in names, both ways.
        assert r.execute("SELECT '地震' AS 标题").description[0][0] == "标题"
        assert r.execute(f"SELECT n FROM {table} WHERE name LIKE '%强烈%'").fetchall() == [(1,)]
        hits = r.search(table, "地震", ["n"]).fetchall()
        assert sorted(hits) == [(0,), (1,)]


def test_search_ranks_and_limits(conn, table):
    texts = ["market report", "market market market rally", "weather", "market"]
    for i, t in enumerate(texts):
        conn.execute(f"INSERT INTO {table} (name, n) VALUES (?, ?)", [t, i])
    ranked = conn.search(table, "market", ["n", "name"], with_rank=True).fetchall()
    assert {r[0] for r in ranked} == {0, 1, 3}
    assert [r[2] for r in ranked] == sorted(r[2] for r in ranked)  # best (lowest) first
    assert conn.search(table, "market", ["n"], limit=1).fetchall() == [(ranked[0][0],)]
    assert conn.search(table, "nothing").fetchall() == []
    # The words are words: characters of the query syntax in them mean nothing.
    conn.execute(f"INSERT INTO {table} (name, n) VALUES (?, ?)", ["C++ 北京-上海 \"quoted\"", 9])
    for words in ["C++", "北京-上海", '"quoted', "c++ 上海"]:
        assert conn.search(table, words, ["n"]).fetchall() == [(9,)], words
    # The index's own syntax is one option away, with its errors.
    assert {r[0] for r in conn.search(table, "weather OR rally", ["n"], raw=True)} == {1, 2}
    # The index's syntax errors come while the statement runs, and say how to write the words.
    for query in ['"unbalanced', "北京-上海", "C++"]:
        with pytest.raises(quirn.OperationalError) as failed:
            conn.search(table, query, raw=True)
        assert "in the text after MATCH, a full-text query" in str(failed.value), query


def test_large_result_is_read_lazily_with_flat_memory(server):
    sql = ("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
           "SELECT i, 'name ' || i, i * 0.5 FROM c")

    def peak(n, fetch_all=False):
        with server.connect(page_bytes=128 * 1024) as conn:
            gc.collect()
            tracemalloc.start()
            try:
                cur = conn.execute(sql, [n])
                if fetch_all:
                    rows = cur.fetchall()
                    assert len(rows) == n
                    del rows
                else:
                    count = total = 0
                    for row in cur:
                        count += 1
                        total += row[0]
                    assert (count, total) == (n, n * (n + 1) // 2)
                return tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()

    small, large = peak(25_000), peak(250_000)
    # Ten times the rows, about the same memory: one page at a time.
    assert large < small * 1.5 + 512 * 1024, (small, large)
    assert large < 8 * 1024 * 1024, large
    assert peak(250_000, fetch_all=True) > 10 * large


def test_abandoned_cursors_do_not_keep_record_sets(fresh_server):
    # The server allows 8 open record sets a session here; partly read cursors must give
    # theirs back when they run the next statement, are closed or are dropped.
    fresh_server.stop()
    fresh_server.extra = ["--max-record-sets", "8"]
    fresh_server.start()
    sql = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50) " \
          "SELECT i FROM c"
    with fresh_server.connect(page_bytes=64) as conn:
        reused = conn.cursor()
        for _ in range(20):
            assert reused.execute(sql).fetchone() == (1,)
            with conn.cursor() as closed:
                assert closed.execute(sql).fetchone() == (1,)
            assert conn.execute(sql).fetchmany(2) == [(1,), (2,)]  # dropped at once
        held = [conn.execute(sql) for _ in range(7)]  # with reused's: all 8
        with pytest.raises(quirn.OperationalError):
            conn.execute(sql)
        del held
        assert conn.execute(sql).fetchone() == (1,)


def test_blobs_of_megabytes(conn, table):
    data = os.urandom(5 * 1024 * 1024 + 7)
    cur = conn.execute(f"INSERT INTO {table} (name, n, b) VALUES ('big', 1, NULL)")
    (rowid,), = conn.execute(f"SELECT rowid FROM {table} WHERE n = 1").fetchall()
    with pytest.raises(quirn.ProgrammingError, match="write_blob"):
        cur.execute(f"UPDATE {table} SET b = ? WHERE n = 1", [data])  # too large for SQL
    assert conn.write_blob(table, "b", rowid, data) == len(data)
    # As bytes through a fetch (a record larger than a page), whole, and as a stream.
    assert conn.execute(f"SELECT n, b FROM {table}").fetchall() == [(1, data)]
    assert conn.read_blob(table, "b", rowid) == data
    with conn.blob_reader(table, "b", rowid, chunk=1 << 20) as r:
        assert len(r) == len(data)
        assert r.read(10) == data[:10]
        r.seek(-7, os.SEEK_END)
        assert r.read() == data[-7:] and r.read() == b""
        r.seek(3 * 1024 * 1024 - 1)
        assert r.read(2 * 1024 * 1024) == data[3 * 1024 * 1024 - 1:5 * 1024 * 1024 - 1]
    # From a file object, replacing the old value.
    import io
    assert conn.write_blob(table, "b", rowid, io.BytesIO(data[:1000]), chunk=300) == 1000
    assert conn.read_blob(table, "b", rowid) == data[:1000]
    with pytest.raises(quirn.ProgrammingError):
        conn.read_blob(table, "b", rowid + 1000)
    # A long text into a text column, in pieces, with Chinese split across them.
    text = "地震" * 300_000
    assert conn.write_blob(table, "name", rowid, text, chunk=65536) == len(text.encode())
    assert conn.execute(f"SELECT length(name) FROM {table}").fetchone() == (len(text),)


def test_create_table_from_python_types(conn):
    import datetime
    name = "typed_" + os.urandom(4).hex()
    conn.create_table(name, {"title": str, "day": datetime.date, "count": int,
                             "score": float, "raw": bytes, "code": ("CHAR", 8)})
    try:
        conn.execute(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?, ?)",
                     ["标题", datetime.date(2024, 5, 12), "12", "2.5", b"\x00", 7])
        # The column types convert as SQLite's affinity does: "12" becomes 12, 7 stays text.
        assert conn.execute(f"SELECT typeof(count), typeof(score), typeof(raw), typeof(code),"
                            f" count, day FROM {name}").fetchone() == \
            ("integer", "real", "blob", "text", 12, "2024-05-12")
        assert conn.search(name, "标题", ["count"]).fetchall() == [(12,)]
        with pytest.raises(quirn.ProgrammingError):
            conn.create_table(name + "x", {"a": complex})
        with pytest.raises(quirn.DatabaseError):
            conn.create_table(name, {"a": int})  # exists
    finally:
        conn.drop_table(name)


def test_another_ansi_code_page_is_followed(tmp_path):
    # The library reads QUIRN_ANSI_CODEPAGE once, when it is loaded: a process of its own.
    import subprocess
    import sys
    from conftest import PASSWORD, Quirnd
    s = Quirnd(["--ansi-codepage", "1252"])
    s.start()
    try:
        code = (
            "import quirn\n"
            f"c = quirn.connect('127.0.0.1', {s.port}, 'admin', {PASSWORD!r}, utf8=False)\n"
            "assert quirn.ansi_codec() == 'cp1252'\n"
            "c.create_table('w', {'t': str})\n"
            "c.execute('INSERT INTO w (t) VALUES (?)', ['café € ü'])\n"
            "print(c.execute('SELECT t, length(t) FROM w').fetchone())\n"
            "try:\n"
            "    c.execute('SELECT ?', ['地震'])\n"
            "except quirn.DataError:\n"
            "    print('refused')\n")
        env = dict(os.environ, QUIRN_ANSI_CODEPAGE="1252",
                   PYTHONPATH=str(Path(__file__).resolve().parents[1]))
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == ["('café € ü', 8)", "refused"]
    finally:
        s.cleanup()
