#!/usr/bin/env python3
"""Page protection in cycles per byte, for one or more builds side by side.

Runs BM_ClockProbe and the BM_Mode0Protect / BM_Mode0ProtectAndCheck benchmarks of each given
quirn_bench in turn, round after round, and turns the medians into cycles per byte of a full
page's payload with the clock the probe measured in the same run (this machine counts no
cycles, and its clock follows the host's load). The check is ProtectAndCheck less Protect.

    python3 bench/mode0_cycles.py before=/path/to/old/quirn_bench after=build/bench/quirn_bench
"""
import argparse
import statistics

from bench_runs import alternating, iterations

PAYLOAD = 1004
PATHS = ("scalar", "avx2", "avx512")


def one_run(binary, min_time, repetitions):
    times, clocks = {}, []
    for b in iterations(binary, "BM_ClockProbe|BM_Mode0", min_time, repetitions):
        if b["name"] == "BM_ClockProbe":
            clocks.append(b["GHz"])
        else:
            times.setdefault(b["name"], []).append(b["real_time"])
    ghz = statistics.median(clocks)
    result = {}
    for p in PATHS:
        protect = times.get("BM_Mode0Protect/" + p)
        both = times.get("BM_Mode0ProtectAndCheck/" + p)
        if not protect or not both:
            continue
        t_protect, t_both = statistics.median(protect), statistics.median(both)
        result[p] = (t_protect * ghz / PAYLOAD, (t_both - t_protect) * ghz / PAYLOAD)
    return ghz, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", help="name=path of a quirn_bench")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--min-time", default="0.3")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    cells = {(name, p): ([], []) for name, _ in builds for p in PATHS}
    clocks = []
    for name, path in alternating(builds, args.rounds):
        ghz, result = one_run(path, args.min_time, args.repetitions)
        clocks.append(ghz)
        for p, (protect, check) in result.items():
            cells[(name, p)][0].append(protect)
            cells[(name, p)][1].append(check)
    print("clock %.2f GHz (%.2f-%.2f)" % (statistics.median(clocks), min(clocks), max(clocks)))
    print("%-8s %-8s %-20s %-20s" % ("build", "path", "protect c/B", "check c/B"))
    for name, _ in builds:
        for p in PATHS:
            protect, check = cells[(name, p)]
            if not protect:
                continue
            print("%-8s %-8s %-20s %-20s" % (
                name, p, "%.2f (%.2f-%.2f)" % (statistics.median(protect), min(protect), max(protect)),
                "%.2f (%.2f-%.2f)" % (statistics.median(check), min(check), max(check))))


if __name__ == "__main__":
    main()
