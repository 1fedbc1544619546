"""Finding libquirn and declaring the exports this package uses.

Every export is declared with its exact argument and result types, so that ctypes converts
and checks each call the way a C compiler would check it against the public headers.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import List, Optional

c_int32 = ctypes.c_int32
c_uint32 = ctypes.c_uint32
c_uint16 = ctypes.c_uint16
c_uint8 = ctypes.c_uint8
WCHAR_P = ctypes.POINTER(ctypes.c_uint16)  # const TOV_WCHAR*: UTF-16 code units
HCONN = ctypes.c_uint32
BOOL = ctypes.c_ubyte


class LoginRecord(ctypes.Structure):
    _fields_ = [("szUser", c_uint16 * 64), ("szPassword", c_uint16 * 64)]


class RecordSetHandle(ctypes.Structure):
    _fields_ = [
        ("iQueryNo", c_int32),
        ("iRecCount", c_int32),
        ("dwOpaque2", c_uint32),
        ("iCurRec", c_int32),
        ("dwOpaque4", c_uint32),
        ("dwOpaque5", c_uint32),
    ]


class QueryKey(ctypes.Structure):
    _fields_ = [("iQueryNo", c_int32), ("iRecCount", c_int32), ("dwOpaque2", c_uint32)]


class ReadParams(ctypes.Structure):
    _fields_ = [
        ("dwParam", c_uint32),
        ("byParam", c_uint8),
        ("szParam1", c_uint16 * 16),
        ("szParam2", c_uint16 * 16),
    ]


class BulkReadRequest(ctypes.Structure):
    # Room for one field number, as in the header; this package always sends none (all fields).
    _fields_ = [
        ("Key", QueryKey),
        ("dwRec", c_uint32),
        ("Params", ReadParams),
        ("nItems", c_int32),
        ("adwItems", c_uint32 * 1),
    ]


class FieldInfo(ctypes.Structure):
    _fields_ = [
        ("text1", c_uint16 * 64),
        ("text2", c_uint16 * 64),
        ("text3", c_uint16 * 48),
        ("typeWord", c_uint16),
        ("short1", c_uint16),
        ("value1", c_uint32),
        ("value2", c_uint32),
        ("value3", c_uint32),
        ("value4", c_uint32),
        ("length", c_uint32),
        ("value6", c_uint32),
        ("value7", c_uint32),
        ("short2", c_uint16),
        ("short3", c_uint16),
        ("value8", c_uint32),
    ]


class TableInfo(ctypes.Structure):
    _fields_ = [
        ("value1", c_uint32),
        ("value2", c_uint32),
        ("text1", c_uint16 * 128),
        ("text2", c_uint16 * 128),
        ("text3", c_uint16 * 16),
        ("short1", c_uint16),
        ("short2", c_uint16),
        ("bytes1", c_uint8 * 9),
        ("bytes2", c_uint8 * 27),
        ("value3", c_uint32),
        ("value4", c_uint32),
        ("text4", c_uint16 * 16),
        ("value5", c_uint32),
        ("bytes3", c_uint8 * 40),
        ("value6", c_uint32),
        ("text5", c_uint16 * 16),
        ("text6", c_uint16 * 16),
        ("value7", c_uint32),
        ("fieldCount", c_int32),
        ("value8", c_uint32),
    ]


class TableStructure(ctypes.Structure):
    """The header of a table definition; FieldInfo records follow it in the same buffer."""

    _fields_ = [("name", c_uint16 * 256), ("size", c_uint32), ("info", TableInfo)]


# The layouts must match the public headers byte for byte.
for _t, _size in ((LoginRecord, 256), (RecordSetHandle, 24), (QueryKey, 12), (ReadParams, 72),
                  (BulkReadRequest, 96), (FieldInfo, 392), (TableInfo, 756),
                  (TableStructure, 1272)):
    assert ctypes.sizeof(_t) == _size, _t.__name__
assert ReadParams.szParam1.offset == 6 and BulkReadRequest.nItems.offset == 88
assert FieldInfo.typeWord.offset == 352 and FieldInfo.length.offset == 372
assert TableInfo.fieldCount.offset == 748

# name: (result type, argument types), as declared in include/quirn/.
_EXPORTS = {
    "TOV_OpenConn": (c_int32, [WCHAR_P, c_uint16, ctypes.POINTER(LoginRecord),
                               ctypes.POINTER(HCONN)]),
    "TOV_CloseConn": (c_int32, [HCONN]),
    "TOV_IsValidCon": (c_int32, [HCONN]),
    "TOV_SetConnectTimeout": (None, [c_int32]),
    "TOV_Command": (c_int32, [HCONN, WCHAR_P, WCHAR_P, c_int32, WCHAR_P,
                              ctypes.POINTER(c_int32)]),
    "TOV_ErrorString": (c_int32, [c_int32, WCHAR_P, c_int32]),
    "TOV_ExecSql": (c_int32, [HCONN, ctypes.POINTER(RecordSetHandle), WCHAR_P, c_uint32,
                              c_uint32, BOOL]),
    # The SQL as a void pointer: it takes the bytes of wide_bytes without a copy.
    "TOV_ExecSqlByCloseOldQuery": (c_int32, [HCONN, ctypes.c_void_p, c_uint32, ctypes.c_void_p,
                                             ctypes.POINTER(c_int32),
                                             ctypes.POINTER(RecordSetHandle), c_int32, c_uint32,
                                             BOOL]),
    "TOV_CloseSql": (c_int32, [HCONN, ctypes.POINTER(RecordSetHandle)]),
    "TOV_BulkGetColData": (c_int32, [HCONN, ctypes.c_void_p, ctypes.POINTER(c_int32),
                                     ctypes.POINTER(BulkReadRequest)]),
    "TOV_BulkGetColData2": (c_int32, [HCONN, ctypes.c_void_p, ctypes.POINTER(c_int32),
                                      ctypes.POINTER(BulkReadRequest)]),
    "TOV_GetBLob": (c_int32, [HCONN, ctypes.POINTER(QueryKey), c_uint32, c_uint32, c_uint32,
                              ctypes.c_void_p, c_int32, c_uint32]),
    "TOV_SetBLob": (c_int32, [HCONN, ctypes.POINTER(QueryKey), c_uint32, c_uint32, c_uint32,
                              ctypes.c_void_p, c_int32]),
    "TOV_GetSNByFieldTypeName": (c_int32, [WCHAR_P]),
    "TOV_GetFieldTypeList": (c_int32, [WCHAR_P, ctypes.POINTER(c_int32)]),
    "TOV_CreateTable": (c_int32, [HCONN, ctypes.POINTER(TableStructure)]),
    "TOV_DropTableByName": (c_int32, [HCONN, WCHAR_P]),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None


def _candidates(explicit: Optional[str]) -> List[str]:
    """Where to look, in order: the caller's path, QUIRN_LIBRARY, the prefix this package was
    installed into, the build tree it sits in, and the system's loader path."""
    found: List[str] = []
    if explicit:
        return [explicit]
    env = os.environ.get("QUIRN_LIBRARY")
    if env:
        return [env]
    try:
        from . import _install  # written by cmake --install

        found.append(os.path.join(_install.LIBDIR, "libquirn.so"))
    except ImportError:
        pass
    here = Path(__file__).resolve().parent
    repo = here.parent.parent
    if (repo / "CMakeLists.txt").is_file():
        builds = sorted(p for p in repo.glob("build*/libquirn.so"))
        builds.sort(key=lambda p: p.parent.name != "build")  # plain build/ first
        found.extend(str(p) for p in builds)
    system = ctypes.util.find_library("quirn")
    if system:
        found.append(system)
    found.append("libquirn.so")
    return found


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads libquirn once per process and returns it; later calls return the same library.

    ``path`` (or the environment variable QUIRN_LIBRARY) names the file to load; without
    either the installed prefix, the build tree and the system's loader path are tried.
    """
    global _lib, _lib_path
    with _lock:
        if _lib is not None:
            if path and os.path.realpath(path) != os.path.realpath(_lib_path or ""):
                raise RuntimeError(f"libquirn is already loaded from {_lib_path}")
            return _lib
        errors = []
        for candidate in _candidates(path):
            if os.sep in candidate and not os.path.exists(candidate):
                errors.append(f"{candidate}: no such file")
                continue
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as e:
                errors.append(str(e))
                continue
            for name, (restype, argtypes) in _EXPORTS.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _lib, _lib_path = lib, candidate
            return lib
        raise OSError("libquirn.so not found (set QUIRN_LIBRARY to its path): "
                      + "; ".join(errors))


def library_path() -> Optional[str]:
    """The file libquirn was loaded from, or None before the first connection."""
    return _lib_path


def wide(text: str) -> "ctypes.Array[ctypes.c_uint16]":
    """A NUL-terminated UTF-16 copy of text for a TOV_WCHAR* argument."""
    data = text.encode("utf-16-le")
    buf = (c_uint16 * (len(data) // 2 + 1))()
    ctypes.memmove(buf, data, len(data))
    return buf


def wide_bytes(text: str) -> bytes:
    """text as NUL-terminated UTF-16 in a bytes object, which ctypes passes to a TOV_WCHAR*
    argument as it is (no array to build and fill)."""
    return (text + "\0").encode("utf-16-le")


def put_wide(field: "ctypes.Array[ctypes.c_uint16]", text: str) -> None:
    """Writes text into a fixed TOV_WCHAR array, terminated; refuses what does not fit."""
    data = text.encode("utf-16-le")
    if len(data) // 2 >= len(field):
        raise ValueError(f"{text!r} is longer than {len(field) - 1} UTF-16 units")
    ctypes.memmove(field, data, len(data))


def from_wide(buf: "ctypes.Array[ctypes.c_uint16]", nbytes: Optional[int] = None) -> str:
    """The text in a TOV_WCHAR buffer, up to its terminator or nbytes."""
    raw = ctypes.string_at(buf, ctypes.sizeof(buf) if nbytes is None else nbytes)
    units = len(raw) // 2
    for i in range(units):
        if raw[2 * i] == 0 and raw[2 * i + 1] == 0:
            units = i
            break
    return raw[: 2 * units].decode("utf-16-le", "replace")
