"""Connections, cursors and BLOB streams over libquirn."""

from __future__ import annotations

import codecs
import ctypes
import datetime
import io
import os
import socket
import struct
import threading
from typing import (Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple,
                    Union)

from . import _lib, _records, _sql, errors
from .errors import (CONNECTION_LOST, DataError, Error, InterfaceError, InternalError,
                     NotSupportedError, OperationalError, ProgrammingError, class_for)
from .types import BINARY, NUMBER, STRING

# The library's own limits and codes.
_MAX_SQL_BYTES = 24575
_MAX_PASSWORD_BYTES = 31
_TOO_SMALL = -1107  # the reply did not fit the buffer
_TOO_MUCH = -1108  # not even one record fits the page: its head says how many bytes it needs
_SUB_UTF8, _SUB_ANSI = 0x200, 0x100  # sub-command bits that say how the SQL is encoded
_WITH_TYPES = 0x02  # byParam: a line of the fields' declared types follows the names
_WRITABLE = 0x10000  # dwOpaque5: the record set writes through to its table
_DEFAULT_PAGE = 512 * 1024
_MAX_PAGE = 64 * 1024 * 1024 + 4096  # the server's default reply limit and a little
_BLOB_CHUNK = 1024 * 1024
# Sub-command bits 12-15 of the statements that close old sets, n from 1 to 15: the reply may
# carry the first records, within 32 << n bytes in all.
_ROOM_SHIFT = 12
_HANDLE_BYTES = 24
# Record sets left to close with the next statement; past this many they are closed at once.
_MAX_PENDING = 64

Row = Tuple[Any, ...]


def ansi_codec(setting: Optional[str] = None) -> str:
    """The Python codec of the library's ANSI code page.

    The library takes it from QUIRN_ANSI_CODEPAGE when it is loaded (a code-page number or an
    iconv name; 936, GBK, when unset); this reads the same setting.
    """
    value = (setting if setting is not None else os.environ.get("QUIRN_ANSI_CODEPAGE", "")).strip()
    if not value:
        value = "936"
    if value.isdigit():
        number = int(value)
        # The same numbers as the library's own table.
        name = {0: "gbk", 936: "gbk", 65001: "utf-8", 20127: "ascii"}.get(number, f"cp{number}")
    else:
        name = value
    try:
        return codecs.lookup(name).name
    except LookupError:
        raise InterfaceError(f"code page {value!r} has no Python codec") from None


class _Session:
    """What a connection and its cursors share: the library, the handle and the settings."""

    def __init__(self, lib: ctypes.CDLL, handle: int, utf8: bool, numbers: bool,
                 timeout: int, codec: str) -> None:
        self.lib = lib
        self.handle = handle
        self.utf8 = utf8
        self.numbers = numbers
        self.timeout = timeout
        self.codec = codec
        self.closed = False
        # A statement and the fetch of its error text go together: the server keeps one
        # last error per session, which another thread's statement would replace.
        self.exec_lock = threading.Lock()
        # Record sets the cursors are done with, closed by the next statement in its own
        # request. (Reentrant: a cursor collected while the list is taken adds to it.)
        self.pending: List[_lib.RecordSetHandle] = []
        self.pending_lock = threading.RLock()

    def close_later(self, handle: "_lib.RecordSetHandle") -> None:
        """Leaves a record set for the next statement to close."""
        with self.pending_lock:
            if len(self.pending) < _MAX_PENDING:
                self.pending.append(handle)
                return
        if not self.closed:
            self.lib.TOV_CloseSql(self.handle, ctypes.byref(handle))

    def take_pending(self) -> List["_lib.RecordSetHandle"]:
        with self.pending_lock:
            taken, self.pending = self.pending, []
        return taken

    def give_back(self, handles: List["_lib.RecordSetHandle"]) -> None:
        """The sets a failed statement left open (it closes nothing) stay to be closed."""
        if handles:
            with self.pending_lock:
                self.pending[:0] = handles

    @property
    def wire_codec(self) -> str:
        return "utf-8" if self.utf8 else self.codec

    def error_text(self, code: int) -> str:
        buf = (ctypes.c_uint16 * 256)()
        self.lib.TOV_ErrorString(code, buf, ctypes.sizeof(buf))
        return _lib.from_wide(buf)

    def last_error(self) -> str:
        """The server's message about the session's last failed statement."""
        size = 4096
        for _ in range(2):
            buf = (ctypes.c_uint16 * (size // 2))()
            n = ctypes.c_int32(size)
            rc = self.lib.TOV_Command(self.handle, _lib.wide("lasterror"), None, 0, buf,
                                      ctypes.byref(n))
            if rc == _TOO_SMALL and size < n.value <= 1 << 20:
                size = n.value + 2
                continue
            if rc < 0:
                return ""
            return _lib.from_wide(buf, min(max(n.value, 0), size))
        return ""

    def fail(self, code: int, what: str, detail: Optional[str] = None) -> Error:
        """The exception for a negative result code of the call named by what."""
        text = self.error_text(code)
        if detail is None:
            detail = "" if code in CONNECTION_LOST else self.last_error()
        cls = class_for(code, detail)
        if code in CONNECTION_LOST:
            cls = OperationalError
        message = f"{what}: {text or code}" + (f": {detail}" if detail else "")
        return cls(message, code, text, detail)

    def check_open(self) -> None:
        if self.closed:
            raise InterfaceError("the connection is closed")


class Cursor:
    """A cursor: runs statements and reads their record sets page by page.

    Rows are tuples. NULL reads as None, a BLOB as bytes, and a value written the way the
    server writes numbers as int or float (see Connection's ``numbers``); all else as str.
    """

    def __init__(self, connection: "Connection") -> None:
        self.connection = connection
        self._s = connection._session
        self.arraysize: int = 1
        self.description: Optional[Tuple[Tuple[Any, ...], ...]] = None
        self.rowcount: int = -1
        self.lastrowid: Optional[int] = None
        self.page_bytes: int = connection.page_bytes
        self._closed = False
        self._set: Optional[_lib.RecordSetHandle] = None
        self._fields = 0
        self._numbers: Any = connection._session.numbers  # by field, once the types are known
        self._types: List[Any] = []  # the type codes of the fields' declared types
        self._next = 0  # the first record not read yet
        self._rows: List[Row] = []
        self._pos = 0  # the next row of _rows to hand out
        self._buf = ctypes.create_string_buffer(self.page_bytes)
        self._keep = False  # keep the record set open after the last page (BLOB streams)

    # -- PEP 249 --

    def close(self) -> None:
        """Closes the cursor and its record set on the server; closing twice is harmless."""
        if not self._closed:
            self._release()
            self._closed = True

    def execute(self, operation: str, parameters: Optional[Sequence[Any]] = None) -> "Cursor":
        """Runs one statement with ``?`` parameters, quoted into the text on the client."""
        self._check()
        self._release()
        self._next = 0
        self.description = None
        self.rowcount = -1
        s = self._s
        sql = _sql.bind(operation, parameters, None if s.utf8 else s.codec)
        try:
            size = len(sql.encode(s.wire_codec))
        except UnicodeError:
            raise DataError(f"the statement cannot be written in the code page {s.codec}; "
                            "connect with utf8=True") from None
        if size == 0 or size > _MAX_SQL_BYTES:
            raise ProgrammingError(
                f"the statement is {size} bytes; the server takes 1 to {_MAX_SQL_BYTES} "
                "(write large values with Connection.write_blob)", -1100)
        # One request: it runs the statement, closes the sets this session is done with,
        # and answers with the handle and as many first records as fit the page. A set to
        # read and write BLOBs through asks for no records, so that it stays open as the
        # server made it.
        buf = self._buf
        if len(buf) < _HANDLE_BYTES:
            buf = ctypes.create_string_buffer(_HANDLE_BYTES)
        room = 0 if self._keep else min(15, (len(buf) >> 5).bit_length() - 1)
        sub = (_SUB_UTF8 if s.utf8 else _SUB_ANSI) | (max(room, 0) << _ROOM_SHIFT)
        n = ctypes.c_int32(len(buf))
        with s.exec_lock:
            s.check_open()
            old = s.take_pending()
            olds = (_lib.RecordSetHandle * len(old))(*old) if old else None
            rc = s.lib.TOV_ExecSqlByCloseOldQuery(
                s.handle, _lib.wide_bytes(sql), sub, buf, ctypes.byref(n), olds, len(old),
                s.timeout, 1 if s.utf8 else 0)
            if rc < 0:
                s.give_back(old)
                raise s.fail(rc, "execute")
        length = n.value
        if length < _HANDLE_BYTES or length > len(buf):
            raise InternalError(f"a statement's reply of {length} bytes")
        handle = _lib.RecordSetHandle.from_buffer_copy(buf)
        if handle.iQueryNo < 0 and length == _HANDLE_BYTES:
            self.rowcount = handle.iRecCount
            return self
        self._set = handle if handle.iQueryNo >= 0 else None
        self._fields = handle.dwOpaque5 & 0xFFFF
        self.rowcount = handle.iRecCount
        if length > _HANDLE_BYTES:
            cols, declared, self._rows = self._parse(buf, _HANDLE_BYTES,
                                                     length - _HANDLE_BYTES, True, None)
            if self._set is None and len(self._rows) != self.rowcount:
                raise InternalError("a whole result with another number of records than it "
                                    "says")
            self._pos = 0
            self._next = len(self._rows)
            self._finish_if_done()
            names = cols or []
        else:
            names, declared = self._first_page()
        # A field of a table has the type its column was declared with; an expression the
        # type of the values it gave, and STRING when it gave none.
        types: List[Any] = self._types
        if any(t is None for t in types):
            types = list(types)
            for row in self._rows:
                for i, v in enumerate(row):
                    if types[i] is None and v is not None:
                        types[i] = _type_code(v)
        self.description = tuple((n, STRING if t is None else t, None, None, None, None, None)
                                 for n, t in zip(names, types))
        return self

    def executemany(self, operation: str,
                    seq_of_parameters: Iterable[Sequence[Any]]) -> "Cursor":
        """Runs the statement once for each parameter sequence; rowcount is the sum."""
        total = 0
        for params in seq_of_parameters:
            self.execute(operation, params)
            if self.description is not None:
                raise ProgrammingError("executemany cannot run a statement that returns rows")
            total += max(self.rowcount, 0)
        self.rowcount = total
        return self

    def fetchone(self) -> Optional[Row]:
        """The next row, or None at the end."""
        self._check_rows()
        if self._pos >= len(self._rows) and not self._more():
            return None
        row = self._rows[self._pos]
        self._pos += 1
        return row

    def fetchmany(self, size: Optional[int] = None) -> List[Row]:
        """Up to size rows (``arraysize`` by default)."""
        self._check_rows()
        want = self.arraysize if size is None else size
        out: List[Row] = []
        while len(out) < want:
            if self._pos >= len(self._rows) and not self._more():
                break
            take = self._rows[self._pos:self._pos + want - len(out)]
            self._pos += len(take)
            out.extend(take)
        return out

    def fetchall(self) -> List[Row]:
        """All remaining rows."""
        self._check_rows()
        out: List[Row] = []
        while self._pos < len(self._rows) or self._more():
            out.extend(self._rows[self._pos:] if self._pos else self._rows)
            self._pos = len(self._rows)
        return out

    def __iter__(self) -> Iterator[Row]:
        return self

    def __next__(self) -> Row:
        if self._pos < len(self._rows) and not self._s.closed:
            row = self._rows[self._pos]
            self._pos += 1
            return row
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def setinputsizes(self, sizes: Any) -> None:
        """Accepted and ignored, as PEP 249 allows."""

    def setoutputsize(self, size: Any, column: Optional[int] = None) -> None:
        """Accepted and ignored, as PEP 249 allows."""

    def callproc(self, procname: str, parameters: Sequence[Any] = ()) -> Sequence[Any]:
        raise NotSupportedError("the server has no stored procedures")

    def __enter__(self) -> "Cursor":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # -- the record set --

    def _check(self) -> None:
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self._s.check_open()

    def _check_rows(self) -> None:
        self._check()
        if self.description is None:
            raise ProgrammingError("the last statement returned no rows (or none was run)")

    def _release(self) -> None:
        """Forgets the record set and closes it on the server."""
        self._rows = []
        self._pos = 0
        handle, self._set = self._set, None
        if handle is not None and not self._s.closed:
            self._s.close_later(handle)

    def _page(self, names: bool) -> Tuple[Optional[List[str]], List[str], List[Row]]:
        """Reads the page of records from _next (and the lines of names and declared types
        first when asked)."""
        s = self._s
        assert self._set is not None
        req = _lib.BulkReadRequest()
        ctypes.memmove(ctypes.byref(req.Key), ctypes.byref(self._set), ctypes.sizeof(req.Key))
        req.dwRec = self._next
        req.Params.byParam = (1 if s.utf8 else 0) | (_WITH_TYPES if names else 0)
        read = s.lib.TOV_BulkGetColData2 if names else s.lib.TOV_BulkGetColData
        for attempt in range(4):
            buf = self._buf
            req.Params.dwParam = len(buf)
            n = ctypes.c_int32(len(buf))
            s.check_open()
            rc = read(s.handle, buf, ctypes.byref(n), ctypes.byref(req))
            need = n.value if rc == _TOO_SMALL else (
                struct.unpack_from("<I", buf, 0)[0] if rc == _TOO_MUCH and n.value >= 12 else 0)
            if rc in (_TOO_SMALL, _TOO_MUCH) and len(buf) < need <= _MAX_PAGE and attempt < 3:
                # One record is larger than the page: read it in a page of its own size.
                self._buf = ctypes.create_string_buffer(need)
                continue
            if rc < 0:
                raise s.fail(rc, "fetch", detail="" if rc != _TOO_MUCH else
                             "a record is larger than the server's reply limit; read its "
                             "BLOBs with Connection.blob_reader")
            break
        cols, declared, rows = self._parse(buf, 0, n.value, names, rc)
        if len(self._buf) > self.page_bytes:
            self._buf = ctypes.create_string_buffer(self.page_bytes)  # back to the usual size
        return cols, declared, rows

    def _parse(self, buf: Any, at: int, length: int, names: bool,
               expect: Optional[int]) -> Tuple[Optional[List[str]], List[str], List[Row]]:
        """The records of the bulk reply of length bytes at offset at of buf (its lines of
        names and declared types first when names); expect is the record count the result
        said, when it was the bulk read's own."""
        s = self._s
        if length < 12 or at + length > len(buf):
            raise InternalError(f"a bulk reply of {length} bytes")
        total, records, fields = struct.unpack_from("<III", buf, at)
        if total != length or (expect is not None and records != expect) or \
                fields != self._fields:
            raise InternalError("a bulk reply whose head does not match it")
        text = ctypes.string_at(ctypes.addressof(buf) + at + 12, length - 12).decode(
            s.wire_codec, "replace")
        try:
            cols = None
            declared: List[str] = []
            if names:
                end = text.find("\n", text.find("\n") + 1)
                if end < 0:
                    raise _records.BrokenRecordText("no lines of names and declared types")
                head = _head(text[:end + 1], s.numbers)
                if len(head[0]) != self._fields:
                    raise InternalError("a names line that does not match the record set")
                cols, declared, self._numbers, self._types = head
                text = text[end + 1:]
            rows = _records.parse(text, self._fields, self._numbers)
        except _records.BrokenRecordText as e:
            raise InternalError(f"the server's record text: {e}") from None
        if len(rows) != records:
            raise InternalError("a bulk reply with another number of records than it says")
        return cols, declared, rows

    def _first_page(self) -> Tuple[List[str], List[str]]:
        cols, declared, self._rows = self._page(True)
        self._pos = 0
        self._next = len(self._rows)
        self._finish_if_done()
        return cols or [], declared

    def _more(self) -> bool:
        """Reads the next page into _rows; False at the end of the record set."""
        if self._set is None:
            return False
        if self._next >= self.rowcount:
            self._release()
            return False
        _, _, rows = self._page(False)
        if not rows:
            self._release()
            return False
        self._rows, self._pos = rows, 0
        self._next += len(rows)
        self._finish_if_done()
        return True

    def _finish_if_done(self) -> None:
        # Everything is here: the server can let the record set go now.
        if self._set is not None and self._next >= self.rowcount and not self._keep:
            handle, self._set = self._set, None
            if not self._s.closed:
                self._s.close_later(handle)


# The lines of names and declared types seen last, read: a program runs the same few queries
# again and again.
_HEADS: Dict[Tuple[str, bool], Tuple[List[str], List[str], Any, List[Any]]] = {}
_HEADS_SIZE = 256


def _head(lines: str, numbers: bool) -> Tuple[List[str], List[str], Any, List[Any]]:
    """The names, the declared types, which fields convert numbers (see _records.parse) and
    the type codes, from the two lines that start a bulk reply with names."""
    got = _HEADS.get((lines, numbers))
    if got is None:
        cols, rest = _records.names(lines)
        declared, _ = _records.texts(rest)
        if len(cols) != len(declared):
            raise InternalError("a names line that does not match the record set")
        types = [_declared_type(d) for d in declared]
        # A field of a text column stays a text, whatever it looks like.
        text_fields = [t is STRING for t in types]
        conv = [not f for f in text_fields] if numbers and any(text_fields) else numbers
        got = (cols, declared, conv, types)
        if len(_HEADS) >= _HEADS_SIZE:
            _HEADS.clear()
        _HEADS[(lines, numbers)] = got
    return got


def _declared_type(declared: str) -> Any:
    """The type code of a column declared so (SQLite's rules of affinity); None when the field
    is no table column."""
    d = declared.upper()
    if not d:
        return None
    if "INT" in d:
        return NUMBER
    if "CHAR" in d or "CLOB" in d or "TEXT" in d:
        return STRING
    if "BLOB" in d:
        return BINARY
    return NUMBER  # REAL, FLOAT, DOUBLE and SQLite's numeric affinity


def _type_code(v: Any) -> Any:
    if isinstance(v, (bytes, bytearray)):
        return BINARY
    if isinstance(v, (int, float)):
        return NUMBER
    return STRING


class BlobReader(io.RawIOBase):
    """A BLOB (or any field) read in chunks from the server, as a binary file.

    Made by Connection.blob_reader; ``len(reader)`` is the value's length in bytes.
    """

    def __init__(self, conn: "Connection", table: str, column: str, rowid: int,
                 chunk: int = _BLOB_CHUNK) -> None:
        super().__init__()
        self._conn = conn
        self._cur = conn._blob_set(table, column, rowid)
        self._chunk = chunk
        self._offset = 0
        self._length = self._read_at(0, 0)[0]

    def _read_at(self, offset: int, size: int) -> Tuple[int, bytes]:
        s = self._conn._session
        s.check_open()
        assert self._cur._set is not None
        key = _lib.QueryKey.from_buffer_copy(bytes(self._cur._set)[:12])
        buf = ctypes.create_string_buffer(max(size, 1))
        rc = s.lib.TOV_GetBLob(s.handle, ctypes.byref(key), 0, 0, offset, buf, size,
                               1 if s.utf8 else 0)
        if rc < 0:
            raise s.fail(rc, "blob read")
        got = max(0, min(rc - offset, size))
        return rc, buf.raw[:got]

    def __len__(self) -> int:
        return self._length

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._offset, io.SEEK_END: self._length}[whence]
        if base + offset < 0:
            raise ValueError("negative position")
        self._offset = base + offset
        return self._offset

    def tell(self) -> int:
        return self._offset

    def readinto(self, b: Any) -> int:
        view = memoryview(b).cast("B")
        want = min(len(view), self._chunk, max(self._length - self._offset, 0))
        if want <= 0:
            return 0
        _, data = self._read_at(self._offset, want)
        view[:len(data)] = data
        self._offset += len(data)
        return len(data)

    def read(self, size: Optional[int] = -1) -> bytes:
        """Up to size bytes (all the rest for -1 or None), fewer only at the end."""
        self._checkClosed()  # type: ignore[attr-defined]
        left = max(self._length - self._offset, 0)
        want = left if size is None or size < 0 else min(size, left)
        parts = []
        while want > 0:
            _, data = self._read_at(self._offset, min(want, self._chunk))
            if not data:
                break
            parts.append(data)
            self._offset += len(data)
            want -= len(data)
        return b"".join(parts)

    def readall(self) -> bytes:
        return self.read(-1)

    def close(self) -> None:
        if not self.closed:
            self._cur.close()
        super().close()


class Connection:
    """A logged-in session on a quirnd server. Make one with :func:`quirn.connect`.

    Every statement commits by itself on the server, which offers no transactions:
    :meth:`commit` therefore has nothing to do and :meth:`rollback` raises NotSupportedError.
    Threads may share a connection (the library serves calls on one handle at once); a cursor
    belongs to one thread at a time.
    """

    # The exception classes as attributes, as PEP 249's optional extension has them.
    Warning = errors.Warning
    Error = errors.Error
    InterfaceError = errors.InterfaceError
    DatabaseError = errors.DatabaseError
    DataError = errors.DataError
    OperationalError = errors.OperationalError
    IntegrityError = errors.IntegrityError
    InternalError = errors.InternalError
    ProgrammingError = errors.ProgrammingError
    NotSupportedError = errors.NotSupportedError

    def __init__(self, host: str, port: int, user: str, password: str, *, utf8: bool = True,
                 numbers: bool = True, timeout: int = 90, connect_timeout: Optional[int] = None,
                 library: Optional[str] = None, page_bytes: int = _DEFAULT_PAGE) -> None:
        try:
            lib = _lib.load(library)
        except OSError as e:
            raise InterfaceError(str(e)) from None
        codec = ansi_codec()
        try:
            address = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
        except (socket.gaierror, UnicodeError) as e:
            raise OperationalError(f"cannot resolve {host!r}: {e}") from None
        if not 0 < port < 65536:
            raise ProgrammingError(f"port {port} is out of range")
        login = _lib.LoginRecord()
        try:
            if len(password.encode(codec)) > _MAX_PASSWORD_BYTES:
                raise ProgrammingError(f"the password is longer than the server takes "
                                       f"({_MAX_PASSWORD_BYTES} bytes)")
            _lib.put_wide(login.szUser, user)
            _lib.put_wide(login.szPassword, password)
        except (ValueError, UnicodeError) as e:
            raise ProgrammingError(f"user or password: {e}") from None
        if connect_timeout is not None:
            lib.TOV_SetConnectTimeout(connect_timeout)
        handle = _lib.HCONN(0)
        rc = lib.TOV_OpenConn(_lib.wide(address), port, ctypes.byref(login), ctypes.byref(handle))
        ctypes.memset(ctypes.byref(login), 0, ctypes.sizeof(login))
        self.host, self.port, self.user = host, port, user
        self.page_bytes = page_bytes
        self._session = _Session(lib, handle.value, utf8, numbers, timeout, codec)
        if rc < 0 or handle.value == 0:
            self._session.closed = True
            code = rc if rc < 0 else -1
            raise self._session.fail(code, f"connect to {host}:{port}", detail="")

    # -- PEP 249 --

    def close(self) -> None:
        """Logs out; the server closes the session's record sets. Closing twice is harmless."""
        s = self._session
        if not s.closed:
            s.closed = True
            s.lib.TOV_CloseConn(s.handle)

    def commit(self) -> None:
        """Does nothing: every statement was committed by the server when it answered."""
        self._session.check_open()

    def rollback(self) -> None:
        """Always raises NotSupportedError: the server has no transactions to roll back."""
        self._session.check_open()
        raise NotSupportedError("the server commits every statement; there is no rollback")

    def cursor(self) -> Cursor:
        """A new cursor on this connection."""
        self._session.check_open()
        return Cursor(self)

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._session.closed

    # -- beyond PEP 249 --

    def execute(self, operation: str, parameters: Optional[Sequence[Any]] = None) -> Cursor:
        """A new cursor that has run the statement (as in sqlite3)."""
        return self.cursor().execute(operation, parameters)

    def search(self, table: str, query: str, fields: Optional[Sequence[str]] = None,
               limit: Optional[int] = None, with_rank: bool = False,
               raw: bool = False) -> Cursor:
        """Full-text search of table's text fields; the rows come best match first.

        ``query`` is words, separated by blanks, that a record must all have: each goes to the
        index as a phrase of its own, so ``'C++'`` and ``'北京-上海'`` find what they say. With
        ``raw`` it is the index's query syntax instead (words, "phrases", OR, NOT,
        ``field:word``). Every Chinese, Japanese or Korean character is a word of its own, so
        ``'地震'`` finds those two characters side by side. ``fields`` names the columns to
        return (all by default); ``with_rank`` adds the match's score (lower is better) as a
        last column.
        """
        if not raw:
            query = " ".join('"' + w.replace('"', '""') + '"' for w in query.split())
        t = _sql.quote_identifier(table)
        fts = _sql.quote_identifier(table + "$fts")
        cols = ", ".join("t." + _sql.quote_identifier(f) for f in fields) if fields else "t.*"
        if with_rank:
            cols += ', m.r AS "rank"'
        sql = (f"SELECT {cols} FROM {t} AS t JOIN (SELECT rowid AS id, rank AS r FROM {fts} "
               f"WHERE {fts} MATCH ?) AS m ON t.rowid = m.id ORDER BY m.r")
        params: List[Any] = [query]
        if limit is not None:
            sql += " LIMIT ?"
            params.append(int(limit))
        return self.execute(sql, params)

    def create_table(self, name: str,
                     fields: Union[Mapping[str, Any], Sequence[Tuple[str, Any]]]) -> None:
        """Creates a table from (name, type) pairs or a mapping of names to types.

        A type is a Python type (int, float, str, bytes, bool, datetime.date,
        datetime.time, datetime.datetime) or the name of a field type ("VCHAR",
        "LTEXT", "LOB", ...), or a (type name, declared length) pair. Text fields (str) are
        kept in the table's full-text index.
        """
        s = self._session
        s.check_open()
        items = list(fields.items()) if isinstance(fields, Mapping) else list(fields)
        if not items:
            raise ProgrammingError("a table needs at least one field")
        head = ctypes.sizeof(_lib.TableStructure)
        size = head + ctypes.sizeof(_lib.FieldInfo) * len(items)
        buf = ctypes.create_string_buffer(size)
        ts = _lib.TableStructure.from_buffer(buf)
        infos = (_lib.FieldInfo * len(items)).from_buffer(buf, head)
        try:
            _lib.put_wide(ts.name, name)
            ts.info.fieldCount = len(items)
            for info, (field, kind) in zip(infos, items):
                type_name, length = _field_type(kind)
                sn = s.lib.TOV_GetSNByFieldTypeName(_lib.wide(type_name))
                if sn < 0:
                    raise ProgrammingError(f"no field type {type_name!r}", sn)
                _lib.put_wide(info.text1, field)
                info.typeWord = ((sn & 0x0FFF) << 4)
                info.length = length if length else _default_length(s.lib, sn)
        except ValueError as e:
            raise ProgrammingError(str(e)) from None
        rc = s.lib.TOV_CreateTable(s.handle, ctypes.cast(buf, ctypes.POINTER(_lib.TableStructure)))
        del ts, infos
        if rc < 0:
            raise s.fail(rc, f"create table {name}", detail="")

    def drop_table(self, name: str) -> None:
        """Drops a table and its full-text index."""
        s = self._session
        s.check_open()
        rc = s.lib.TOV_DropTableByName(s.handle, _lib.wide(name))
        if rc < 0:
            raise s.fail(rc, f"drop table {name}", detail="")

    def blob_reader(self, table: str, column: str, rowid: int,
                    chunk: int = _BLOB_CHUNK) -> BlobReader:
        """The value of table.column in the row rowid as a binary file read in chunks."""
        return BlobReader(self, table, column, rowid, chunk)

    def read_blob(self, table: str, column: str, rowid: int) -> bytes:
        """The whole value of table.column in the row rowid, read in chunks."""
        with self.blob_reader(table, column, rowid) as r:
            return r.readall()

    def write_blob(self, table: str, column: str, rowid: int,
                   data: Union[bytes, bytearray, memoryview, str, io.RawIOBase, Any],
                   chunk: int = _BLOB_CHUNK) -> int:
        """Replaces the value of table.column in the row rowid with data, sent in chunks.

        data is bytes, a str (for a text column) or a binary file (anything with ``read``).
        Returns the new length. Use it for values too large for an SQL statement.
        """
        s = self._session
        with self._blob_set(table, column, rowid) as cur:
            assert cur._set is not None
            if not cur._set.dwOpaque5 & _WRITABLE:
                raise InternalError("the server did not give a writable record set")
            key = _lib.QueryKey.from_buffer_copy(bytes(cur._set)[:12])
            if isinstance(data, str):
                data = data.encode(s.wire_codec)
            reader = data.read if hasattr(data, "read") else io.BytesIO(bytes(data)).read
            # Bit 0 appends (every piece after the first); bit 1 says that bytes for a text
            # column are UTF-8 rather than ANSI.
            text_flag = 2 if s.utf8 else 0
            flags, length = 0, 0
            while True:
                piece = reader(chunk)
                if not piece and flags:
                    return length
                piece = bytes(piece)
                rc = s.lib.TOV_SetBLob(s.handle, ctypes.byref(key), 0, 0, flags | text_flag,
                                       piece, len(piece))
                if rc < 0:
                    raise s.fail(rc, "blob write")
                length, flags = rc, 1
                if not piece:
                    return length

    def _blob_set(self, table: str, column: str, rowid: int) -> Cursor:
        cur = self.cursor()
        cur._keep = True
        cur.execute(f"SELECT {_sql.quote_identifier(column)} FROM "
                    f"{_sql.quote_identifier(table)} WHERE rowid = ?", [int(rowid)])
        if cur.rowcount != 1:
            cur.close()
            raise ProgrammingError(f"no row {rowid} in {table}")
        return cur


_PY_TYPES: Dict[Any, str] = {int: "INT64", bool: "INTEGER", float: "NUM", str: "LTEXT",
                             bytes: "LOB", bytearray: "LOB", datetime.date: "DATE",
                             datetime.time: "TIME", datetime.datetime: "CHAR"}


def _field_type(kind: Any) -> Tuple[str, int]:
    if isinstance(kind, tuple) and len(kind) == 2:
        name, length = _field_type(kind[0])[0], int(kind[1])
        return name, length
    if isinstance(kind, str):
        return kind, 0
    if kind in _PY_TYPES:
        return _PY_TYPES[kind], 32 if kind is datetime.datetime else 0
    raise ProgrammingError(f"no field type for {kind!r}")


def _default_length(lib: ctypes.CDLL, sn: int) -> int:
    """The declared length the library's field type table gives type sn."""
    n = ctypes.c_int32(8191)
    buf = (ctypes.c_uint16 * 8192)()
    if lib.TOV_GetFieldTypeList(buf, ctypes.byref(n)) != 0:
        return 0
    for entry in _lib.from_wide(buf).split(","):
        parts = entry.split(":")
        if len(parts) >= 4 and parts[0] == str(sn) and parts[3].isdigit():
            return int(parts[3])
    return 0
