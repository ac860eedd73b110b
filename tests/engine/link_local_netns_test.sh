#!/usr/bin/env bash
# A DNS server at a link-local address, as home routers announce it
# (root). The client namespace has two links, both carrying fe80::/64, and
# the same address fe80::2 on each; behind the first link a decoy answers
# at fe80::53 with the decoy address, behind the second the stub answers at
# fe80::53 with the stub address. The second link also carries a global
# prefix. fe80::53 on the second link is the system's server (resolv.conf,
# with its scope) and the second link's own (resolvectl, without one).
# dig asks fe80::53 on the second link; palvexdrv diverts every query to
# the engine harness, which bypasses it, resolves it through a rule without
# a server of its own (the system's or the link's servers) or blocks it.
# Every answer must come from the second link: a query or answer sent
# without its scope goes by the first, or not at all. A blocked query to
# the client's own fe80::22 (second link only) goes by loopback.
#
#   link_local_netns_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to make network namespaces"; exit 77; }
# Its helpers over namespaces of this script's own making.
source "$source_dir/scripts/lib/diversion_topology.sh"

STUB_ANSWER=192.0.2.53
DECOY_ANSWER=192.0.2.66
SERVER=fe80::53
CLIENT=fe80::2

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

TOPO_PALVEXDRV=$(cd "$build" && pwd)/PalvexDrv/host/palvexdrv
harness=$(cd "$build" && pwd)/tests/engine/engine_harness
[[ -x $TOPO_PALVEXDRV && -x $harness ]] || topo_fail "build palvexdrv and engine_harness in $build first"

# The topology's names, so that its topo_down and topo_palvexdrv serve here.
TOPO_DIR=$(mktemp -d /tmp/tarnwick-linklocal-XXXXXX)
TOPO_CLIENT=tarnwick-llc$$ TOPO_SERVER=tarnwick-lls$$ TOPO_PIDS=()
client_ns=$TOPO_CLIENT stub_ns=$TOPO_SERVER decoy_ns=tarnwick-lld$$
first=tla$$ second=tlb$$
trap 'topo_down; ip netns delete "$decoy_ns" 2>/dev/null || true' EXIT
trap 'exit 1' TERM INT

for ns in "$client_ns" "$decoy_ns" "$stub_ns"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
# The decoy's link comes up first, so that its fe80::/64 route is the one
# the kernel takes for an address without a scope.
ip link add $first netns "$client_ns" type veth peer name ${first}p netns "$decoy_ns"
ip link add $second netns "$client_ns" type veth peer name ${second}p netns "$stub_ns"
link_up() {  # namespace, link, address
  ip -n "$1" link set "$2" addrgenmode none
  ip -n "$1" link set "$2" up
  ip -n "$1" addr add "$3/64" dev "$2" nodad
}
link_up "$client_ns" $first $CLIENT
link_up "$decoy_ns" ${first}p $SERVER
link_up "$client_ns" $second $CLIENT
link_up "$stub_ns" ${second}p $SERVER
# The second link also carries a global prefix, as a home network does: a
# rule tied to the link sends from the link's first address, the global one.
ip -n "$client_ns" addr add fd53:b::2/64 dev $second nodad
ip -n "$stub_ns" addr add fd53:b::53/64 dev ${second}p nodad
# An address of the client's that only the second link carries.
OWN=fe80::22
ip -n "$client_ns" addr add $OWN/64 dev $second nodad
index_of() { ip -n "$1" -o link show "$2" | cut -d: -f1; }  # namespace, link

# A server at fe80::53 of its namespace's link, answering every name with
# address; unbound takes a scope by number.
start_server() {  # namespace, link, name, address
  topo_unbound_conf "$TOPO_DIR/$3.conf" "$TOPO_DIR/$3.log" "  interface: $SERVER%$(index_of "$1" "$2")@53" \
    "test. 60 IN A $4" "www.example.test. 60 IN A $4" "www.bypass.test. 60 IN A $4" \
    "www.iface.test. 60 IN A $4"
  ip netns exec "$1" unbound -d -c "$TOPO_DIR/$3.conf" >/dev/null 2>&1 &
  TOPO_PIDS+=($!)
  for _ in $(seq 100); do
    ip netns exec "$1" dig @$SERVER%$2 +tries=1 +timeout=1 +short ready.invalid >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  topo_fail "the $3 does not answer: $(cat "$TOPO_DIR/$3.log" 2>/dev/null)"
}
start_server "$decoy_ns" ${first}p decoy $DECOY_ANSWER
start_server "$stub_ns" ${second}p stub $STUB_ANSWER

# The system's servers come from /etc/resolv.conf, replaced for the harness
# alone inside the mount namespace that ip netns exec makes.
echo "nameserver $SERVER%$second" > "$TOPO_DIR/resolv.conf"
# The second link's own servers, as resolvectl lists them: without a scope.
mkdir "$TOPO_DIR/bin"
printf '#!/bin/sh\n[ "$1" = dns ] && echo "Link %s (%s): %s"\nexit 0\n' \
  "$(index_of "$client_ns" $second)" $second $SERVER > "$TOPO_DIR/bin/resolvectl"
chmod +x "$TOPO_DIR/bin/resolvectl"
# The topology's conf-file, whose blocked and bypassed domains serve here;
# iface.test goes by a rule tied to the second link without a server of its
# own (the link's servers), every other name by one tied to no link (the
# system's servers).
TOPO_EXTRA_RULES="$(topo_rule Link "*.iface.test" 0 |
  sed "s/interface_id=\"\"/interface_id=\"$second\" interface_id_type=\"name\"/")
$(topo_rule System "*" 0)"
topo_conf 30 100

topo_palvexdrv

log=$TOPO_DIR/harness.log
ip netns exec "$client_ns" env PATH="$TOPO_DIR/bin:$PATH" \
  sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$TOPO_DIR/resolv.conf" \
  "$harness" --conf "$TOPO_CONF" --socket "$TOPO_SOCKET" --resolv-conf "$TOPO_DIR/resolv.conf" \
  --log "$log" --log-level 4 &
TOPO_PIDS+=($!)
for _ in $(seq 100); do grep -q "Harness running." "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "Harness running." "$log" 2>/dev/null || topo_fail "the engine harness did not start: $(cat "$log" 2>/dev/null)"

ask() {  # qid, name [server]
  status=0
  out=$(ip netns exec "$client_ns" dig @${3:-$SERVER}%$second +qid="$1" +tries=1 +timeout=3 +noall +answer +comments \
    "$2" A) || status=$?
}

ask 5001 www.bypass.test
topo_expect_answer "bypassed to the stub on the second link" 5001 "60 $STUB_ANSWER"
ask 5002 www.example.test
topo_expect_answer "resolved through the system's server on the second link" 5002 "60 $STUB_ANSWER"
ask 5003 ads.blocked.test
topo_expect_answer "blocked" 5003 "5 0.0.0.0"
ask 5004 www.iface.test
topo_expect_answer "resolved through the second link's own server" 5004 "60 $STUB_ANSWER"
# A query to the client's own address leaves by loopback, which names no link.
ask 5005 own.blocked.test $OWN
topo_expect_answer "blocked, asked at the client's own address" 5005 "5 0.0.0.0"

# The harness's log writer appends every 200 ms.
wait_for_log() {  # text
  for _ in $(seq 50); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
  return 1
}
wait_for_log "www.bypass.test - bypass : rule=Bypassed" || fail "the bypassed query was not diverted"
wait_for_log "www.example.test - process : server=$SERVER%$second " || fail "the system's server lost its scope"
wait_for_log "www.iface.test - process : server=$SERVER%$second " || fail "the link's server has no scope"
wait_for_log "ads.blocked.test - block (return null IP) : rule=Blocked" || fail "the blocked query was not diverted"
! grep -q "www" "$TOPO_DIR/decoy.log" || fail "the decoy on the first link was asked: $(grep www "$TOPO_DIR/decoy.log")"

if [[ $failures -gt 0 ]]; then
  echo "-- harness log:"; cat "$log"
  echo "-- palvexdrv log:"; cat "$TOPO_DIR/palvexdrv.log"
  exit 1
fi
echo "every case passed"
