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
# The file exists before the server starts writing it: the background start opens it only when
# its own process runs, and the loop below may look first.
: >"$work/out"
QUIRND_ADMIN_PASSWORD=$QUIRN_PASSWORD "$quirnd" --data "$work/data" --listen 127.0.0.1 --port 0 \
  --max-runtime 120 --quiet >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/out" || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "${port:-}" ] || { echo "quirnd did not start" >&2; cat "$work/out" >&2; exit 1; }
cd "$work"
QUIRN_HOST=127.0.0.1 QUIRN_PORT=$port "$example"
