# Sourced by the scripts that run quirnd for a while (the demo, the guide's examples, the
# Windows suite):
#
#   start_quirnd QUIRND WORK [OPTION...]
#
# starts quirnd on a free loopback port with its data in WORK/data, its first line in
# WORK/quirnd.out and its log in WORK/quirnd.log, and sets pid and port; when it does not
# start, says why on standard error and returns 1. The administrator's password comes from
# QUIRND_ADMIN_PASSWORD in the caller's environment.
start_quirnd() {
  local quirnd=$1 work=$2
  shift 2
  # The file is there before the loop looks: the background start opens it only when its own
  # process runs, and under set -e a missing file would end the caller.
  : >"$work/quirnd.out"
  "$quirnd" --data "$work/data" --listen 127.0.0.1 --port 0 "$@" \
    >"$work/quirnd.out" 2>>"$work/quirnd.log" &
  pid=$!
  port=
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/quirnd.out")
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "quirnd did not start:" >&2
  cat "$work/quirnd.log" >&2
  return 1
}
