"""The record text of quirnd's replies: one record a line, fields split by TAB, four escapes,
``\\N`` for null and ``\\x`` plus hex digits for a BLOB."""

from __future__ import annotations

import re
from typing import Any, Callable, List, Optional, Tuple

_ESCAPES = {"\\\\": "\\", "\\t": "\t", "\\n": "\n", "\\r": "\r"}
_ESCAPE_RE = re.compile(r"\\(.)", re.S)
_INT_RE = re.compile(r"(?:0|-?[1-9][0-9]{0,18})\Z")
# How the server prints a real ("%.17g"): no leading zeros, no trailing zeros in the fraction,
# a signed exponent of at least two digits.
_REAL_RE = re.compile(r"-?(?:(?:0|[1-9][0-9]*)(?:\.[0-9]*[1-9])?(?:e[-+][0-9]{2,3})?|inf)\Z")


class BrokenRecordText(ValueError):
    """The server's record text does not follow the format."""


def _unescape_one(m: "re.Match[str]") -> str:
    c = m.group(1)
    if c == "\\":
        return "\\"
    if c == "t":
        return "\t"
    if c == "n":
        return "\n"
    if c == "r":
        return "\r"
    raise BrokenRecordText(f"unknown escape \\{c}")


def value_of(field: str, numbers: bool) -> Any:
    """One field of the record text as a Python value.

    The format carries no types: numbers and texts look alike. With ``numbers`` a field that
    is exactly how the server writes an integer or a real reads as int or float (a real with
    no fraction is written like an integer and reads as int), so that it converts back to the
    same text; anything else is str.
    """
    if "\\" in field:
        if field == "\\N":
            return None
        if field.startswith("\\x"):
            try:
                return bytes.fromhex(field[2:])
            except ValueError:
                raise BrokenRecordText("a BLOB with a broken hex text") from None
        return _ESCAPE_RE.sub(_unescape_one, field)
    if numbers and field:
        c = field[0]
        if c.isdigit() or c == "-" or c == "i":
            if _INT_RE.match(field):
                v = int(field)
                if -(1 << 63) <= v < (1 << 63):
                    return v
            elif _REAL_RE.match(field):
                # Only the text the server writes for this very real reads as one: a longer
                # text of digits would lose its digits as a float, so it stays a text.
                v = float(field)
                if "%.17g" % v == field:
                    return v
    return field


def _number(field: str) -> Any:
    """A field without escapes as value_of reads it with numbers."""
    if field:
        c = field[0]
        if c.isdigit() or c == "-" or c == "i":
            # Most numbers are small non-negative integers as the server writes them.
            if len(field) < 19 and field.isascii() and field.isdigit() and \
                    (c != "0" or len(field) == 1):
                return int(field)
            return value_of(field, True)
    return field


def parse(text: str, fields: int, numbers: Any) -> List[Tuple[Any, ...]]:
    """Records from the record text of one reply, each with the given number of fields.

    ``numbers`` says for all fields, or as a list for each, whether numbers are converted.
    The page is split in one pass; only the fields that can be anything but their own text
    (escapes, nulls, BLOBs, numbers of a field that converts them) are looked at one by one.
    """
    if not text:
        return []
    if not text.endswith("\n"):
        raise BrokenRecordText("the record text does not end with a line feed")
    each = numbers if isinstance(numbers, list) else [bool(numbers)] * fields
    lines = [line.split("\t") for line in text[:-1].split("\n")]
    for parts in lines:
        if len(parts) != fields:
            raise BrokenRecordText(f"a record with {len(parts)} fields, not {fields}")
    if "\\" in text:
        conv: Callable[[str, bool], Any] = value_of
        return [tuple([conv(p, n) for p, n in zip(parts, each)]) for parts in lines]
    if not any(each):
        return [tuple(parts) for parts in lines]
    if all(each):
        number = _number
        return [tuple([number(p) for p in parts]) for parts in lines]
    convs = [_number if n else str for n in each]
    return [tuple([f(p) for f, p in zip(convs, parts)]) for parts in lines]


def names(text: str) -> Tuple[List[str], str]:
    """The first line of field names, and the record text after it."""
    end = text.find("\n")
    if end < 0:
        raise BrokenRecordText("no line of field names")
    head = text[:end]
    cols: List[Optional[str]] = [value_of(p, False) for p in head.split("\t")] if head else []
    return [str(c) for c in cols], text[end + 1:]


def texts(text: str) -> Tuple[List[str], str]:
    """The first line as texts, one per field (an empty line is one empty text), and the
    record text after it."""
    end = text.find("\n")
    if end < 0:
        raise BrokenRecordText("no line of declared types")
    return [str(value_of(p, False)) for p in text[:end].split("\t")], text[end + 1:]
