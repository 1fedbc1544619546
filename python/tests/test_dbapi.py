"""The DB-API 2.0 points, in the manner of the usual compliance suites."""

from __future__ import annotations

import pytest

import quirn


def test_module_interface():
    assert (quirn.apilevel, quirn.threadsafety, quirn.paramstyle) == ("2.0", 2, "qmark")
    assert issubclass(quirn.Warning, Exception) and issubclass(quirn.Error, Exception)
    for sub in (quirn.InterfaceError, quirn.DatabaseError):
        assert issubclass(sub, quirn.Error)
    for sub in (quirn.DataError, quirn.OperationalError, quirn.IntegrityError,
                quirn.InternalError, quirn.ProgrammingError, quirn.NotSupportedError):
        assert issubclass(sub, quirn.DatabaseError)
    assert quirn.Binary(b"\x00") == b"\x00" and quirn.Date(2024, 5, 12).year == 2024
    assert quirn.NUMBER == "INTEGER" and quirn.STRING != quirn.NUMBER


def test_connection_and_cursor_lifecycle(server):
    conn = server.connect()
    with conn.cursor() as cur:
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    with pytest.raises(quirn.InterfaceError):
        cur.execute("SELECT 1")
    assert conn.ProgrammingError is quirn.ProgrammingError
    conn.commit()  # every statement has committed already
    with pytest.raises(quirn.NotSupportedError):
        conn.rollback()
    cur2 = conn.cursor()
    with conn:
        pass
    assert conn.closed
    conn.close()  # twice is harmless
    for call in (conn.cursor, conn.commit, lambda: cur2.execute("SELECT 1"), cur2.fetchone):
        with pytest.raises(quirn.InterfaceError):
            call()


def test_description_rowcount_and_fetch_methods(conn, table):
    cur = conn.cursor()
    assert cur.description is None and cur.rowcount == -1 and cur.arraysize == 1
    with pytest.raises(quirn.ProgrammingError):
        cur.fetchone()  # nothing was run
    cur.executemany(f"INSERT INTO {table} (name, n, x) VALUES (?, ?, ?)",
                    [(f"row{i}", i, i / 4) for i in range(7)])
    assert cur.rowcount == 7 and cur.description is None
    with pytest.raises(quirn.ProgrammingError):
        cur.fetchall()  # an INSERT has no rows
    cur.execute(f"UPDATE {table} SET x = x + 1 WHERE n >= ?", [5])
    assert cur.rowcount == 2

    cur.execute(f"SELECT name, n, x, b FROM {table} ORDER BY n")
    assert [d[0] for d in cur.description] == ["name", "n", "x", "b"]
    assert all(len(d) == 7 for d in cur.description)
    assert cur.description[0][1] == quirn.STRING and cur.description[1][1] == quirn.NUMBER
    assert cur.description[2][1] == quirn.NUMBER
    assert cur.description[3][1] == quirn.BINARY  # only NULLs seen: the declared type holds
    assert cur.rowcount == 7
    assert cur.fetchone() == ("row0", 0, 0, None)
    assert cur.fetchmany() == [("row1", 1, 0.25, None)]  # arraysize rows
    cur.arraysize = 2
    assert [r[1] for r in cur.fetchmany()] == [2, 3]
    assert [r[1] for r in cur.fetchmany(5)] == [4, 5, 6]
    assert cur.fetchmany(3) == [] and cur.fetchone() is None and cur.fetchall() == []

    cur.execute(f"SELECT n FROM {table} WHERE n > 100")
    assert cur.description[0][0] == "n" and cur.rowcount == 0 and cur.fetchall() == []
    cur.execute(f"DELETE FROM {table} WHERE n < ?", [3])
    assert cur.rowcount == 3
    assert [r for r, in conn.execute(f"SELECT n FROM {table} ORDER BY n")] == [3, 4, 5, 6]


def test_values_round_trip(server, conn, table):
    values = [None, 0, -1, 2**63 - 1, -2**63, 0.1, -2.5e-300, 1e300, "", "0123", "1.50",
              "tab\tnew\nline\rcr back\\slash \\N \\x00", b"", b"\x00\x01\xff" * 3,
              "2024-05-12", "中文 😀 𠀀 한국어 ß ₹", "'quoted' \"double\" ,;|", "\r", "0042",
              "12345678901234567890"]
    cur = conn.cursor()
    for v in values:
        cur.execute(f"INSERT INTO {table} (name, b) VALUES ('v', ?)", [v])
    got = [r for r, in conn.execute(f"SELECT b FROM {table} ORDER BY rowid")]
    assert got == values
    assert [type(v) for v in got] == [type(v) for v in values]
    # Without number conversion every non-NULL, non-BLOB value is the server's text.
    with server.connect(numbers=False) as other:
        assert other.execute("SELECT 42, 1.5, 'x', NULL, X'00'").fetchone() == \
            ("42", "1.5", "x", None, b"\x00")


def test_texts_stay_texts_and_every_column_has_a_type_code(conn):
    name = "typed_values"
    conn.create_table(name, [("v", str), ("n", int)])
    texts = ["4711", "0042", "-0", "12345678901234567890", "1e+300", "0.1", "", "1.5", None]
    cur = conn.cursor()
    for i, v in enumerate(texts):
        cur.execute(f"INSERT INTO {name} (v, n) VALUES (?, ?)", [v, i])
    cur.execute(f"SELECT v, n, v || '' AS e FROM {name} ORDER BY n")
    rows = cur.fetchall()
    # A text column gives texts, whatever they look like.
    assert [r[0] for r in rows] == texts
    # The expression's type code is that of its first value.
    assert [d[1] for d in cur.description] == [quirn.STRING, quirn.NUMBER, quirn.NUMBER]
    # An expression has no declared type: a text converts only when it is exactly what the
    # server writes for a number, so no digit is ever lost.
    got = [r[2] for r in rows]
    assert got == [4711, "0042", -0.0, "12345678901234567890", "1e+300", "0.1", "", 1.5, None]
    assert str(got[2]) == "-0.0"  # the real the server writes as -0, not the integer 0
    # Without rows, the types still come from the columns' declarations (an expression that
    # gave no value is taken for a text).
    cur.execute(f"SELECT v, n, 1 + 1 AS e FROM {name} WHERE n < 0")
    assert cur.fetchall() == []
    assert [d[1] for d in cur.description] == [quirn.STRING, quirn.NUMBER, quirn.STRING]
    for long_digits in ["12345678901234567890", "123456789012345678901234567890"]:
        assert conn.execute("SELECT ?", [long_digits]).fetchone() == (long_digits,)
    assert conn.execute("SELECT ?", [0.1]).fetchone() == (0.1,)


@pytest.mark.parametrize("page_bytes", [64, 4096])
def test_pages_join_up_whatever_the_mix_of_fetches(server, page_bytes):
    # Small pages: every fetch style has to cross page boundaries (a 64-byte page holds one
    # record at most, so each record also takes the one-record-too-large path).
    with server.connect(page_bytes=page_bytes) as conn:
        sql = ("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 500) "
               "SELECT i, 'value number ' || i FROM c")
        cur = conn.execute(sql)
        got = [cur.fetchone(), *cur.fetchmany(10)]
        got += [next(cur)]
        got += cur.fetchmany(100)
        got += list(cur)
        assert [r[0] for r in got] == list(range(1, 501))
        assert got[499] == (500, "value number 500")
        assert conn.execute(sql).fetchall() == got
