#!/usr/bin/env bash
# Installs the Debian packages that a task needs, skipping what is there already.
#
#   tools/install-deps.sh [TASK...]     TASK: build demo test lint bench fuzz docs windows
#                                       coverage analyze all
#                                       (default: all, what CI runs)
#
# As root it runs apt-get; otherwise it prints the one apt-get line to run and fails, so that a
# make target never goes on to a build that cannot work.
set -euo pipefail

build=(cmake make ninja-build g++ pkgconf libsqlite3-dev libcrypt-dev libedit-dev)
build+=(libicu-dev libxml2-dev)  # quirnd: ICU's word breaks, libxml2's XML (and its tests')
build+=(libssl-dev)  # quirnd keeps the passwords of its remote tables with OpenSSL's AES-GCM
build+=(libyaz-dev libcurl4-openssl-dev)  # quirnd: Z39.50 sources (YAZ's ZOOM), URL content (libcurl)
test=(libgtest-dev libgmock-dev googletest sqlite3 pandoc python3 python3-pytest python3-pip
      python3-setuptools python3-wheel)
test+=(yaz)  # yaz-ztest, the Z39.50 source the server suite searches
# The ODBC driver (unixODBC's headers and driver manager) and the clients its tests drive: isql
# and pyodbc (Debian's, for the system's /usr/bin/python3).
test+=(unixodbc-dev unixodbc odbcinst python3-pyodbc)
lint=(clang-format-14 clang-tidy-14)
bench=(libbenchmark-dev postgresql libpq-dev)  # the mixed benchmark runs against PostgreSQL
bench+=(python3-psycopg2)  # and the small queries from Python against it, through psycopg2
fuzz=(clang-14 libclang-rt-14-dev)
docs=(doxygen pandoc)
# The DLL cross-built with MinGW-w64 and its suite under Wine, GoogleTest built from its sources.
windows=(cmake make ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
         googletest)
coverage=(gcovr)
analyze=(python3)

tasks=("$@")
[ ${#tasks[@]} -gt 0 ] || tasks=(all)
wanted=()
for t in "${tasks[@]}"; do
  case "$t" in
    build | demo) wanted+=("${build[@]}") ;;
    test) wanted+=("${build[@]}" "${test[@]}") ;;
    lint) wanted+=("${build[@]}" "${lint[@]}") ;;
    bench) wanted+=("${build[@]}" "${test[@]}" "${bench[@]}") ;;
    fuzz) wanted+=("${build[@]}" "${fuzz[@]}") ;;
    docs) wanted+=("${docs[@]}") ;;
    windows) wanted+=("${windows[@]}") ;;
    coverage) wanted+=("${build[@]}" "${test[@]}" "${coverage[@]}") ;;
    analyze) wanted+=("${build[@]}" "${analyze[@]}") ;;
    all) wanted+=("${build[@]}" "${test[@]}" "${lint[@]}" "${bench[@]}" "${fuzz[@]}" "${docs[@]}"
                  "${windows[@]}" "${coverage[@]}" "${analyze[@]}") ;;
    *) echo "install-deps.sh: unknown task $t (build demo test lint bench fuzz docs windows coverage analyze all)" >&2
       exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: missing packages; run as root:" >&2
    echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# clang and clang++ are the version-14 compilers on this platform (the fuzzer build names them).
if [ -x /usr/bin/clang++-14 ] && ! command -v clang++ >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    ln -sf /usr/bin/clang++-14 /usr/local/bin/clang++
    ln -sf /usr/bin/clang-14 /usr/local/bin/clang
  fi
fi
exit 0
