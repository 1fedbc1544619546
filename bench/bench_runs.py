"""What the side-by-side scripts share: one run of a quirn_bench, and the order of the builds."""
import json
import subprocess


def iterations(binary, pattern, min_time, repetitions):
    """The repetitions of the benchmarks matching pattern, interleaved, one dict each."""
    out = subprocess.run(
        [binary, "--benchmark_filter=" + pattern, "--benchmark_min_time=%s" % min_time,
         "--benchmark_repetitions=%d" % repetitions, "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    return [b for b in json.loads(out)["benchmarks"]
            if b.get("run_type") == "iteration" and not b.get("error_occurred")]


def alternating(builds, rounds):
    """(name, path) of every build, round after round, alternating which goes first, so that
    the builds meet the same load on a shared machine."""
    for r in range(rounds):
        yield from (builds if r % 2 == 0 else list(reversed(builds)))
