#!/usr/bin/env python3
"""Writes fuzz/export_calls.inc: one call of every export of include/quirn for fuzz_exports.

Each row turns the fuzzer's argument bytes into the export's arguments: the connection, texts,
numbers, the caller's output buffers between guard zones with the room the call states for
them, and zero-filled input records. How a buffer's room is stated is read from the parameter
names (pnBytes counts bytes, pnCount records, ...), with the exceptions the headers document
listed in ROOM_UNITS. Run it after an export is added or changed:

    fuzz/gen_export_calls.py > fuzz/export_calls.inc

and `--seeds fuzz/corpus/exports [--replies DIR]` for the seed corpus (DIR: what the test
peer recorded of the suites' scripted replies with QUIRN_PEER_RECORD=DIR ctest -L api). ctest checks that the file is current.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADERS = sorted((ROOT / "include" / "quirn").glob("tov_*.h"))

# Parameters that state the room of an output buffer, by name. The value is the unit of the
# room: "byte", "unit" (a UTF-16 unit), "elem" (one element of the buffer's type), or a number
# of bytes.
ROOM_NAMES = {
    "pnBytes": "byte", "pnReplyLen": "byte", "pnOutSize": "byte", "pnLen": "byte",
    "nBufBytes": "byte", "nOutSize": "byte", "nBufSize": "byte", "nBytes": "byte",
    "nCapacity": "byte", "pnLength": "unit", "pnCount": "elem",
}
# Where the headers give a room another unit than its name suggests.
ROOM_UNITS = {
    ("TOV_GetTableNameByRecord", "pnCount"): "512",  # names of 256 units each
    ("TOV_ReadFile", "pnLength"): "unit",
    # characters without the terminator: room for one more
    ("TOV_GetFieldTypeList", "pnLen"): "unit+1",
    ("TOV_GetIndexTypeList", "pnLen"): "unit+1",
}
# Output buffers of a fixed size (bytes), by name, where no room is stated.
FIXED_OUT = {
    "pAnswer": 4, "pReply4": 4, "pnValue": 4, "pValue": 4, "pResult": 4, "pnValueP": 4,
    "pwAddress": 64, "pwPort": 2, "szName": 32, "pRights": 4,
}
# Exports that change what the whole process does, called with harmless arguments.
SPECIAL = {
    "TOV_OpenConn": "return c.openConn();",
    "TOV_CheckServer": "return TOV_CheckServer(u\"127.0.0.1\", c.port());",
    "TOV_SetConnectTimeout": "TOV_SetConnectTimeout(3);\n    return 0;",
    "TOV_SetPageKey": "TOV_SetPageKey(c.pageKey());\n    return 0;",
    "TOV_CloseConn": "return c.closeConn();",
    # pRights holds one answer for each of the nItems items.
    "TOV_GetAllDBRight": "const int32_t n = c.count<int32_t>();\n    int32_t* rights = "
                         "c.out<int32_t>(n > 0 ? 4 * static_cast<size_t>(n) : 0);\n    "
                         "return TOV_GetAllDBRight(c.h(), c.input<RightItem>(), rights, n);",
}
# Count arguments of the caller's own input arrays: kept small, so that the arrays the call
# reads (zero-filled blocks of kInputBytes) hold them.
INPUT_COUNTS = {"nItems", "nSets", "nCount", "nValues", "nOldSets", "nLen", "nLen1", "nLen2",
                "nLen3", "nTotalBytes"}
SMALL = {"nTimeout", "nSeconds"}
# Single records of the server's own values (record set handles and query keys) the caller
# passes back: filled from the fuzzer's bytes.
SINGLE_RECORDS = {"pRecordSet", "pKey", "pHandle", "pNewKey"}



def exports():
    out = []
    for h in HEADERS:
        text = h.read_text()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        for m in re.finditer(r"TOV_API\s+([^;]*?)\s*\b(TOV_\w+)\s*\(([^;]*?)\)\s*;", text, re.S):
            ret, name, params = m.group(1).replace("TOV_CALL", "").strip(), m.group(2), m.group(3)
            ps = []
            for p in params.split(","):
                p = " ".join(p.split())
                if p in ("", "void"):
                    continue
                pm = re.match(r"(.*?)\s*\b(\w+)(\[\d+\])?$", p)
                ps.append((pm.group(1).replace(" *", "*"), pm.group(2), pm.group(3)))
            out.append((h.stem, " ".join(ret.split()), name, ps))
    return out


def pointee(t):
    t = t.replace("const ", "").rstrip("*").strip()
    return t


def row(family, ret, name, ps):
    if name in SPECIAL:
        body = SPECIAL[name]
    else:
        lines, args = [], []
        room_of = {}
        names = [p[1] for p in ps]
        # The room parameters and the buffers they belong to: the nearest output pointer.
        for i, (t, n, arr) in enumerate(ps):
            if n in ROOM_NAMES and not t.startswith("const "):
                pass
        buffers = [i for i, (t, n, arr) in enumerate(ps)
                   if t.endswith("*") and not t.startswith("const ") and n not in ROOM_NAMES
                   and n not in FIXED_OUT and t not in ("TOV_HCONN*",)]
        rooms = [i for i, (t, n, arr) in enumerate(ps) if n in ROOM_NAMES]
        for r in rooms:
            if buffers:
                b = min(buffers, key=lambda b: (abs(b - r), b > r))
                room_of[b] = r
        for i, (t, n, arr) in enumerate(ps):
            v = f"a{i}"
            if t == "TOV_HCONN":
                args.append("c.h()")
                continue
            if arr:
                lines.append(f"const uint32_t* {v} = c.pageKey();")
            elif n in ROOM_NAMES:
                b = [k for k, rr in room_of.items() if rr == i]
                bt = pointee(ps[b[0]][0]) if b else "uint8_t"
                unit = ROOM_UNITS.get((name, n), ROOM_NAMES[n])
                size = {"byte": "1", "unit": "2", "unit+1": "2",
                        "elem": f"c.sizeOf<{bt}>()"}.get(unit, unit)
                how = f"{size}, 1" if unit == "unit+1" else size
                if t.endswith("*"):
                    lines.append(f"{t} {v} = c.room({how});")
                else:
                    lines.append(f"{t} {v} = *c.room({how});")
            elif t == "const TOV_WCHAR*":
                lines.append(f"const TOV_WCHAR* {v} = c.text();")
            elif t.startswith("const ") and t.endswith("*"):
                pt = pointee(t)
                if n in SINGLE_RECORDS:
                    lines.append(f"const {pt}* {v} = c.inOut<{pt}>();")
                else:
                    lines.append(f"const {pt}* {v} = c.input<{pt}>();")
            elif t.endswith("*"):
                pt = pointee(t)
                if i in room_of:
                    args.append(None)  # filled in below, once the room is known
                    lines.append(f"__BUF{i}__")
                elif n == "pIgnored":
                    lines.append(f"{t} {v} = nullptr;")
                elif n in FIXED_OUT:
                    lines.append(f"{t} {v} = c.out<{pt}>({FIXED_OUT[n]});")
                elif t == "TOV_HCONN*":
                    lines.append(f"{t} {v} = c.out<TOV_HCONN>(sizeof(TOV_HCONN));")
                elif n in SINGLE_RECORDS:
                    lines.append(f"{t} {v} = c.inOut<{pt}>();")
                else:
                    lines.append(f"{t} {v} = c.out<{pt}>(c.sizeOf<{pt}>());")
            elif n in INPUT_COUNTS:
                lines.append(f"{t} {v} = c.count<{t}>();")
            elif n in SMALL:
                lines.append(f"{t} {v} = c.small<{t}>();")
            else:
                lines.append(f"{t} {v} = c.num<{t}>();")
            if args and args[-1] is None:
                args[-1] = v
            else:
                args.append(v)
        # Buffers after their rooms.
        final = []
        for ln in lines:
            m = re.match(r"__BUF(\d+)__", ln)
            if m:
                continue
            final.append(ln)
        for b, r in room_of.items():
            t = ps[b][0]
            pt = pointee(t)
            idx = next(k for k, ln in enumerate(final) if ln.split(" = ")[0].endswith(f" a{r}"))
            final.insert(idx + 1, f"{t} a{b} = c.roomBuffer<{pt}>();")
        call = f"{name}({', '.join(args)})"
        if ret == "void":
            final.append(f"{call};")
            final.append("return 0;")
        elif ret == "QueryKey":
            final.append(f"return {call}.iQueryNo;")
        else:
            final.append(f"return static_cast<int64_t>({call});")
        body = "\n    ".join(final)
    return f'{{"{name}", "{family[4:]}", []([[maybe_unused]] ExportCall& c) -> int64_t {{\n    {body}\n}}}},'


def frame(result, data, flags=0):
    return bytes([flags]) + (result & 0xFFFFFFFF).to_bytes(4, "little") + \
        len(data).to_bytes(2, "little") + data


def u32(v):
    return v.to_bytes(4, "little")


# Reply shapes of the families: a narrow text, a counted list (4 unread bytes, a count, the
# records), and fixed records of several sizes; each seed answers a second request as well.
SHAPES = [
    b"abc,def;\xd6\xd0\xce\xc4\0",
    u32(0xDEADBEEF) + u32(2) + (b"n1\0" + b"\0" * 61) * 2 + b"\x11" * 512,
    u32(1) + b"x" * 3 + b"\0" * 2044,
    u32(12) + u32(3) + u32(0x01020304) + b"t1\0t2\0",
]


def commands():
    """Export name -> (main, sub) from the command table."""
    table = (ROOT / "proto" / "include" / "proto" / "commands.def").read_text()
    out = {}
    for m in re.finditer(r'QUIRN_COMMAND\(\w+, (\d+), (\d+), \d+, "([^"]*)"\)', table):
        for name in m.group(3).split():
            out.setdefault(name, (int(m.group(1)), int(m.group(2))))
    return out


def seeds(folder, replies=None):
    """Four reply shapes for every export; with replies (a folder the test peer filled under
    QUIRN_PEER_RECORD), also up to three replies the suites script for its command."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    recorded = {}
    if replies:
        for f in sorted(pathlib.Path(replies).iterdir()):
            if not f.name.startswith("reply-"):
                continue
            _, main, sub, _ = f.name.split("-")
            recorded.setdefault((int(main), int(sub)), []).append(f.read_bytes())
    cmds = commands()
    for i, (family, ret, name, ps) in enumerate(exports()):
        for k, shape in enumerate(SHAPES):
            head = i.to_bytes(2, "little") + bytes([4]) + u32(1024 + 512 * k)
            args = bytes([0x21 + k]) * 32
            (folder / f"{name}-{k}").write_bytes(
                head + args + frame(0, shape) + frame(0, u32(0)))
        mine = sorted(recorded.get(cmds.get(name), []), key=len)
        picks = [mine[j] for j in sorted({0, len(mine) // 2, len(mine) - 1})] if mine else []
        for k, reply in enumerate(picks):
            # A room of 4095 units, short texts and counts of 1; then the recorded reply.
            head = i.to_bytes(2, "little") + bytes([4]) + u32(4095)
            result = int.from_bytes(reply[:4], "little")
            data = reply[4:4 + 0xFFFF]
            (folder / f"{name}-scripted-{k}").write_bytes(
                head + bytes([0x21]) * 32 + frame(result, data) + frame(0, u32(0)))


def table():
    rows = [row(*e) for e in exports()]
    return "\n".join(["// Generated by fuzz/gen_export_calls.py from include/quirn: do not edit by hand.",
                      "// clang-format off", *rows, f"// {len(rows)} exports", ""])


def request_seeds(folder, recorded):
    """Seeds of fuzz_requests: the request bodies the test peer recorded, each with the index
    of its command in the command table, and the reply corpus's pages as raw connection bytes."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    table = (ROOT / "proto" / "include" / "proto" / "commands.def").read_text()
    rows = [(int(m.group(1)), int(m.group(2))) for m in
            re.finditer(r'QUIRN_COMMAND\(\w+, (\d+), (\d+), \d+, "[^"]*"\)', table)]
    per = {}
    for f in sorted(pathlib.Path(recorded).glob("request-*")):
        _, main, sub, _ = f.name.split("-")
        per.setdefault((int(main), int(sub)), []).append(f.read_bytes())
    for i, cmd in enumerate(rows):
        bodies = sorted(per.get(cmd, []), key=len)
        for k, body in enumerate(bodies[:1] + bodies[-1:] if len(bodies) > 1 else bodies):
            (folder / f"command-{cmd[0]}-{cmd[1]}-{k}").write_bytes(
                bytes([1]) + i.to_bytes(2, "little") + body[:60000])
    for f in sorted((ROOT / "fuzz" / "corpus" / "reply").iterdir()):
        (folder / f"pages-{f.name[:16]}").write_bytes(bytes([0]) + f.read_bytes()[5:])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--request-seeds":
        request_seeds(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) in (3, 5) and sys.argv[1] == "--seeds":
        seeds(sys.argv[2], sys.argv[4] if len(sys.argv) == 5 and sys.argv[3] == "--replies"
              else None)
        return 0
    if len(sys.argv) == 2 and sys.argv[1] == "--check":
        current = (ROOT / "fuzz" / "export_calls.inc").read_text()
        if current != table():
            print("fuzz/export_calls.inc is not current: run fuzz/gen_export_calls.py > "
                  "fuzz/export_calls.inc")
            return 1
        return 0
    sys.stdout.write(table())
    return 0


if __name__ == "__main__":
    sys.exit(main())
