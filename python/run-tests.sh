#!/bin/sh
# Runs the Python package's tests with Debian's python3 (or $QUIRN_PYTHON); ctest passes
# QUIRN_LIBRARY and QUIRND. Exit status 77 (a skip for ctest) when pytest is missing.
here=$(cd "$(dirname "$0")" && pwd)
python=${QUIRN_PYTHON:-}
if [ -z "$python" ]; then
  if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; else python=python3; fi
fi
if ! "$python" -c "import pytest" 2>/dev/null; then
  echo "python: SKIPPED, pytest is missing for $python (apt-get install python3-pytest," \
       "or run tools/install-deps.sh)"
  exit 77
fi
cd "$here" && exec "$python" -m pytest -q -p no:cacheprovider tests "$@"
