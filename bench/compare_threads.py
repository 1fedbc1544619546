#!/usr/bin/env python3
"""The library against the raw clients, for one or more builds side by side.

Runs each given quirn_bench binary in turn, round after round (so the builds meet the same
load on a shared machine), and prints per thread count the median over the rounds of the
library's throughput over the raw clients', with the lowest and highest round, and the library's
scaling efficiency against the raw clients': X(N)/(N*X(1)) of the library over the same of the
raw clients, which is the ratio at N threads over the ratio at one, taken within each round.

    python3 bench/compare_threads.py before=/path/to/old/quirn_bench after=build/bench/quirn_bench

With --pages 1,64 it compares one thread's round trips of that many reply pages instead
(BM_Library/N against BM_RawClientLarge/N).
"""
import argparse
import statistics

from bench_runs import alternating, iterations


def one_run(binary, threads, min_time, repetitions, pages=None):
    if pages:
        pattern = "BM_(Library|RawClientLarge)/(%s)/real_time$" % "|".join(str(p) for p in pages)
    else:
        pattern = "BM_(LibraryThreads|RawClientThreads)/1/real_time/threads:(%s)$" % "|".join(
            str(t) for t in threads)
    times = {}
    for b in iterations(binary, pattern, min_time, repetitions):
        kind = "lib" if b["name"].startswith("BM_Library") else "raw"
        if pages:
            n = int(b["name"].split("/")[1])
        else:
            n = int(b["name"].split("threads:")[1].split("_")[0].split("/")[0])
        times.setdefault((kind, n), []).append(b["real_time"])
    medians = {k: statistics.median(v) for k, v in times.items()}
    # Throughput ratio: the raw clients' time per call over the library's.
    return {n: medians[("raw", n)] / medians[("lib", n)] for n in threads}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", help="name=path of a quirn_bench")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--min-time", default="0.3")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--pages", default="", help="reply pages of one-thread round trips")
    args = ap.parse_args()
    pages = [int(p) for p in args.pages.split(",")] if args.pages else None
    threads = pages or [int(t) for t in args.threads.split(",")]
    builds = [b.split("=", 1) for b in args.builds]
    ratios = {name: {n: [] for n in threads} for name, _ in builds}
    scaling = {name: {n: [] for n in threads} for name, _ in builds}
    for name, path in alternating(builds, args.rounds):
        run = one_run(path, threads, args.min_time, args.repetitions, pages)
        for n, v in run.items():
            ratios[name][n].append(v)
            if not pages and threads[0] == 1:
                scaling[name][n].append(v / run[1])

    def cell(v):
        return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))

    head = "pages    " if pages else "threads  "
    print(head + "  ".join("%-22s" % ("%s lib/raw" % name) for name, _ in builds) +
          ("" if pages or threads[0] != 1 else
           "  " + "  ".join("%-22s" % ("%s scaling" % name) for name, _ in builds)))
    for n in threads:
        cells = ["%-22s" % cell(ratios[name][n]) for name, _ in builds]
        if scaling[builds[0][0]][n]:
            cells += ["%-22s" % cell(scaling[name][n]) for name, _ in builds]
        print("%-8d " % n + "  ".join(cells))


if __name__ == "__main__":
    main()
