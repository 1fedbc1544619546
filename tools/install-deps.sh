#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping what is there already.
set -euo pipefail
packages=(cmake make g++ libgtest-dev libgmock-dev googletest libbenchmark-dev clang-14 libclang-rt-14-dev
          libcrypt-dev sqlite3 libsqlite3-dev libedit-dev python3 python3-pytest python3-pip
          python3-setuptools python3-wheel pkg-config postgresql libpq-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# clang and clang++ are the version-14 compilers on this platform.
command -v clang++ >/dev/null || ln -sf /usr/bin/clang++-14 /usr/local/bin/clang++
command -v clang >/dev/null || ln -sf /usr/bin/clang-14 /usr/local/bin/clang
