#!/usr/bin/env bash
# A Redundancy pool in `tarnwick /ServiceMode`, with a member that takes
# queries and never answers and a working one, on the whole diverted road:
# the monitoring starts with the service (no DNSCrypt library, no dialog),
# and from a few seconds after the start every query through the pool is
# answered by the working member; the silent one is never asked a client's
# query.
#
#   pool_service_netns_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to make network namespaces"; exit 77; }
source "$source_dir/scripts/lib/diversion_topology.sh"
TOPO_PROGRAM=tarnwick

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

topo_up "$build"

# The silent member: a socket in the server namespace that reads nothing.
silent_port=5399
ip netns exec "$TOPO_SERVER" python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('$TOPO_SERVER_ADDRESS4', $silent_port))
time.sleep(170)" &
TOPO_PIDS+=($!)

names=()
for i in $(seq 10); do
  names+=("q$i.pool.test")
  TOPO_UPSTREAM_RECORDS+=("q$i.pool.test. 300 IN A 192.0.2.$((100 + i))")
done
TOPO_EXTRA_RULES=$(printf '\t<Rule name="Pooled" enabled="1" dnssec_local_validation="0" dnssec_reject_unsigned="0" block_return_zero_ip="1" hostnames="*.pool.test" action="process_pool" action_id="2001" interface_id="" />')
# The silent member comes first in the pool: a random choice takes it half
# of the time.
TOPO_EXTRA_SERVERS=$(printf '\t<DnsServer id="1010" name="Silent member" port="%s" protocol="plain" af="2" ip="%s" plain_use_tcp="0" />\n\t<DnsPool id="2001" name="Pool" type="redundancy" redundancy_test_host="www.example.test" redundancy_recheck_delay="60">\n\t\t<DnsServer id="1010" />\n\t\t<DnsServer id="1001" />\n\t</DnsPool>' \
  $silent_port $TOPO_SERVER_ADDRESS4)
topo_conf 30 100
topo_start 3

# A few seconds after the start: the working member has its round-trip time.
topo_wait_log "DNS Server Checker: Server Upstream (Plain, 127.0.0.1:$TOPO_UPSTREAM_PORT): OK, rtt=" 8 \
  || fail "the pool's working member was not checked within 8 s of the start"
qid=6000
for i in $(seq 10); do
  qid=$((qid + 1))
  topo_ask $qid "${names[$((i - 1))]}"
  topo_expect_answer "query $i through the pool" $qid "100 192.0.2.$((100 + i))"
done
grep -qF "Server fail: Silent member" "$TOPO_LOG" && fail "a client's query went to the silent member"
topo_wait_log "DNS Server Checker: Server Silent member (Plain, $TOPO_SERVER_ADDRESS4:$silent_port): Timeout" 5 \
  || fail "the silent member's check did not time out"

topo_exit_on_failures tarnwick $failures
echo "every case passed"
