#!/usr/bin/env bash
# Runs one of the guide's examples against a fresh quirnd on a free loopback port:
#   run_example.sh QUIRND EXAMPLE
# The example reads QUIRN_PORT and QUIRN_PASSWORD, as the guide says.
set -euo pipefail
quirnd=$1
example=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/quirn-example-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export QUIRN_PASSWORD=example-secret
. "$(dirname "$0")/../tools/start_quirnd.sh"
QUIRND_ADMIN_PASSWORD=$QUIRN_PASSWORD start_quirnd "$quirnd" "$work" --max-runtime 120 --quiet ||
  exit 1
cd "$work"
QUIRN_HOST=127.0.0.1 QUIRN_PORT=$port "$example"
