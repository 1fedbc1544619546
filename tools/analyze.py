#!/usr/bin/env python3
"""gcc -fanalyzer over src/, server/ and proto/, compared with the reviewed baseline.

    tools/analyze.py BUILD_DIR [--jobs N] [--update]

BUILD_DIR is a CMake build folder configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON (make
analyze does that). Every translation unit of those folders is compiled once more with
-fanalyzer; each finding is counted as (source file, check), where a finding without a location
belongs to the file being compiled. The run fails when a file has a check the baseline
(tools/analyzer-baseline.txt) does not list for it, or more findings of it than listed: a new
finding is fixed, or explained in the baseline in review. --update rewrites the counts and keeps
the explanations.
"""
import collections
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BASELINE = ROOT / "tools" / "analyzer-baseline.txt"
FOLDERS = ("src/", "server/", "proto/")
FINDING = re.compile(r"^(?:(/[^:]+):\d+:\d+|cc1plus): warning: .*\[(-Wanalyzer-[a-z-]+)\]$")


def analyze(entry):
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    # Compile only: no object file, and every analyzer finding reported.
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a.startswith("-Werror"):
            continue
        out.append(a)
    out += ["-o", os.devnull, "-fanalyzer", "-fdiagnostics-plain-output", "-fno-diagnostics-color"]
    p = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    source = os.path.relpath(entry["file"], ROOT)
    found = set()
    for line in p.stderr.splitlines():
        m = FINDING.match(line.strip())
        if not m:
            continue
        where = os.path.relpath(m.group(1), ROOT) if m.group(1) else source
        if where.startswith(FOLDERS):
            found.add((where, m.group(2), line.split(": warning")[0]))
    return found


def read_baseline():
    counts, notes = {}, {}
    if not BASELINE.exists():
        return counts, notes
    note = []
    for line in BASELINE.read_text().splitlines():
        if line.startswith("#") or not line.strip():
            note.append(line)
            continue
        f, check, n = line.split()
        counts[(f, check)] = int(n)
        notes[(f, check)] = note
        note = []
    return counts, notes


def main():
    args = sys.argv[1:]
    update = "--update" in args
    jobs = int(args[args.index("--jobs") + 1]) if "--jobs" in args else os.cpu_count()
    build = pathlib.Path([a for a in args if not a.startswith("--") and not a.isdigit()][0])
    entries = [e for e in json.loads((build / "compile_commands.json").read_text())
               if os.path.relpath(e["file"], ROOT).startswith(FOLDERS)]
    findings = set()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for f in pool.map(analyze, entries):
            findings |= f
    counts = collections.Counter((f, c) for f, c, _ in findings)
    print(f"{len(entries)} files analysed, {sum(counts.values())} findings")
    base, notes = read_baseline()
    if update:
        lines = []
        for key in sorted(counts):
            lines += notes.get(key, ["# (to be explained)"])
            lines.append(f"{key[0]} {key[1]} {counts[key]}")
        head = ("# Findings of gcc -fanalyzer (tools/analyze.py) that were reviewed and are not\n"
                "# faults: file, check, how many. Each group says why. A new finding is fixed, or\n"
                "# explained here in review.\n")
        body = "\n".join(l for l in lines if not l.startswith("# Findings of gcc") and
                         not l.startswith("# faults: file") and
                         not l.startswith("# explained here"))
        BASELINE.write_text(head + body.lstrip("\n") + "\n")
        return 0
    bad = 0
    for key, n in sorted(counts.items()):
        if n > base.get(key, 0):
            bad += 1
            print(f"new: {key[0]} {key[1]}: {n} (baseline {base.get(key, 0)})")
            for f, c, where in sorted(findings):
                if (f, c) == key:
                    print(f"    {where}")
    for key, n in sorted(base.items()):
        if counts.get(key, 0) < n:
            print(f"fewer than the baseline (lower it): {key[0]} {key[1]}: {counts.get(key, 0)} < {n}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
