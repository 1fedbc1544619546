#!/usr/bin/env bash
# The news demo in one command: starts quirnd on a free loopback port with a fresh data
# directory, runs news.sql through quirn, stops the server and starts it again over the same
# data, searches again (after_restart.sql), and stops the server.
#
#   tools/demo/run.sh [BUILD_DIR]        (default: build)
#
# The administrator's password comes from QUIRND_ADMIN_PASSWORD; without it one is made up
# for this run. The server's log lines are kept in the data directory and shown on failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
quirnd=$build/server/quirnd
quirn=$build/tools/quirn
for program in "$quirnd" "$quirn"; do
  [ -x "$program" ] || { echo "run.sh: $program is missing; build first (make build)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quirn-demo-XXXXXX")
pid=
stop_server() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  pid=
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${QUIRND_ADMIN_PASSWORD:-}" ]; then
  QUIRND_ADMIN_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
fi
export QUIRND_ADMIN_PASSWORD

# Port 0: the server picks a free port and names it on its first line.
. "$here/../start_quirnd.sh"
start_server() {
  start_quirnd "$quirnd" "$work" --max-runtime 600 || exit 1
}
start_server
echo "== quirnd is listening on 127.0.0.1:$port, data in a fresh directory"

status=0
(cd "$here" && QUIRN_PASSWORD=$QUIRND_ADMIN_PASSWORD \
  "$quirn" -h 127.0.0.1 -p "$port" -U admin --max-width 60 -f news.sql) || status=$?
echo "== Logged out"

echo "== A wrong password is refused, with the error's code and text"
refused=0
QUIRN_PASSWORD=not-the-password "$quirn" -h 127.0.0.1 -p "$port" -U admin -c '\dt' || refused=$?
if [ "$refused" -ne 2 ]; then
  echo "run.sh: quirn should have refused the login with exit status 2, not $refused" >&2
  status=1
fi

if [ "$status" -eq 0 ]; then
  stop_server
  echo "== quirnd stopped; starting it again over the same data"
  start_server
  echo "== quirnd is listening on 127.0.0.1:$port again"
  (cd "$here" && QUIRN_PASSWORD=$QUIRND_ADMIN_PASSWORD \
    "$quirn" -h 127.0.0.1 -p "$port" -U admin --max-width 60 -f after_restart.sql) || status=$?
fi

stop_server
echo "== quirnd stopped"
if [ "$status" -ne 0 ]; then
  echo "run.sh: the demo failed (quirn exit status $status); the server's log:" >&2
  cat "$work/quirnd.log" >&2
fi
exit "$status"
