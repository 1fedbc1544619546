"""Parameters are written into the statement on the client: no value may change it."""

from __future__ import annotations

import pytest

import quirn

# A GBK character whose second byte is 0x5C, the backslash: a trap for code that escapes
# bytes instead of characters.
GBK_5C = next(chr(c) for c in range(0x4E00, 0x9FA6) if chr(c).encode("gbk")[-1] == 0x5C)

HOSTILE = [
    "'; DELETE FROM {t}; --",
    "' OR '1'='1",
    "x' OR 1=1 --",
    "\\'; DELETE FROM {t}; --",
    "''''",
    "\"{t}\"",
    "?",
    "? ?; ?",
    "*/ DELETE FROM {t} /*",
    "-- comment",
    "a\0'; DELETE FROM {t}; --",
    GBK_5C + "'; DELETE FROM {t}; --",
    "中文' OR '1'='1",
    "$x :name @y",
]


@pytest.mark.parametrize("utf8", [True, False])
def test_hostile_texts_are_stored_as_they_are(server, table, utf8):
    with server.connect(utf8=utf8) as conn:
        cur = conn.cursor()
        cur.execute(f"INSERT INTO {table} (name, n) VALUES ('keep', 0)")
        for i, pattern in enumerate(HOSTILE, 1):
            value = pattern.format(t=table)
            cur.execute(f"INSERT INTO {table} (name, n) VALUES (?, ?)", [value, i])
            # As a condition the value matches itself and nothing else.
            cur.execute(f"SELECT n FROM {table} WHERE name = ?", [value])
            assert cur.fetchall() == [(i,)], value
        cur.execute(f"SELECT name FROM {table} WHERE n > 0 ORDER BY n")
        assert [r for r, in cur] == [p.format(t=table) for p in HOSTILE]
        cur.execute(f"SELECT count(*) FROM {table}")
        assert cur.fetchone() == (len(HOSTILE) + 1,)


def test_placeholders_only_outside_literals_names_and_comments(conn):
    cur = conn.execute("SELECT '?', \"?a\" , ? /* ? */, [?b] -- ?\n FROM (SELECT 1 AS \"?a\", "
                       "2 AS [?b])", [7])
    assert cur.fetchone() == ("?", 1, 7, 2)
    assert conn.execute("SELECT 'it''s ?', ?", ["a'b"]).fetchone() == ("it's ?", "a'b")


@pytest.mark.parametrize("sql, params, error", [
    ("SELECT ?", [], quirn.ProgrammingError),
    ("SELECT ?", [1, 2], quirn.ProgrammingError),
    ("SELECT ?", "x", quirn.ProgrammingError),  # a str is not a sequence of parameters
    ("SELECT ?", {"a": 1}, quirn.ProgrammingError),
    ("SELECT :name", [1], quirn.ProgrammingError),
    ("SELECT ?1", [1], quirn.ProgrammingError),
    ("SELECT ?", [object()], quirn.ProgrammingError),
    ("SELECT ?", [2**63], quirn.DataError),
    ("SELECT ?", [float("nan")], quirn.DataError),
    ("SELECT 'open", [], quirn.ProgrammingError),
])
def test_bad_parameters_are_refused_before_sending(conn, sql, params, error):
    with pytest.raises(error):
        conn.execute(sql, params)


def test_numbers_and_special_values(conn):
    import datetime
    import decimal
    row = conn.execute("SELECT ?, ?, ?, ?, ?, ?, ?, ?, typeof(?)",
                       [True, -0.0, float("inf"), decimal.Decimal("1.25"),
                        datetime.date(2024, 5, 12), datetime.datetime(2024, 5, 12, 8, 30),
                        bytearray(b"\x01"), memoryview(b"\x02"), b"\x00"]).fetchone()
    assert row == (1, -0.0, float("inf"), 1.25, "2024-05-12", "2024-05-12 08:30:00",
                   b"\x01", b"\x02", "blob")


def test_texts_outside_the_code_page_are_refused_not_changed(server):
    with server.connect(utf8=False) as conn:
        with pytest.raises(quirn.DataError):
            conn.execute("SELECT ?", ["emoji \U0001F600"])
        with pytest.raises(quirn.DataError):
            conn.execute("SELECT 'é\U0001F600'")
    with server.connect() as conn:  # in UTF-8 it is fine
        assert conn.execute("SELECT ?", ["emoji \U0001F600"]).fetchone() == ("emoji \U0001F600",)
