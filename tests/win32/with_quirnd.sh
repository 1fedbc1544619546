#!/usr/bin/env bash
# Runs a command against quirnd of the Linux build: quirnd starts on a free loopback port with a
# fresh data directory and a random administrator's password, the command gets the port as its
# last argument and the password in QUIRN_PASSWORD, and quirnd is stopped afterwards (it also
# stops by itself after two minutes). Exit 77 (skipped) when there is no quirnd.
#
#   with_quirnd.sh QUIRND COMMAND...
set -euo pipefail
quirnd=$1
shift
if [ ! -x "$quirnd" ]; then
  echo "with_quirnd.sh: no quirnd at $quirnd (build the Linux tree first: make build)" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quirn-win-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
. "$(dirname "$0")/../../tools/start_quirnd.sh"
QUIRND_ADMIN_PASSWORD=$password start_quirnd "$quirnd" "$work" --max-runtime 120 || exit 1
QUIRN_PASSWORD=$password "$@" "$port"
