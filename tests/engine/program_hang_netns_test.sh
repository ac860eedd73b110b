#!/usr/bin/env bash
# The program hangs (SIGSTOP) under palvexdrv, for the engine harness and
# for the program as the service runs it (root; network namespaces): a
# query it does not take goes on to the server it was sent to within the
# bound, the next one at once; once it runs again its rules apply again;
# and when the stopped program is killed, as a watchdog would, queries still
# reach their servers.
#
#   program_hang_netns_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to make network namespaces"; exit 77; }
source "$source_dir/scripts/lib/diversion_topology.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
answer() { awk '!/^;/ && NF >= 5 { print $5 }' <<< "$out" | head -n 1; }
# Only the stub in the server namespace knows www.passed.test: the engine
# would send it to its upstream, which refuses it.
passed() {  # what, timeout
  topo_ask $((qid += 1)) www.passed.test +timeout="$2"
  [[ $status -eq 0 && $(answer) == 192.0.2.77 ]] || fail "$program: $1: not answered by its server ($status): $out"
}
blocked() {  # true when a blocked name is blocked
  topo_ask $((qid += 1)) ads.blocked.test +timeout=2
  [[ $status -eq 0 && $(answer) == 0.0.0.0 ]]
}

TOPO_STUB_RECORDS=("www.passed.test. 60 IN A 192.0.2.77")
for program in harness tarnwick; do
  TOPO_PROGRAM=$program
  topo_up "$build"
  topo_conf 30 100
  topo_start 3
  pid=${TOPO_PIDS[-1]}
  qid=6000
  blocked || fail "$program: not blocked before it hung: $out"

  kill -STOP "$pid"
  # The bound is 2.5 s: a query the program has not taken 2 s after it came,
  # looked at every 0.5 s.
  passed "the first query while it hangs" 4
  passed "a later query while it hangs" 1
  kill -CONT "$pid"
  # Its first reads show it taking queries again; until then they still pass.
  for _ in $(seq 10); do blocked && break; sleep 0.2; done
  [[ $(answer) == 0.0.0.0 ]] || fail "$program: not blocked again once it runs: $out"
  topo_wait_log "Network Engine: 452:Untaken queries passed on" 5 || fail "$program: the passed-on queries were not logged"

  kill -STOP "$pid"
  kill -KILL "$pid"
  passed "a query once the hung program was killed" 2

  topo_exit_on_failures "$program" $failures
  topo_down
done
echo "every case passed"
