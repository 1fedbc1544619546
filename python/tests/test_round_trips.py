"""How many requests a statement costs: a small query, a ten-row query and an insert one each,
the sets a cursor is done with closed by the next statement, a large result page by page."""

from __future__ import annotations

import ctypes
import re

import quirn
from quirn import _lib


def _stats(conn: quirn.Connection) -> str:
    s = conn._session
    buf = (ctypes.c_uint16 * 32768)()
    n = ctypes.c_int32(ctypes.sizeof(buf))
    assert s.lib.TOV_Command(s.handle, _lib.wide("stats"), None, 0, buf, ctypes.byref(n)) >= 0
    return _lib.from_wide(buf, n.value)


def _requests_and_sets(conn: quirn.Connection):
    text = _stats(conn)
    requests = int(re.search(r"^requests (\d+)", text, re.M).group(1))
    sets = int(re.search(r"^record sets (\d+)", text, re.M).group(1))
    return requests, sets


def test_each_small_statement_is_one_request(server, table):
    conn = server.connect()
    other = server.connect()  # its own session: the statistics count every session
    try:
        conn.cursor().executemany(f"INSERT INTO {table} (name, n) VALUES (?, ?)",
                                  [(f"row {i}", i) for i in range(50)])
        cur = conn.cursor()

        def cost(run):
            before, _ = _requests_and_sets(other)
            result = run()
            after, sets = _requests_and_sets(other)
            return after - before - 1, sets, result  # less the first statistics request

        cases = [
            ("point", lambda: cur.execute(f"SELECT name, n FROM {table} WHERE n = ?",
                                          [7]).fetchall(), [("row 7", 7)]),
            ("ten rows", lambda: cur.execute(f"SELECT n FROM {table} WHERE n < 10 ORDER BY n")
             .fetchall(), [(i,) for i in range(10)]),
            ("insert", lambda: cur.execute(f"INSERT INTO {table} (name, n) VALUES ('x', 99)")
             .rowcount, 1),
            ("no rows", lambda: cur.execute(f"SELECT n FROM {table} WHERE n < 0").fetchall(), []),
        ]
        for name, run, expected in cases:
            requests, sets, result = cost(run)
            assert result == expected, name
            assert requests == 1, name
            assert sets == 0, name
        assert [d[0] for d in cur.execute(f"SELECT name, n FROM {table} LIMIT 1").description] \
            == ["name", "n"]
    finally:
        other.close()
        conn.close()


def test_large_results_stream_and_their_sets_close_with_the_next_statement(server, table):
    conn = server.connect(page_bytes=4096)
    other = server.connect()
    try:
        conn.cursor().executemany(f"INSERT INTO {table} (name, n) VALUES (?, ?)",
                                  [(f"row {i:04d} " + "x" * 40, i) for i in range(400)])
        cur = conn.cursor()
        before, _ = _requests_and_sets(other)
        cur.execute(f"SELECT name, n FROM {table} ORDER BY n")
        _, sets = _requests_and_sets(other)
        assert sets == 1  # the rest of the records stay on the server
        rows = cur.fetchall()
        assert rows == [(f"row {i:04d} " + "x" * 40, i) for i in range(400)]
        after, sets = _requests_and_sets(other)
        # About 22 kB in 4 kB pages: the statement and some bulk reads, no close of its own.
        assert 5 <= after - before - 2 <= 8, after - before
        assert sets == 1  # read to its end, closed with the next statement
        cur.execute(f"SELECT n FROM {table} WHERE n = 1")
        assert _requests_and_sets(other)[1] == 0
        # A statement that fails closes nothing: the set waits for the next that runs.
        big = conn.cursor()
        big.execute(f"SELECT name FROM {table}")
        big.close()
        try:
            cur.execute("SELEC x")
        except quirn.ProgrammingError:
            pass
        assert _requests_and_sets(other)[1] == 1
        assert cur.execute(f"SELECT count(*) FROM {table}").fetchone() == (400,)
        assert _requests_and_sets(other)[1] == 0
    finally:
        other.close()
        conn.close()
