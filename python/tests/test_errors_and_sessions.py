"""Errors reach the right exception classes with their codes and texts; the server restarts
under a session; threads share one connection."""

from __future__ import annotations

import socket
import threading

import pytest

import quirn
from conftest import PASSWORD


@pytest.mark.parametrize("sql, cls, code, detail", [
    ("SELEC 1", quirn.ProgrammingError, -3506, "syntax error"),
    ("SELECT * FROM no_such_table", quirn.ProgrammingError, -3506, "no such table"),
    ("CREATE TABLE x (a)", quirn.NotSupportedError, -3502, ""),
    ("BEGIN", quirn.NotSupportedError, -3502, ""),
    ("SELECT 1; SELECT 2", quirn.NotSupportedError, -3502, "one statement"),
    ("SELECT * FROM quirn_users", quirn.ProgrammingError, -3017, ""),
    ("INSERT INTO {t} (rowid, name) VALUES (1, 'a')", quirn.IntegrityError, -1109,
     "UNIQUE constraint failed"),
    ("INSERT INTO {t} (rowid) VALUES ('not a number')", quirn.DataError, -1109,
     "datatype mismatch"),
    ("SELECT abs(-9223372036854775807 - 1)", quirn.OperationalError, -1109, "integer overflow"),
])
def test_server_errors_map_to_classes(conn, table, sql, cls, code, detail):
    conn.execute(f"INSERT INTO {table} (rowid, name) VALUES (1, 'first')")
    with pytest.raises(quirn.DatabaseError) as info:
        conn.execute(sql.format(t=table))
    e = info.value
    assert type(e) is cls and e.code == code, (type(e), e)
    assert e.text and str(code) in str(e)  # the library's text for the code
    assert detail in e.detail
    assert conn.execute("SELECT 1").fetchone() == (1,)  # the session goes on


def test_login_and_connect_failures(server):
    cases = [("admin", "wrong", -3201), ("nobody", PASSWORD, -3201)]
    for user, password, code in cases:
        with pytest.raises(quirn.OperationalError) as info:
            quirn.connect("127.0.0.1", server.port, user, password)
        assert info.value.code == code
    with pytest.raises(quirn.OperationalError):
        quirn.connect("no-such-host.invalid", server.port, "admin", PASSWORD)
    # A port where nobody listens.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]
    with pytest.raises(quirn.OperationalError):
        quirn.connect("127.0.0.1", free, "admin", PASSWORD, connect_timeout=1)
    with pytest.raises(quirn.ProgrammingError):  # the login record has room for 31 bytes
        quirn.connect("127.0.0.1", server.port, "admin", "x" * 32)
    # Host names are resolved.
    with quirn.connect("localhost", server.port, "admin", PASSWORD) as conn:
        assert conn.execute("SELECT 1").fetchone() == (1,)


def test_server_restart_mid_session(fresh_server):
    conn = fresh_server.connect(page_bytes=1024)
    name = "restart_t"
    conn.create_table(name, {"name": str})
    conn.cursor().executemany(f"INSERT INTO {name} (name) VALUES (?)",
                              [(f"row {i}",) for i in range(200)])
    cur = conn.execute(f"SELECT name FROM {name}")
    assert cur.fetchone() == ("row 0",)
    port = fresh_server.port
    fresh_server.stop()
    with pytest.raises(quirn.OperationalError):  # nobody there
        conn.execute("SELECT 1")
    fresh_server.start(port=port)  # the same address, a new server process: sessions are gone
    with pytest.raises(quirn.OperationalError):
        cur.fetchall()  # the rest of the record set is not there any more
    with pytest.raises(quirn.OperationalError) as info:
        conn.execute("SELECT 1")
    assert info.value.code is not None and info.value.code < 0
    conn.close()  # no error: the session is gone already
    with fresh_server.connect() as again:
        assert again.execute(f"SELECT count(*) FROM {name}").fetchone() == (200,)


def test_threads_share_a_connection(conn, table):
    errors = []

    def work(k):
        try:
            cur = conn.cursor()
            for i in range(40):
                cur.execute(f"INSERT INTO {table} (name, n) VALUES (?, ?)", [f"t{k}", i])
                cur.execute(f"SELECT count(*), sum(n) FROM {table} WHERE name = ?", [f"t{k}"])
                assert cur.fetchone() == (i + 1, i * (i + 1) // 2)
            try:
                cur.execute("SELEC")
            except quirn.ProgrammingError as e:
                assert "SELEC" in e.detail  # this thread's error, not another's
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert conn.execute(f"SELECT count(*) FROM {table}").fetchone() == (320,)


class _UserInfo(__import__("ctypes").Structure):
    import ctypes as _c
    _fields_ = [("name", _c.c_uint16 * 64), ("text1", _c.c_uint16 * 64),
                ("value1", _c.c_int32), ("value2", _c.c_int32), ("text2", _c.c_uint16 * 128),
                ("text3", _c.c_uint16 * 64), ("text4", _c.c_uint16 * 32),
                ("text5", _c.c_uint16 * 32), ("value3", _c.c_int32), ("value4", _c.c_int32)]


def _create_account(conn, name, password, role):
    """An account made through the library directly: the module has no account calls."""
    import ctypes
    from quirn import _lib
    lib = _lib.load()
    lib.TOV_AddUser.argtypes = [_lib.HCONN, ctypes.POINTER(_UserInfo), _lib.BOOL]
    lib.TOV_AddUser.restype = ctypes.c_int32
    info = _UserInfo()
    _lib.put_wide(info.name, name)
    _lib.put_wide(info.text1, password)
    info.value1 = role
    assert lib.TOV_AddUser(conn._session.handle, ctypes.byref(info), 1) == 0


def test_a_reader_account_is_refused_writes(server, conn, table):
    _create_account(conn, "py_reader", "reader-pw", 1)
    conn.execute(f"INSERT INTO {table} (name, n) VALUES ('mine', 1)")
    (rowid,), = conn.execute(f"SELECT rowid FROM {table}").fetchall()
    with quirn.connect("127.0.0.1", server.port, "py_reader", "reader-pw") as reader:
        assert reader.execute(f"SELECT name FROM {table}").fetchall() == [("mine",)]
        for sql, code in [(f"INSERT INTO {table} (name) VALUES (?)", -3211),
                          (f"UPDATE {table} SET name = ?", -3213),
                          (f"DELETE FROM {table} WHERE name <> ?", -3212)]:
            with pytest.raises(quirn.ProgrammingError) as info:
                reader.execute(sql, ["x'); DELETE FROM " + table + "; --"])
            assert info.value.code == code
        for call, code in [(lambda: reader.write_blob(table, "b", rowid, b"data"), -3213),
                           (lambda: reader.create_table("reader_table", {"a": int}), -3215),
                           (lambda: reader.drop_table(table), -3214)]:
            with pytest.raises(quirn.ProgrammingError) as info:
                call()
            assert info.value.code == code
    assert conn.execute(f"SELECT name, b FROM {table}").fetchall() == [("mine", None)]
