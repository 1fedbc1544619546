#!/usr/bin/env python3
"""Line and branch coverage per layer from gcovr's --json-summary file.

    tools/coverage_summary.py SUMMARY.json [--folders src/api]

With --folders, the figures of each folder below the one named (the families of exports).
"""
import collections
import json
import sys

LAYERS = ["proto", "src/platform", "src/support", "src/transport", "src/session", "src/api",
          "server"]


def main():
    files = json.load(open(sys.argv[1]))["files"]
    global LAYERS
    if len(sys.argv) == 4 and sys.argv[2] == "--folders":
        base = sys.argv[3].rstrip("/") + "/"
        LAYERS = sorted({base + f["filename"][len(base):].split("/")[0] for f in files
                         if f["filename"].startswith(base) and "/" in f["filename"][len(base):]})
    sums = collections.defaultdict(lambda: [0, 0, 0, 0])
    for f in files:
        layer = next((l for l in LAYERS if f["filename"].startswith(l + "/")), None)
        if layer is None:
            continue
        s = sums[layer]
        s[0] += f["line_covered"]
        s[1] += f["line_total"]
        s[2] += f["branch_covered"]
        s[3] += f["branch_total"]
    print(f"{'layer':<14} {'lines':>16} {'branches':>16}")
    for layer in LAYERS:
        lc, lt, bc, bt = sums[layer]
        if lt == 0:
            continue
        print(f"{layer:<14} {100 * lc / lt:6.1f}% {lc:4}/{lt:<5} {100 * bc / max(bt, 1):6.1f}% "
              f"{bc:4}/{bt:<5}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
