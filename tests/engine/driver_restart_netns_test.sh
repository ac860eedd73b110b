#!/usr/bin/env bash
# palvexdrv goes away under a running program and comes back, as systemd
# stops, restarts or kills it (root; network namespaces), for the engine
# harness and for the program as the service runs it: the driver client
# logs the failed read, comes back once the new palvexdrv is there with one
# "Driver connection restored.", and a blocked name is blocked again.
#
#   driver_restart_netns_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to make network namespaces"; exit 77; }
source "$source_dir/scripts/lib/diversion_topology.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
blocked() {  # what, qid
  local out status=0
  out=$(topo_client dig @$TOPO_SERVER_ADDRESS4 +qid="$2" +tries=1 +timeout=2 +noall +answer ads.blocked.test A) || status=$?
  [[ $status -eq 0 && $(awk '{ print $5 }' <<< "$out") == "0.0.0.0" ]] || fail "$1: not blocked ($status): $out"
}
count() { grep -c -- "$1" "$TOPO_LOG" || true; }
wait_for_count() {  # text, count, seconds
  for _ in $(seq $(($3 * 10))); do [[ $(count "$1") -ge $2 ]] && return 0; sleep 0.1; done
  return 1
}

# How palvexdrv goes away: its signal, and the seconds until a new one starts.
#   SIGTERM 0   systemctl restart (and every upgrade): parked reads cancelled
#   SIGKILL 2   a crash, restarted after RestartSec
#   SIGTERM 5   systemctl stop, and a start some seconds later
cases=("SIGTERM 0" "SIGKILL 2" "SIGTERM 5")

for program in harness tarnwick; do
  TOPO_PROGRAM=$program
  topo_up "$build"
  topo_conf 30 100
  topo_start 3
  qid=5000
  blocked "$program: before palvexdrv went away" $((qid += 1))
  for c in "${cases[@]}"; do
    read -r signal away <<< "$c"
    what="$program, palvexdrv ended by $signal and back after $away s"
    failed=$(count "GetEvent failed with error") restored=$(count "Driver connection restored.")
    kill -"$signal" "$TOPO_PALVEXDRV_PID"
    wait "$TOPO_PALVEXDRV_PID" 2>/dev/null || true
    wait_for_count "GetEvent failed with error" $((failed + 1)) 5 || fail "$what: the lost driver was not logged"
    sleep "$away"
    topo_palvexdrv
    wait_for_count "Driver connection restored." $((restored + 1)) 10 ||
      fail "$what: the client did not come back to the new palvexdrv"
    blocked "$what" $((qid += 1))
    times=$(($(count "Driver connection restored.") - restored))
    [[ $times -le 1 ]] || fail "$what: the connection was restored $times times for one return"
  done
  topo_exit_on_failures "$program" $failures
  topo_down
done
echo "every case passed"
