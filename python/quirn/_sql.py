"""Client-side parameter binding for quirnd's SQL dialect (SQLite's).

The server takes one SQL text per statement and has no bound parameters, so values are
written into the text as literals. Each literal is complete in itself: strings are quoted
with every quote doubled, BLOBs are hexadecimal, numbers are written by Python's own
formatting, and anything else is refused. A value therefore can only ever be one literal
and never changes the statement around it.
"""

from __future__ import annotations

import datetime
import decimal
import math
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .errors import DataError, ProgrammingError

_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1


def quote_identifier(name: str) -> str:
    """A table or column name as a quoted SQL identifier."""
    if not isinstance(name, str) or not name or "\0" in name:
        raise ProgrammingError(f"not a valid name: {name!r}")
    return '"' + name.replace('"', '""') + '"'


def literal(value: Any, encoding: Optional[str] = None) -> str:
    """The SQL literal for one parameter value.

    ``encoding`` is the Python codec of the code page the statement travels in (None for
    UTF-8); a text that it cannot hold exactly is refused rather than changed.
    """
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise DataError(f"integer {value} does not fit in 64 bits")
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            raise DataError("NaN cannot be stored")
        if math.isinf(value):
            return "9e999" if value > 0 else "-9e999"
        return repr(value)
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            raise DataError(f"{value} cannot be stored")
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "X'" + bytes(value).hex() + "'"
    if isinstance(value, (datetime.date, datetime.time)):
        value = (value.isoformat(" ") if isinstance(value, datetime.datetime)
                 else value.isoformat())
    if isinstance(value, str):
        return _text(value, encoding)
    raise ProgrammingError(f"cannot send a parameter of type {type(value).__name__}")


def _text(value: str, encoding: Optional[str]) -> str:
    try:
        value.encode(encoding or "utf-8")
    except UnicodeError:
        raise DataError(f"text {value[:40]!r} cannot be sent in the code page "
                        f"{encoding or 'utf-8'}") from None
    if "\0" in value:
        # The statement travels as a terminated text: a NUL must not end it early.
        data = value.encode(encoding or "utf-8").hex()
        return f"CAST(X'{data}' AS TEXT)"
    return "'" + value.replace("'", "''") + "'"


# Where anything that _placeholders looks at may start; all else is skipped at once.
_SPECIAL = re.compile(r"""['"`\[?:@$]|--|/\*""")
# The placeholders of the statements seen last: an application runs the same few texts again
# and again, and a text's placeholders never change.
_CACHE_SIZE = 256
_cache: Dict[str, Tuple[int, ...]] = {}


def _placeholders(sql: str) -> Tuple[int, ...]:
    """Positions of the ``?`` placeholders outside literals, quoted names and comments."""
    found = _cache.get(sql)
    if found is None:
        found = tuple(_scan(sql))
        if len(_cache) >= _CACHE_SIZE:
            _cache.clear()
        _cache[sql] = found
    return found


def _scan(sql: str) -> List[int]:
    found: List[int] = []
    i, n = 0, len(sql)
    search = _SPECIAL.search
    while i < n:
        m = search(sql, i)
        if m is None:
            break
        i = m.start()
        c = sql[i]
        if c in "'\"`":
            end = i + 1
            while True:
                end = sql.find(c, end)
                if end < 0:
                    raise ProgrammingError("unterminated quote in the statement")
                if end + 1 < n and sql[end + 1] == c:
                    end += 2
                    continue
                break
            i = end + 1
        elif c == "[":
            end = sql.find("]", i + 1)
            if end < 0:
                raise ProgrammingError("unterminated [name] in the statement")
            i = end + 1
        elif sql.startswith("--", i):
            end = sql.find("\n", i)
            i = n if end < 0 else end + 1
        elif sql.startswith("/*", i):
            end = sql.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c == "?":
            if i + 1 < n and sql[i + 1].isdigit():
                raise ProgrammingError("numbered parameters (?NNN) are not supported; use ?")
            found.append(i)
            i += 1
        elif c in ":@$" and i + 1 < n and (sql[i + 1].isalpha() or sql[i + 1] == "_"):
            # Named parameters would be left in the text for the server to refuse; say so.
            j = i - 1
            if c != "$" or j < 0 or not (sql[j].isalnum() or sql[j] == "_"):
                raise ProgrammingError(f"named parameters ({c}name) are not supported; "
                                       "this module uses paramstyle 'qmark'")
            i += 1
        else:
            i += 1
    return found


def bind(sql: str, params: Optional[Sequence[Any]], encoding: Optional[str] = None) -> str:
    """sql with each ``?`` replaced by the literal of the matching parameter."""
    if not isinstance(sql, str):
        raise ProgrammingError("the statement must be a str")
    if params is None:
        params = ()
    if isinstance(params, (str, bytes, bytearray, dict)) or not hasattr(params, "__len__"):
        raise ProgrammingError("parameters must be a sequence (a tuple or a list)")
    marks = _placeholders(sql)
    if len(marks) != len(params):
        raise ProgrammingError(f"the statement has {len(marks)} parameters, "
                               f"{len(params)} were given")
    if not marks:
        return sql
    out: List[str] = []
    last = 0
    for pos, value in zip(marks, params):
        out.append(sql[last:pos])
        out.append(literal(value, encoding))
        last = pos + 1
    out.append(sql[last:])
    return "".join(out)
