"""quirn: a DB-API 2.0 (PEP 249) driver for the Quirn database server, over libquirn.

    import quirn
    with quirn.connect("localhost", 4409, "admin", "secret") as conn:
        cur = conn.cursor()
        cur.execute("SELECT title FROM news WHERE day >= ?", ["2024-05-01"])
        for (title,) in cur:
            print(title)

The package is pure Python (ctypes): it loads libquirn.so from the path given to
:func:`connect`, the environment variable QUIRN_LIBRARY, the prefix it was installed into,
the build tree it sits in, or the system's library path.
"""

from __future__ import annotations

from typing import Any

from ._lib import library_path
from .connection import BlobReader, Connection, Cursor, ansi_codec
from .errors import (DatabaseError, DataError, Error, IntegrityError, InterfaceError,
                     InternalError, NotSupportedError, OperationalError, ProgrammingError,
                     Warning)
from .types import (BINARY, DATETIME, NUMBER, ROWID, STRING, Binary, Date, DateFromTicks, Time,
                    TimeFromTicks, Timestamp, TimestampFromTicks)

__version__ = "1.0.0"

apilevel = "2.0"
threadsafety = 2  # threads may share the module and connections, not cursors
paramstyle = "qmark"


def connect(host: str = "127.0.0.1", port: int = 4409, user: str = "admin",
            password: str = "", **options: Any) -> Connection:
    """Logs in to the server at host:port (a name or an IPv4 address) and returns the
    connection.

    Options: ``utf8`` (True: SQL and texts travel in UTF-8; False: in the ANSI code page of
    QUIRN_ANSI_CODEPAGE), ``numbers`` (True: values written as the server writes numbers read
    as int or float), ``timeout`` (seconds a statement may take, 90), ``connect_timeout``
    (seconds, the library's setting for the process), ``library`` (the path of libquirn.so),
    ``page_bytes`` (the size of one page of records read at a time).
    """
    return Connection(host, port, user, password, **options)


__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor", "BlobReader",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError", "STRING",
    "BINARY", "NUMBER", "DATETIME", "ROWID", "Date", "Time", "Timestamp", "DateFromTicks",
    "TimeFromTicks", "TimestampFromTicks", "Binary", "ansi_codec", "library_path",
]
