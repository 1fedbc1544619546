"""``python3 -m quirn``: a tiny SQL shell. For everything else there is the ``quirn`` client.

    python3 -m quirn [-h HOST] [-p PORT] [-U USER] [-c SQL]

The password comes from QUIRN_PASSWORD or is asked for. Each line is one statement.
"""

from __future__ import annotations

import argparse
import getpass
import os
import sys
from typing import List, Optional

from . import Error, connect


def _show(cur) -> None:  # type: ignore[no-untyped-def]
    if cur.description is None:
        print(f"{cur.rowcount} records changed")
        return
    print("\t".join(d[0] for d in cur.description))
    n = 0
    for row in cur:
        print("\t".join("" if v is None else (v.hex() if isinstance(v, bytes) else str(v))
                        for v in row))
        n += 1
    print(f"({n} rows)")


def main(argv: Optional[List[str]] = None) -> int:
    # -h names the host, as in the quirn client; --help is the help.
    ap = argparse.ArgumentParser(prog="python3 -m quirn", description=__doc__.split("\n")[0],
                                 add_help=False)
    ap.add_argument("--help", action="help", help="show this help and exit")
    ap.add_argument("-h", "--host", default="127.0.0.1")
    ap.add_argument("-p", "--port", type=int, default=4409)
    ap.add_argument("-U", "--user", default="admin")
    ap.add_argument("-c", "--command", help="run one statement and exit")
    args = ap.parse_args(argv)
    password = os.environ.get("QUIRN_PASSWORD")
    if password is None:
        password = getpass.getpass(f"password for {args.user}: ")
    try:
        conn = connect(args.host, args.port, args.user, password)
    except Error as e:
        print(e, file=sys.stderr)
        return 2
    status = 0
    with conn:
        interactive = not args.command and sys.stdin.isatty()
        source = iter([args.command] if args.command else sys.stdin)
        if interactive:
            print("quirn shell; one statement a line, end with Ctrl-D. The full client is "
                  "`quirn`.")
        while True:
            if interactive:
                try:
                    line = input("quirn> ")
                except EOFError:
                    print()
                    break
            else:
                line = next(source, None)
                if line is None:
                    break
            line = line.strip()
            if not line:
                continue
            try:
                _show(conn.cursor().execute(line))
            except Error as e:
                print(e, file=sys.stderr)
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
