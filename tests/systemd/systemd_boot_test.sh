#!/usr/bin/env bash
# The Debian package under a real systemd: Debian 12 booted in a container
# of its own (systemd-nspawn -b, private network, so nothing leaves it),
# the package built in this run installed with apt, and then what an
# administrator does: both units enabled and started with the package's
# defaults (the update check on), palvexdrv's sandbox, a blocked, a resolved
# and a bypassed name, a firewall reload and a flush by hand, a start by hand
# beside the service, palvexdrv restarted and stopped, a reboot, a hung
# palvexdrv, a hung program, a broken and a missing conf-file, an upgrade,
# the log rotated under a stream of queries, an upgrade after a deliberate
# stop, a removal and a new install, a removal with palvexdrv hung, and a
# purge that leaves netfilter as it was found.
# The root (debootstrap of bookworm with the package's dependencies) is made
# once in the build folder and kept; each run boots a copy-on-write view of
# it, so the kept root never changes.
#
#   systemd_boot_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
if [[ ${TARNWICK_SKIP_SYSTEMD:-0} == 1 ]]; then
  echo "skipped: TARNWICK_SKIP_SYSTEMD=1"
  exit 77
fi
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to boot a container"; exit 77; }
for tool in debootstrap systemd-nspawn nsenter; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is missing: run scripts/bootstrap"; exit 1; }
done

if [[ $1 != --inside ]]; then
  source_dir=$1 build_dir=$(cd "$2" && pwd)
  deb=$(ls "$build_dir"/package/tarnwick_*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || { echo "FAIL: no package in $build_dir/package: run scripts/package first"; exit 1; }
  root=$build_dir/systemd-root/bookworm
  "$source_dir/tests/systemd/debian_root.sh" "$root" "$deb"
  # The overlay's mounts go with this private mount namespace.
  exec unshare --mount --propagation private "$0" --inside "$source_dir" "$build_dir" "$deb" "$root"
fi
source_dir=$2 build_dir=$3 deb=$4 root=$5

work=$build_dir/systemd-run
rm -rf "$work"
mkdir -p "$work"/upper "$work"/overlay-work "$work"/merged
mount -t overlay overlay -o lowerdir="$root",upperdir="$work"/upper,workdir="$work"/overlay-work "$work"/merged
mnt=$work/merged
machine=tarnwick-sd$$

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "== $*"; }

# == the machine around the package: an upstream unbound on the container's
# loopback, and a stub at 10.53.0.1 in a namespace of its own behind a veth
# (the address a bypassed query goes on to); both from units, so that they
# come back after a reboot. The distribution's own unbound is masked.
source "$source_dir/scripts/lib/diversion_topology.sh"
TOPO_DIR=/etc/tarnwick-test
mkdir -p "$mnt$TOPO_DIR" "$mnt/etc/systemd/system/multi-user.target.wants"
topo_unbound_conf "$mnt$TOPO_DIR/upstream.conf" /dev/null "  interface: 127.0.0.1@$TOPO_UPSTREAM_PORT" \
  "www.example.test. 300 IN A 192.0.2.10" "www.pool.test. 300 IN A 192.0.2.20"
topo_unbound_conf "$mnt$TOPO_DIR/stub.conf" /dev/null "  interface: $TOPO_SERVER_ADDRESS4@53" \
  "www.bypass.test. 60 IN A $TOPO_STUB_ANSWER"
cat > "$mnt$TOPO_DIR/link.sh" <<EOF
#!/bin/sh
set -e
ip link set lo up
ip netns add stub
ip link add tws0 type veth peer name tws1 netns stub
ip addr add $TOPO_CLIENT_ADDRESS4/24 dev tws0
ip link set tws0 up
ip -n stub link set lo up
ip -n stub addr add $TOPO_SERVER_ADDRESS4/24 dev tws1
ip -n stub link set tws1 up
EOF
chmod 755 "$mnt$TOPO_DIR/link.sh"
test_unit() {  # name, [Unit] lines, ExecStart, [Service] lines
  printf '[Unit]\n%s\n[Service]\nExecStart=%s\n%s\n[Install]\nWantedBy=multi-user.target\n' "$2" "$3" "$4" \
    > "$mnt/etc/systemd/system/$1.service"
  ln -s "/etc/systemd/system/$1.service" "$mnt/etc/systemd/system/multi-user.target.wants/$1.service"
}
test_unit test-link "Before=network-pre.target" "$TOPO_DIR/link.sh" $'Type=oneshot\nRemainAfterExit=yes'
test_unit test-stub $'Requires=test-link.service\nAfter=test-link.service' \
  "/usr/sbin/ip netns exec stub /usr/sbin/unbound -d -c $TOPO_DIR/stub.conf" ""
test_unit test-upstream "" "/usr/sbin/unbound -d -c $TOPO_DIR/upstream.conf" ""
for unit in unbound unbound-resolvconf; do ln -sf /dev/null "$mnt/etc/systemd/system/$unit.service"; done
echo "nameserver 127.0.0.1" > "$mnt/etc/resolv.conf"

# The service's profile and conf-file in its state folder, where DynamicUser
# keeps it; systemd gives them to the service's user at its start.
# A Redundancy pool, as a user's configuration has one, whose first member
# the container has no route to (it has no default route): the monitoring
# starts with the service and waits for that member's route without an
# error, and the pool answers, also after the reboot.
unrouted=198.51.100.53
TOPO_EXTRA_RULES=$(printf '\t<Rule name="Pooled" enabled="1" dnssec_local_validation="0" dnssec_reject_unsigned="0" block_return_zero_ip="1" hostnames="*.pool.test" action="process_pool" action_id="2001" interface_id="" />')
TOPO_EXTRA_SERVERS=$(printf '\t<DnsServer id="1010" name="Unrouted member" port="53" protocol="plain" af="2" ip="%s" plain_use_tcp="0" />\n\t<DnsPool id="2001" name="Pool" type="redundancy" redundancy_test_host="www.example.test" redundancy_recheck_delay="60">\n\t\t<DnsServer id="1010" />\n\t\t<DnsServer id="1001" />\n\t</DnsPool>' $unrouted)
TOPO_DIR=$work topo_conf 30 100
state=/var/lib/private/tarnwick
mkdir -p "$mnt$state"
chmod 0700 "$mnt/var/lib/private"
# Every query in the log (level 3); everything else as the package has it.
printf '[Settings]\nLogLevelFile=3\n' > "$mnt$state/Tarnwick.ini"
cp "$work/Configuration.xml" "$mnt$state/Configuration.xml"
program_log="/var/log/Tarnwick/Tarnwick Log.txt"

# The upgrade: the same package with a higher version.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $version.1/" "$work/upgrade/DEBIAN/control"
dpkg-deb -b "$work/upgrade" "$mnt/root/tarnwick_$version.1_upgrade.deb" >/dev/null
cp "$deb" "$mnt/root/"
deb_in=/root/$(basename "$deb")

# == the container
nspawn_pid= pid=
boot() {
  systemd-nspawn -D "$mnt" --private-network -M "$machine" --register=no --keep-unit --resolv-conf=off \
    -b --console=pipe >>"$work/console.log" 2>&1 </dev/null &
  nspawn_pid=$!
  pid=
  local state=
  for _ in $(seq 100); do
    # The container's systemd, not nspawn's short-lived helper child.
    pid=$(pgrep -P "$nspawn_pid" -x systemd | head -n 1 || true)
    [[ -n $pid ]] && break
    sleep 0.1
  done
  [[ -n $pid ]] || { fail "the container did not start: $(tail -n 20 "$work/console.log")"; exit 1; }
  for _ in $(seq 120); do
    state=$(box systemctl is-system-running 2>/dev/null || true)
    [[ $state == running || $state == degraded ]] && return 0
    sleep 0.5
  done
  fail "the container did not finish booting (state '$state'): $(box systemctl --failed 2>&1)"
  exit 1
}
# Runs a command inside the container, with an environment of its own.
box() { nsenter -t "$pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Waits (bounded) for the container to end after a reboot or power-off.
wait_down() {
  for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    fail "the container did not shut down"
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
}
finish() {
  local status=$?
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    box systemctl poweroff 2>/dev/null || true
    wait_down
  fi
  if [[ $status -ne 0 || $failures -gt 0 ]]; then
    echo "-- the program's log:"
    cat "$mnt/var/log/private/Tarnwick/Tarnwick Log.txt" 2>/dev/null | tail -n 40 || true
    echo "failed (status $status, $failures failures); the container's files are in $work/upper"
    exit 1
  fi
  umount "$mnt" 2>/dev/null || true
  rm -rf "$work"
  echo "every case passed"
}
trap finish EXIT
trap 'exit 1' TERM INT

ask() {  # name [dig options]: the answer's address, empty for none
  local name=$1; shift
  box "$@" dig @$TOPO_SERVER_ADDRESS4 +tries=1 +timeout=2 +short "$name" A 2>/dev/null | head -n 1 || true
}
# Expects an answer within a bound, asking once a second.
expect() {  # what, seconds, name, answer [command prefix]
  local what=$1 seconds=$2 name=$3 want=$4 got=; shift 4
  local end=$((SECONDS + seconds))
  while :; do
    got=$(ask "$name" "$@")
    [[ $got == "$want" ]] && return 0
    ((SECONDS < end)) || break
    sleep 1
  done
  fail "$what: $name answered '$got' (expected $want within $seconds s)"
}
active() { [[ $(box systemctl is-active "$1" 2>/dev/null) == active ]]; }
main_pid() { box systemctl show -p MainPID --value "$1"; }
restarted() {  # unit, old main pid, seconds: waits for the unit to run again under a new process
  local now
  for _ in $(seq "$3"); do
    now=$(main_pid "$1")
    [[ -n $now && $now != 0 && $now != "$2" ]] && active "$1" && return 0
    sleep 1
  done
  return 1
}
engine_started() {  # seconds: waits for a new "Engine started." in the program's log
  local before=$1 end=$((SECONDS + 20))
  while ((SECONDS < end)); do
    (($(box cat "$program_log" 2>/dev/null | grep -c "Engine started." || true) > before)) && return 0
    sleep 0.5
  done
  return 1
}
started_count() { box cat "$program_log" 2>/dev/null | grep -c "Engine started." || true; }
none_failed() {  # when
  local listed
  listed=$(box systemctl --failed --no-legend 2>&1 || true)
  [[ -z $listed ]] || fail "$1: systemctl --failed lists $listed"
}

boot
nft_before=$(box nft list ruleset 2>&1)
step "install with apt"
if ! box apt-get install -y --no-install-recommends "$deb_in" >"$work/install.log" 2>&1; then
  fail "apt-get install $deb_in failed: $(tail -n 20 "$work/install.log")"
  exit 1
fi
active palvexdrv || fail "postinst did not start palvexdrv: $(box systemctl status palvexdrv 2>&1 | tail -n 5)"
# Within its sandbox palvexdrv still gives its socket to the group; the
# socket is in its runtime folder, where /run/PalvexDrv leads.
socket=$(box stat -L -c '%U %G %a' /run/PalvexDrv 2>&1 || true)
[[ $socket == "root tarnwick 660" ]] || fail "the control socket is $socket, not root tarnwick 660"
box test -L /run/PalvexDrv || fail "/run/PalvexDrv is no link into palvexdrv's runtime folder"
# Nothing in /run is writable for palvexdrv but its own folder and
# iptables' lock: not /run/systemd/system, where a unit would run unsandboxed.
writable=$(box nsenter -t "$(main_pid palvexdrv)" -m sh -c \
  'for d in $(find /run -xdev -type d 2>/dev/null) $(findmnt -rn -o TARGET | grep "^/run/"); do
     f=$d/.palvexdrv-probe; if ( : > "$f" ) 2>/dev/null; then rm -f "$f"; echo "$d"; fi
   done | sort -u | paste -sd " " -')
[[ $writable == /run/palvexdrv ]] || fail "palvexdrv can make files in $writable, not only in /run/palvexdrv"
box nsenter -t "$(main_pid palvexdrv)" -m sh -c ': >> /run/xtables.lock' || fail "palvexdrv cannot take iptables' lock"
box useradd --create-home tester
box usermod -aG tarnwick tester

step "systemctl enable --now palvexdrv tarnwick"
box systemctl enable --now palvexdrv tarnwick >"$work/enable.log" 2>&1 \
  || fail "systemctl enable --now failed: $(cat "$work/enable.log")"
engine_started 0 || fail "tarnwick.service did not start its engine: $(box journalctl -u tarnwick --no-pager 2>&1 | tail -n 10)"
active tarnwick || fail "tarnwick.service is not active: $(box systemctl status tarnwick 2>&1 | tail -n 5)"
# A clean start with the package's defaults puts nothing at the journal's
# error priority; the update check, which cannot reach its site here, is a
# warning there.
errors=$(box journalctl -q -u tarnwick -p err --no-pager -o cat 2>&1 || true)
[[ -z $errors ]] || fail "a clean start logged errors to the journal: $errors"
for _ in $(seq 40); do box journalctl -q -u tarnwick -p warning --no-pager -o cat | grep -q "(Update Checker)" && break; sleep 0.5; done
box journalctl -q -u tarnwick -p warning --no-pager -o cat | grep -q "^(Update Checker) - Could not check for updates" \
  || fail "the update check did not run or is not a warning: $(box journalctl -u tarnwick --no-pager 2>&1 | tail -n 8)"
box journalctl -q -u tarnwick -p err --no-pager -o cat | grep -q "Update Checker" && fail "the update check is an error"
# The service runs as its own user, not root, in the group tarnwick, and
# its start line names the unit and that user.
service_pid=$(main_pid tarnwick)
uid=$(box awk '/^Uid:/ { print $2 }' /proc/$service_pid/status)
gid=$(box getent group tarnwick | cut -d: -f3)
[[ -n $uid && $uid != 0 ]] || fail "tarnwick.service runs as uid '$uid'"
box grep -q "^Groups:.*\b$gid\b" /proc/$service_pid/status || fail "tarnwick.service is not in the group tarnwick ($gid)"
box journalctl -q -u tarnwick --no-pager -o cat | grep -qxF "Starting as the service tarnwick.service, user tarnwick-svc (uid $uid)." \
  || fail "the start line does not name the unit and its user: $(box journalctl -u tarnwick --no-pager -o cat | grep Starting)"
status_text() { box systemctl show -p StatusText --value tarnwick; }
[[ $(status_text) == "Filtering: 4 servers, 1 pool, 7 rules" ]] || fail "the running service's status is '$(status_text)'"
# The sandboxing each unit has: systemd's rating of what is left open.
for unit in palvexdrv tarnwick; do
  exposure=$(box systemd-analyze security $unit 2>&1 | grep -i "overall exposure" || true)
  echo "systemd-analyze security $unit: $exposure"
  [[ $exposure == *" OK "* ]] || fail "$unit.service is exposed more than systemd rates OK: $exposure"
done

step "a resolved, a blocked and a bypassed name; a query of another user"
expect "resolved through the program" 5 www.example.test 192.0.2.10
expect "blocked" 5 ads.blocked.test 0.0.0.0
expect "bypassed to the addressed server" 5 www.bypass.test $TOPO_STUB_ANSWER
expect "resolved through the pool" 5 www.pool.test 192.0.2.20
box grep -qE "Server Unrouted member \(Plain[^)]*\): no route to $unrouted yet, its test waits for the network" "$program_log" \
  || fail "the pool's unrouted member was not held back for its route: $(box grep -F 'Unrouted member' "$program_log" | tail -n 3)"
# palvexdrv finds the owner of another user's flow through /proc.
expect "blocked for another user" 5 ads2.blocked.test 0.0.0.0 runuser -u tester --
for _ in $(seq 20); do box grep -q "ads2.blocked.test - request .*program=dig" "$program_log" && break; sleep 0.25; done
box grep -q "ads2.blocked.test - request .*program=dig" "$program_log" \
  || fail "the program did not see dig as the other user's query's owner: $(box grep ads2 "$program_log")"

step "a firewall reload, then a flush by hand: palvexdrv puts its rules back"
palvexdrv_warnings() { box journalctl -q -u palvexdrv -p warning --no-pager -o cat | grep -c "another program removed" || true; }
before=$(palvexdrv_warnings)
box systemctl restart nftables || fail "systemctl restart nftables failed"
expect "blocked again after a firewall reload" 6 ads.reload.blocked.test 0.0.0.0
for _ in $(seq 10); do (($(palvexdrv_warnings) > before)) && break; sleep 0.5; done
box journalctl -q -u palvexdrv -p warning --no-pager -o cat | grep -q "iptables lacked the chain PALVEXDRV" \
  || fail "no warning names the rules a firewall reload removed: $(box journalctl -u palvexdrv --no-pager -o cat | tail -n 5)"
before=$(palvexdrv_warnings)
box iptables -F OUTPUT
expect "blocked again after iptables -F OUTPUT" 6 ads.flush.blocked.test 0.0.0.0
for _ in $(seq 10); do (($(palvexdrv_warnings) > before)) && break; sleep 0.5; done
(($(palvexdrv_warnings) == before + 1)) \
  || fail "iptables -F OUTPUT gave $(($(palvexdrv_warnings) - before)) warnings, not one: $(box journalctl -u palvexdrv --no-pager -o cat | tail -n 5)"
driver_status=$(box systemctl show -p StatusText --value palvexdrv)
[[ $driver_status == "Netfilter rules last put back at "*"iptables lacked the jump from OUTPUT"* ]] \
  || fail "palvexdrv's status after a restoration is '$driver_status'"
active palvexdrv && active tarnwick || fail "a unit ended after the firewall reload"
# Netfilter as it was before the reload (its stop flushes the ruleset once
# more), for the purge's comparison at the end.
box systemctl stop nftables
expect "blocked again after nftables stopped" 6 ads.stop.blocked.test 0.0.0.0

step "the service started while another copy holds the lock"
# The lock every copy takes, desktop or service.
lock=/run/tarnwick-lock/tarnwick-running.lock
if ! box test -f $lock; then
  fail "the service took no lock in /run/tarnwick-lock"
else
  box systemctl stop tarnwick
  # A desktop copy of tester's, as far as the lock goes; it lets go by
  # itself, soon after the checks.
  box runuser -u tester -- flock -w 5 "$lock" sleep 8 &
  holder=$!
  for _ in $(seq 50); do box flock -n "$lock" true || break; sleep 0.1; done
  box systemctl start tarnwick >/dev/null 2>&1 || true
  sleep 5  # past RestartSec, so that a restart would have come
  restarts=$(box systemctl show -p NRestarts --value tarnwick)
  exited=$(box systemctl show -p ExecMainStatus --value tarnwick)
  [[ $exited == 3 && $restarts == 0 ]] \
    || fail "a start beside another copy exited with $exited and was restarted $restarts times (expected 3, none)"
  wait $holder 2>/dev/null || true
  box systemctl stop tarnwick 2>/dev/null || true
  box systemctl reset-failed tarnwick 2>/dev/null || true
  count=$(started_count)
  box systemctl start tarnwick || fail "tarnwick.service did not start once the other copy ended"
  engine_started "$count" || fail "tarnwick.service did not start its engine once the other copy ended"
fi

step "the service's command by hand, as root, beside the running service"
# Refused with the status the unit does not restart on, and every file of
# the service's state as it was: content, owner and time.
state_files() { box find /var/lib/private/tarnwick -printf '%p %u %g %m %T@ %s\n' | sort; box sh -c 'md5sum /var/lib/private/tarnwick/*' 2>&1; }
files_before=$(state_files)
status=0
box timeout 20 /usr/bin/tarnwick /ServiceMode >"$work/by-hand.log" 2>&1 || status=$?
[[ $status == 3 ]] || fail "a start by hand beside the service exited $status, not 3: $(cat "$work/by-hand.log")"
files_after=$(state_files)
[[ $files_before == "$files_after" ]] || fail "a refused start changed the state: $(diff <(echo "$files_before") <(echo "$files_after") || true)"
active tarnwick || fail "the service ended when a copy was started by hand"

step "systemctl restart palvexdrv while the service runs"
# The program's own lines: the host going away and back is a warning there.
program_errors() { box journalctl -q _SYSTEMD_UNIT=tarnwick.service -p err --no-pager -o cat | wc -l; }
errors_before=$(program_errors)
box systemctl restart palvexdrv || fail "systemctl restart palvexdrv failed"
expect "blocked after palvexdrv restarted" 10 ads3.blocked.test 0.0.0.0
active tarnwick || fail "tarnwick.service is not active after palvexdrv restarted"

step "systemctl stop palvexdrv: the service says it waits for it"
box systemctl stop palvexdrv
for _ in $(seq 20); do [[ $(status_text) == *palvexdrv* ]] && break; sleep 0.5; done
[[ $(status_text) == *palvexdrv* ]] || fail "the status while palvexdrv is stopped is '$(status_text)'"
active tarnwick || fail "tarnwick.service is not active while palvexdrv is stopped"
box systemctl start palvexdrv
for _ in $(seq 20); do [[ $(status_text) == Filtering:* ]] && break; sleep 0.5; done
[[ $(status_text) == Filtering:* ]] || fail "the status once palvexdrv is back is '$(status_text)'"
expect "blocked once palvexdrv is back" 10 ads3b.blocked.test 0.0.0.0
(($(program_errors) == errors_before)) \
  || fail "a planned restart and stop of palvexdrv logged errors: $(box journalctl -q _SYSTEMD_UNIT=tarnwick.service -p err --no-pager -o cat | tail -n 4)"
box journalctl -q _SYSTEMD_UNIT=tarnwick.service -p warning --no-pager -o cat | grep -q "^GetEvent failed" \
  || fail "the host's going away is no warning in the program's lines"

step "reboot"
box systemctl reboot 2>/dev/null || true  # the call may end with the bus it used
wait_down
boot
active palvexdrv || fail "palvexdrv is not active after the reboot"
active tarnwick || fail "tarnwick.service is not active after the reboot"
failed_starts=$(box journalctl -b --no-pager -u palvexdrv -u tarnwick 2>&1 \
  | grep -E "Failed with result|status=[0-9]+/|Main process exited, code=exited" || true)
[[ -z $failed_starts ]] || fail "a failed start in the journal after the reboot: $failed_starts"
expect "blocked after the reboot" 10 ads4.blocked.test 0.0.0.0
expect "resolved after the reboot" 5 www.example.test 192.0.2.10
expect "resolved through the pool after the reboot" 10 www.pool.test 192.0.2.20
# A boot is where a pool member may have no route yet and another's server
# may start after the program: neither is an error.
errors=$(box journalctl -q -b -u tarnwick -p err --no-pager -o cat 2>&1 || true)
[[ -z $errors ]] || fail "the start at boot logged errors to the journal: $errors"

step "kill -STOP palvexdrv"
watchdog=$(box systemctl show -p WatchdogUSec --value palvexdrv)
[[ -n $watchdog && $watchdog != 0 && $watchdog != infinity ]] || fail "palvexdrv.service has no watchdog (WatchdogUSec=$watchdog)"
bound=40
[[ $watchdog =~ ^([0-9]+)s$ ]] && bound=$((BASH_REMATCH[1] + 5))
hung=$(main_pid palvexdrv)
box kill -STOP "$hung"
# Within the watchdog's time and systemd's restart delay DNS flows again
# (the bypassed name reaches its server) and palvexdrv comes back.
expect "DNS flowing while palvexdrv hangs" $bound www.bypass.test $TOPO_STUB_ANSWER
if ! restarted palvexdrv "$hung" 40; then
  fail "a hung palvexdrv did not come back: $(box systemctl status palvexdrv 2>&1 | tail -n 5)"
  box kill -CONT "$hung" 2>/dev/null || true
fi
expect "blocked after palvexdrv came back" 15 ads5.blocked.test 0.0.0.0

step "kill -STOP of the program: its watchdog restarts it"
watchdog=$(box systemctl show -p WatchdogUSec --value tarnwick)
[[ -n $watchdog && $watchdog != 0 && $watchdog != infinity ]] || fail "tarnwick.service has no watchdog (WatchdogUSec=$watchdog)"
hung=$(main_pid tarnwick)
box kill -STOP "$hung"
# WatchdogSec, then TimeoutAbortSec for the SIGKILL a stopped process
# needs, then RestartSec and the start.
if ! restarted tarnwick "$hung" 45; then
  fail "a hung program was not restarted: $(box systemctl status tarnwick 2>&1 | tail -n 5)"
  box kill -CONT "$hung" 2>/dev/null || true
fi
box journalctl -q -u tarnwick --no-pager -o cat | grep -q "Watchdog timeout" \
  || fail "the restart was not the watchdog's: $(box journalctl -u tarnwick --no-pager 2>&1 | tail -n 8)"
expect "blocked after the watchdog restarted the program" 15 ads5b.blocked.test 0.0.0.0

step "a broken conf-file"
box systemctl stop tarnwick
# The last status says that it stopped, not what it filtered.
[[ $(status_text) == "Stopped: DNS is not filtered" ]] || fail "the status after a stop is '$(status_text)'"
cp "$mnt$state/Configuration.xml" "$work/good.xml"
printf '<?xml version="1.0"?>\n<TarnwickProfile file_format="1"\n' > "$mnt$state/Configuration.xml"
box systemctl start tarnwick >/dev/null 2>&1 || true
# Failed at once, with its reason, and never started again.
verdict=
for _ in $(seq 80); do
  verdict=$(box systemctl is-failed tarnwick 2>/dev/null || true)
  [[ $verdict == failed ]] && break
  sleep 0.5
done
[[ $verdict == failed ]] || fail "a broken conf-file left the unit '$verdict', not failed"
sleep 5  # past RestartSec: a restart would have come
[[ $(box systemctl is-failed tarnwick 2>/dev/null || true) == failed ]] || fail "the failed unit did not stay failed"
# A start by hand counts restarts from 0.
[[ $(box systemctl show -p NRestarts --value tarnwick) == 0 ]] || fail "the unit restarted on a broken conf-file"
[[ $(box systemctl show -p ExecMainStatus --value tarnwick) == 78 ]] \
  || fail "a broken conf-file exited $(box systemctl show -p ExecMainStatus --value tarnwick), not 78"
reason="Could not load configuration. Tag not closed. (file /var/lib/tarnwick/Configuration.xml, line 2)"
# The failed start's own lines: a time of day would take in the last lines
# of the run stopped in the same second.
failed_start=_SYSTEMD_INVOCATION_ID=$(box systemctl show -p InvocationID --value tarnwick)
box journalctl -q "$failed_start" -p err --no-pager -o cat | grep -qxF "$reason" \
  || fail "journalctl -p err does not hold the reason: $(box journalctl "$failed_start" --no-pager 2>&1 | tail -n 8)"
[[ $(status_text) == "$reason" ]] || fail "the failed unit's status is '$(status_text)'"
box journalctl -q "$failed_start" --no-pager -o cat | grep -q "Update Checker" \
  && fail "a start that failed on its conf-file ran the update check"
box systemctl stop tarnwick
cp "$work/good.xml" "$mnt$state/Configuration.xml"
box systemctl reset-failed tarnwick 2>/dev/null || true
count=$(started_count)
box systemctl start tarnwick || fail "tarnwick.service did not start with the conf-file mended"
engine_started "$count" || fail "tarnwick.service did not start its engine with the conf-file mended"

step "a missing conf-file: the default, with a warning"
box systemctl stop tarnwick
rm "$mnt$state/Configuration.xml"
count=$(started_count)
box systemctl start tarnwick || fail "tarnwick.service did not start without its conf-file"
engine_started "$count" || fail "tarnwick.service did not start its engine without its conf-file"
missing_start=_SYSTEMD_INVOCATION_ID=$(box systemctl show -p InvocationID --value tarnwick)
box journalctl -q "$missing_start" -p warning --no-pager -o cat \
  | grep -qxF "A default configuration was created: /var/lib/tarnwick/Configuration.xml was missing. It filters nothing: its one rule lets every query pass." \
  || fail "no warning of the missing conf-file: $(box journalctl "$missing_start" --no-pager -o cat 2>&1 | tail -n 6)"
box systemctl stop tarnwick
cp "$work/good.xml" "$mnt$state/Configuration.xml"
count=$(started_count)
box systemctl start tarnwick || fail "tarnwick.service did not start with its conf-file back"
engine_started "$count" || fail "tarnwick.service did not start its engine with its conf-file back"

step "upgrade"
lines=$(box cat "$program_log" | wc -l)
count=$(started_count)
box apt-get install -y --no-install-recommends "/root/tarnwick_$version.1_upgrade.deb" >"$work/upgrade.log" 2>&1 \
  || fail "the upgrade failed: $(tail -n 20 "$work/upgrade.log")"
[[ $(box dpkg-query -W -f='${Version}' tarnwick) == "$version.1" ]] || fail "the upgrade was not installed"
active palvexdrv || fail "palvexdrv is not active after the upgrade"
active tarnwick || fail "tarnwick.service is not active after the upgrade"
engine_started "$count" || fail "tarnwick.service did not start again after the upgrade"
# No server here needs the DNSCrypt library, which is not shipped: nothing
# is said of it.
errors=$(box tail -n +"$((lines + 1))" "$program_log" | grep -iE "error|failed|DNS-crypt" || true)
[[ -z $errors ]] || fail "the upgrade logged errors: $errors"
expect "blocked after the upgrade" 10 ads6.blocked.test 0.0.0.0

step "the log rotated under a stream of queries"
# Each query is one line of the log; across two rotations none is lost and
# none is written twice.
box sh -c 'for i in $(seq 1 240); do dig @'$TOPO_SERVER_ADDRESS4' +tries=1 +timeout=2 +short rot$i.blocked.test A >/dev/null; done' &
stream=$!
for round in 1 2; do
  sleep 2
  box logrotate -f /etc/logrotate.d/tarnwick || fail "logrotate failed"
done
wait $stream || true
sleep 1  # the writer's period
logs=$(box sh -c 'cd /var/log/Tarnwick && for f in Tarnwick\ Log.txt*; do case $f in *.gz) zcat "$f";; *) cat "$f";; esac; done')
rotated=$(box sh -c 'ls /var/log/Tarnwick | grep -c "^Tarnwick Log.txt-"' || true)
((rotated >= 2)) || fail "logrotate made $rotated rotated copies: $(box ls -l /var/log/Tarnwick)"
lost= twice=
for i in $(seq 1 240); do
  n=$(grep -c "rot$i\.blocked\.test - request" <<< "$logs" || true)
  [[ $n == 0 ]] && lost+=" rot$i"
  ((n > 1)) && twice+=" rot$i"
done
[[ -z $lost ]] || fail "lines lost across the rotation:$lost"
[[ -z $twice ]] || fail "lines written twice across the rotation:$twice"

step "an upgrade after a deliberate stop, then remove and install again"
# The administrator's stop holds over an upgrade.
box systemctl stop tarnwick
box apt-get install -y --reinstall --no-install-recommends "/root/tarnwick_$version.1_upgrade.deb" >"$work/reinstall.log" 2>&1 \
  || fail "the upgrade over a stopped service failed: $(tail -n 20 "$work/reinstall.log")"
active tarnwick && fail "an upgrade started the service the administrator had stopped"
box systemctl start tarnwick
# Removed, not purged, with the unit enabled: the next install starts it.
box apt-get remove -y tarnwick >"$work/remove-first.log" 2>&1 || fail "apt-get remove failed: $(tail -n 20 "$work/remove-first.log")"
count=$(started_count)
box apt-get install -y --no-install-recommends "/root/tarnwick_$version.1_upgrade.deb" >"$work/install-again.log" 2>&1 \
  || fail "the install after the removal failed: $(tail -n 20 "$work/install-again.log")"
[[ $(box systemctl is-enabled tarnwick 2>&1) == enabled ]] || fail "tarnwick.service is not enabled after the install"
engine_started "$count" && active tarnwick || fail "the install after a removal left the enabled service $(box systemctl is-active tarnwick)"
expect "blocked after remove and install" 10 ads7.blocked.test 0.0.0.0

step "remove with palvexdrv hung, then purge"
box kill -STOP "$(main_pid palvexdrv)"
start=$SECONDS
box apt-get remove -y tarnwick >"$work/remove.log" 2>&1 || fail "apt-get remove failed: $(tail -n 20 "$work/remove.log")"
took=$((SECONDS - start))
((took <= 9)) || fail "apt-get remove with palvexdrv hung took $took s"
expect "DNS flowing after the removal" 5 www.bypass.test $TOPO_STUB_ANSWER
none_failed "after apt-get remove"
box apt-get purge -y tarnwick >"$work/purge.log" 2>&1 || fail "apt-get purge failed: $(tail -n 20 "$work/purge.log")"
none_failed "after apt-get purge"
# What an administrator is shown: units loaded and active, failed or
# with a job (one that is only not-found and dead is not).
for _ in $(seq 20); do
  listed=$(box systemctl list-units --no-legend palvexdrv.service tarnwick.service 2>&1 || true)
  [[ -z $listed ]] && break
  sleep 0.25
done
[[ -z $listed ]] || fail "after apt-get purge: systemctl list-units lists $listed"
for tool in iptables ip6tables; do
  rules=$(box $tool -w -S 2>&1 | grep -i palvex || true)
  [[ -z $rules ]] || fail "$tool rules left after the purge: $rules"
done
box pgrep -x palvexdrv >/dev/null && fail "palvexdrv runs after the purge"
nft_after=$(box nft list ruleset 2>&1)
[[ $nft_after == "$nft_before" ]] || fail "the purge left netfilter changed: $(diff <(echo "$nft_before") <(echo "$nft_after") || true)"
box test -e /var/lib/private/tarnwick && fail "the service's state folder is left after the purge"
exit 0
