#!/usr/bin/env python3
"""Rows per second through the Python module against the same query through the C library.

    python3 bench/bench_python.py [BUILD_DIR] [--rows N] [--repetitions R]

Starts quirnd on a free loopback port with a fresh data directory, fills a table with rows of
three short fields, then reads the same query alternately with bench_python_rows (C, the
library's bulk read and a split of each page into records) and with quirn (a Python tuple per
row, every value converted). Both use the same page size. Prints the medians and the ratio.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

PASSWORD = "bench-secret"
PAGE = 512 * 1024
SQL = "SELECT n, name, day FROM bench"


def start_quirnd(build: Path, data: Path):
    proc = subprocess.Popen([str(build / "server" / "quirnd"), "--data", str(data), "--port",
                             "0", "--admin-password", PASSWORD, "--max-runtime", "900",
                             "--quiet", "--sync", "normal"], stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("listening on 127.0.0.1:"):
        proc.kill()
        raise SystemExit("quirnd did not start")
    return proc, int(line.rsplit(":", 1)[1])


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repetitions", type=int, default=5)
    args = ap.parse_args()
    build = Path(args.build).resolve()
    os.environ.setdefault("QUIRN_LIBRARY", str(build / "libquirn.so"))
    import quirn

    work = Path(tempfile.mkdtemp(prefix="quirn-bench-py-"))
    proc, port = start_quirnd(build, work / "data")
    try:
        conn = quirn.connect("127.0.0.1", port, "admin", PASSWORD, page_bytes=PAGE)
        conn.create_table("bench", {"n": int, "name": str, "day": str})
        conn.execute("INSERT INTO bench (n, name, day) WITH RECURSIVE c(i) AS (SELECT 1 "
                     "UNION ALL SELECT i + 1 FROM c WHERE i < ?) SELECT i, 'name ' || i, "
                     "'2024-05-12' FROM c", [args.rows])
        c_rates, py_rates = [], []
        for _ in range(args.repetitions):
            out = subprocess.run([str(build / "bench" / "bench_python_rows"), str(port),
                                  PASSWORD, str(PAGE), "1", SQL], capture_output=True,
                                 text=True, check=True)
            rows, seconds = out.stdout.split()
            assert int(rows) == args.rows
            c_rates.append(int(rows) / float(seconds))
            t0 = time.perf_counter()
            count = 0
            for _row in conn.execute(SQL):
                count += 1
            seconds = time.perf_counter() - t0
            assert count == args.rows
            py_rates.append(count / seconds)
        conn.close()
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    c, py = statistics.median(c_rates), statistics.median(py_rates)
    print(f"{args.rows} rows of three short fields, page {PAGE // 1024} KiB, "
          f"medians of {args.repetitions} alternating runs")
    print(f"| | rows per second | ratio |\n|---|---|---|\n"
          f"| C library (`TOV_BulkGetColData`, split into records) | {c:,.0f} | 1 |\n"
          f"| Python module (`for row in cursor`) | {py:,.0f} | {py / c:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
