#!/usr/bin/env bash
# The lint step: clang-format must leave the C and C++ sources as they are, and clang-tidy (with
# the checks of .clang-tidy) must find nothing in the library, quirn_proto, quirnd and quirn.
#
#   tools/lint.sh                  the whole tree
#   tools/lint.sh proto src/session tools/client/shell.cpp
#                                  only these folders or files
#
# clang-tidy reads the compile commands of a configure-only CMake tree (LINT_BUILD, default
# build-lint); nothing is compiled. Test, benchmark and fuzzer sources are format-checked only.
# Environment: LINT_BUILD, LINT_JOBS (default 8), CLANG_FORMAT, CLANG_TIDY.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${LINT_BUILD:-build-lint}"
jobs="${LINT_JOBS:-8}"
clang_format="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
clang_tidy="${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}"
if [ -z "$clang_format" ] || [ -z "$clang_tidy" ]; then
    echo "lint: clang-format and clang-tidy are needed (tools/install-deps.sh installs them)" >&2
    exit 2
fi

paths=("$@")
[ ${#paths[@]} -gt 0 ] || paths=(.)
for p in "${paths[@]}"; do
    if [ ! -e "$p" ]; then
        echo "lint: no such folder or file: $p" >&2
        exit 2
    fi
done

mapfile -t sources < <(git ls-files -- "${paths[@]}" | grep -E '\.(c|cc|cpp|h|hpp)$' || true)
if [ ${#sources[@]} -eq 0 ]; then
    echo "lint: no C or C++ sources under ${paths[*]}" >&2
    exit 2
fi

status=0
echo "lint: clang-format over ${#sources[@]} files"
if ! "$clang_format" --dry-run -Werror "${sources[@]}"; then
    echo "lint: format drift; fix with: $clang_format -i FILE" >&2
    status=1
fi

# What clang-tidy checks: our own translation units, not the tests, benchmarks or fuzzers, nor
# the Windows platform files (win32/), which need the Windows headers of the MinGW build.
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.(c|cc|cpp)$' |
                     grep -vE '^(tests|bench|fuzz)/|/win32/' || true)
if [ ${#units[@]} -gt 0 ]; then
    cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUIRN_BUILD_TESTS=OFF \
          -DQUIRN_BUILD_BENCH=OFF -DQUIRN_BUILD_FUZZ=OFF >"$build.log" 2>&1 ||
        { cat "$build.log" >&2; exit 2; }
    # Headers are reported only where they lie under what was asked for.
    alternatives=()
    for p in "${paths[@]}"; do
        p="${p#./}"
        p="${p%/}"
        if [ "$p" = . ] || [ -z "$p" ]; then alternatives+=(".*"); else alternatives+=("${p//./\\.}"); fi
    done
    filter="^$root/($(IFS='|'; echo "${alternatives[*]}"))"
    echo "lint: clang-tidy over ${#units[@]} files"
    if ! printf '%s\n' "${units[@]}" |
         xargs -P "$jobs" -n 4 "$clang_tidy" -p "$build" --quiet --header-filter="$filter" \
             2> >(grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated|^Suppressed|^Use -header-filter|^Error while processing' >&2); then
        status=1
    fi
fi
[ $status -eq 0 ] && echo "lint: clean" || echo "lint: findings above" >&2
exit $status
