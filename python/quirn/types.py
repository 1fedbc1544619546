"""The type objects and constructors of PEP 249."""

from __future__ import annotations

import datetime
import time
from typing import Any, FrozenSet


class DBAPITypeObject:
    """Compares equal to every type code of its group (PEP 249)."""

    def __init__(self, name: str, *values: str) -> None:
        self.name = name
        self.values: FrozenSet[str] = frozenset(values)

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, DBAPITypeObject):
            return self is other
        return other in self.values

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return self.name


STRING = DBAPITypeObject("STRING", "TEXT", "CHAR", "VCHAR", "LTEXT", "MTEXT")
BINARY = DBAPITypeObject("BINARY", "BLOB", "LOB", "SOB", "DOB")
NUMBER = DBAPITypeObject("NUMBER", "INTEGER", "INT64", "NUM", "REAL", "AUTO")
DATETIME = DBAPITypeObject("DATETIME", "DATE", "TIME")
ROWID = DBAPITypeObject("ROWID", "RECORDID")

Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks: float) -> datetime.date:
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> datetime.time:
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> datetime.datetime:
    return Timestamp(*time.localtime(ticks)[:6])
