"""The DB-API exception hierarchy, and which class each result code belongs to."""

from __future__ import annotations

from typing import Optional


class Warning(Exception):  # noqa: A001 - the name PEP 249 gives it
    """Important warnings; this package raises none today."""


class Error(Exception):
    """The base of every error this package raises.

    ``code`` is the library's or server's result code (a negative number, or None for errors
    the package finds itself), ``text`` the library's text for that code, and ``detail`` the
    server's own message about the failure, where it gave one.
    """

    def __init__(self, message: str, code: Optional[int] = None, text: str = "",
                 detail: str = "") -> None:
        super().__init__(message)
        self.code = code
        self.text = text
        self.detail = detail


class InterfaceError(Error):
    """Misuse of the package itself: a closed connection or cursor, no library."""


class DatabaseError(Error):
    """An error the server or the library reported."""


class DataError(DatabaseError):
    """A value that cannot be sent or stored as it is."""


class OperationalError(DatabaseError):
    """The connection, the login, the server's limits or a statement failing while it runs."""


class IntegrityError(DatabaseError):
    """A constraint of the database refused a change."""


class InternalError(DatabaseError):
    """A reply the package could not make sense of."""


class ProgrammingError(DatabaseError):
    """A statement that does not parse, a missing table, wrong parameters, missing rights."""


class NotSupportedError(DatabaseError):
    """Something the server does not offer (transactions, schema statements)."""


# Result codes by class; everything negative not listed is a DatabaseError.
_PROGRAMMING = {-1100, -3000, -3001, -3007, -3008, -3009, -3010, -3011, -3016, -3017, -3018,
                -3205, -3210, -3211, -3212, -3213, -3214, -3215, -3500, -3501, -3504, -3505,
                -3506, -6000, -6001, -6020, -6021}
_NOT_SUPPORTED = {-1101, -1102, -1103, -3502}
_OPERATIONAL = {-1104, -1105, -1108, -1109, -1111, -1112, -1113, -1200, -1201, -1202, -1203,
                -1204, -1205, -1206, -3200, -3201, -3202, -3206, -3208, -3209, -6031}
_DATA = {-3019, -3024, -3025, -6010, -6011, -6012}
_INTERNAL = {-1106, -1107}

# Codes after which the connection is no longer usable: the server has gone or forgot us.
CONNECTION_LOST = {-1111, -1201, -1202, -1203, -1204, -3208, -6031}


def class_for(code: int, detail: str = "") -> type:
    """The exception class for a negative result code and the server's detail text."""
    if code == -1109 and "constraint failed" in detail:
        return IntegrityError
    if code == -1109 and "datatype mismatch" in detail:
        return DataError
    for group, cls in ((_PROGRAMMING, ProgrammingError), (_NOT_SUPPORTED, NotSupportedError),
                       (_OPERATIONAL, OperationalError), (_DATA, DataError),
                       (_INTERNAL, InternalError)):
        if code in group:
            return cls
    return DatabaseError
