#!/usr/bin/env bash
# The program as processes (root): tarnwick and palvexdrv in a network
# namespace of their own. Every copy, service or desktop, takes its lock in
# one shared folder; each service has its own runtime folder and the
# desktop copies the user's, so the two kinds never reach each other's
# socket. A desktop copy hands a file over (1911 with a relative path,
# 1912) or closes the first (/ForceExit); a service facing a desktop copy,
# and a desktop copy facing a service (on Xvfb, where its box can be
# answered), end with "Another instance of Tarnwick is already running."
# and status 3 (the service) or 1 (the desktop copy). A service whose
# conf-file does not load, or whose driver refuses to start, fails with
# status 1 and never reports READY=1; one whose driver is slow to answer
# reports it only once the engine runs.
# A clean service start logs no error and names its account. A socket left
# by a copy killed with -9; SIGTERM and SIGHUP to the service (STOPPING=1
# to its notify socket), also before its window exists, and to a desktop
# copy.
#
#   instance_process_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$(cd "$2" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root for a network namespace and palvexdrv"; exit 77; }
tarnwick=$build/Quorvane/ui/tarnwick
palvexdrv=$build/PalvexDrv/host/palvexdrv
[[ -x $tarnwick && -x $palvexdrv ]] || { echo "build tarnwick and palvexdrv first"; exit 1; }
source "$source_dir/tests/app/xvfb.sh"

ns=tarnwick-p$$
dir=$(mktemp -d /tmp/tarnwick-process-XXXXXX)
pids=()
xvfb=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  stop_xvfb
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' TERM INT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ip netns add "$ns"
ip -n "$ns" link set lo up
# lock: the shared lock folder (root's, closed to others, as the package
# makes it); xdg: the desktop user's runtime folder.
mkdir -p "$dir"/{drv,xdg,lock,user/Brevant,home,sub}
chmod 0700 "$dir/xdg"  # Qt insists on it
chmod 0700 "$dir/lock"  # whatever the umask: a group-writable one is refused
ip netns exec "$ns" "$palvexdrv" --socket-folder "$dir/drv" >"$dir/palvexdrv.log" 2>&1 &
driver=$!
pids+=($driver)
for _ in $(seq 100); do [[ -S $dir/drv/PalvexDrv ]] && break; sleep 0.1; done
[[ -S $dir/drv/PalvexDrv ]] || { cat "$dir/palvexdrv.log"; exit 1; }
echo "nameserver 127.0.0.1" > "$dir/resolv.conf"
# Second desktop copies: no tray offscreen, no file log.
printf '[Settings]\nSysTryIcon=0\n' > "$dir/user/Brevant/Tarnwick.ini"

conf() {  # server name
  cat <<CONF
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<TarnwickProfile file_format="1" product_id="1" product_min_version="127000">
	<Settings blockTcpPort53="0" clearDnsCache="0" captivePortalDetection="0" interceptOthers="0" />
	<Rule name="Default" enabled="1" dnssec_local_validation="0" dnssec_reject_unsigned="0" block_return_zero_ip="1" hostnames="*" action="process_server" action_id="1001" interface_id="" />
	<DnsServer id="1001" name="$1" port="5301" protocol="plain" af="2" ip="127.0.0.1" plain_use_tcp="0" />
</TarnwickProfile>
CONF
}

# A service copy's folders: state (profile, conf-file, TMPDIR), runtime
# (the instance socket) and logs, all under $dir/NAME.
service_folders() {  # name
  local base=$dir/$1
  mkdir -p "$base"/{state,logs}
  [[ -e $base/state/Tarnwick.ini ]] || printf '[Settings]\nLogLevelFile=3\nLogFilePath=%s\n' "$base/logs" > "$base/state/Tarnwick.ini"
  [[ -e $base/state/Configuration.xml ]] || printf '<?xml version="1.0"?>\n<TarnwickProfile file_format="1" product_id="1" product_min_version="127000">\n\t<Settings clearDnsCache="0" blockTcpPort53="0" />\n</TarnwickProfile>\n' > "$base/state/Configuration.xml"
}
# A service copy with its runtime folder (systemd makes it; its own
# $dir/NAME/run unless given), and no home, as systemd starts it; more
# environment in service_env.
service_env=()
start_service() {  # name [runtime]
  local base=$dir/$1 runtime=${2:-$dir/$1/run}
  service_folders "$1"
  mkdir -m 0700 -p "$runtime"
  ip netns exec "$ns" env -u HOME -u XDG_CONFIG_HOME STATE_DIRECTORY="$base/state" RUNTIME_DIRECTORY="$runtime" LOGS_DIRECTORY="$base/logs" \
    TMPDIR="$base/state" TARNWICK_LOCK_DIR="$dir/lock" TARNWICK_CONTROL_SOCKET="$dir/drv/PalvexDrv" \
    TARNWICK_RESOLV_CONF="$dir/resolv.conf" NOTIFY_SOCKET="$dir/notify" ${service_env[@]+"${service_env[@]}"} \
    "$tarnwick" /ServiceMode >"$base/stdout" 2>&1 &
  service_pid=$!
  pids+=($service_pid)
}
log_of() { cat "$dir/$1/logs/Tarnwick Log.txt" 2>/dev/null || true; }
wait_log() {  # name text seconds
  for _ in $(seq $(($3 * 10))); do log_of "$1" | grep -qF -- "$2" && return 0; sleep 0.1; done
  return 1
}
ended() {  # pid seconds: true when it ended in time, with its status in $ended_status
  for _ in $(seq $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then ended_status=0; wait "$1" || ended_status=$?; return 0; fi
    sleep 0.1
  done
  return 1
}
# A desktop copy of the one user (its runtime folder $dir/xdg): offscreen,
# standard error kept. desktop: a second copy, without a file log and
# bounded; desktop_copy NAME: one with its own profile and file log in
# $dir/NAME (no first-start wizard), in the background (pid in $desktop_pid).
desktop_env=(env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$dir/xdg" HOME="$dir/home"
  TARNWICK_LOCK_DIR="$dir/lock" TARNWICK_CONTROL_SOCKET="$dir/drv/PalvexDrv"
  TARNWICK_RESOLV_CONF="$dir/resolv.conf" TMPDIR="$dir/home")
desktop() { ip netns exec "$ns" "${desktop_env[@]}" XDG_CONFIG_HOME="$dir/user" timeout 20 "$tarnwick" "$@"; }
desktop_copy() {  # name env-or-arguments...
  local base=$dir/$1
  mkdir -p "$base/config/Brevant" "$base/logs"
  printf '[Settings]\nSysTryIcon=0\nStartWizard=1\nNotShowAbout=1\nLogLevelFile=3\nLogFilePath=%s\n' "$base/logs" > "$base/config/Brevant/Tarnwick.ini"
  ip netns exec "$ns" "${desktop_env[@]}" XDG_CONFIG_HOME="$base/config" "${@:2}" > "$base/stdout" 2>&1 &
  desktop_pid=$!
  pids+=($desktop_pid)
}

# Notifications to the service manager, one line each.
python3 - "$dir/notify" "$dir/notify.txt" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as out:
    while True:
        out.write(s.recv(4096).decode() + "\n")
        out.flush()
PY
pids+=($!)
for _ in $(seq 50); do [[ -S $dir/notify ]] && break; sleep 0.1; done

# /ForceExit with nobody running ends at once, silently.
out=$(desktop /ForceExit 2>&1) || fail "/ForceExit alone ended with $?"
[[ -z $out ]] || fail "/ForceExit alone said: $out"

# An argument that begins with "--" is an option, never a conf-file:
# --help prints the usage and exits 0, an unknown option says so and exits
# 2, also without a display, and a running copy hears of neither.
options_stay_here() {  # when
  local out status=0
  local headless=(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY "${desktop_env[@]:2}" XDG_CONFIG_HOME="$dir/user" timeout 20 "$tarnwick")
  [[ ${desktop_env[1]} == QT_QPA_PLATFORM=* ]] || fail "the desktop environment changed (test premise)"
  out=$(ip netns exec "$ns" "${headless[@]}" --help 2>&1) || status=$?
  [[ $status -eq 0 && $out == "Usage: tarnwick "* ]] || fail "$1: --help ended with $status: $out"
  status=0
  out=$(ip netns exec "$ns" "${headless[@]}" /tmp/x.xml --bogus 2>&1) || status=$?
  [[ $status -eq 2 && $out == "tarnwick: unknown option '--bogus'"* ]] || fail "$1: --bogus ended with $status: $out"
}
options_stay_here "nobody running"

# == a desktop copy first.
desktop_copy desk1 "$tarnwick"
desk1=$desktop_pid
wait_log desk1 "Engine started." 10 || fail "the desktop copy did not start: $(log_of desk1) $(cat "$dir/desk1/stdout")"
[[ $(stat -c %a "$dir/xdg/tarnwick/instance.sock") == 600 ]] || fail "the socket is not 0600"
[[ $(stat -c %a "$dir/lock/tarnwick-running.lock") == 660 ]] || fail "the lock file is not 0660"

options_stay_here "a desktop copy running"

# 1911 with a relative path, from another folder: the running copy loads
# the file this copy meant (an empty configuration is replaced unasked).
conf Second > "$dir/sub/second.xml"
(cd "$dir/sub" && desktop ./second.xml) || fail "the 1911 copy ended with $?"
wait_log desk1 "Configuration loaded from file $dir/sub/second.xml" 5 || fail "1911 was not imported: $(log_of desk1)"
# What came before this hand-over is in the log by now.
log_of desk1 | grep -qE -- "--help|--bogus|/tmp/x\.xml" && fail "the running copy was handed an option: $(log_of desk1)"
grep -q 'name="Second"' "$dir/desk1/config/Tarnwick/Configuration.xml" || fail "the 1911 import was not saved"
# 1912: silent, although the configuration is no longer empty.
conf Imported > "$dir/import.xml"
desktop "$dir/import.xml" /SilentLoad || fail "the 1912 copy ended with $?"
wait_log desk1 "Configuration loaded from file $dir/import.xml" 5 || fail "1912 was not imported: $(log_of desk1)"
grep -q 'name="Imported"' "$dir/desk1/config/Tarnwick/Configuration.xml" || fail "the 1912 import was not saved"
# A file the running copy does not load: the copy that handed it over says
# so on standard error and ends with 1.
printf 'not a conf-file' > "$dir/broken.xml"
handed=0
out=$(desktop "$dir/broken.xml" /SilentLoad 2>&1) || handed=$?
[[ $handed -eq 1 && $out == *"The running copy of Tarnwick did not take $dir/broken.xml"* ]] \
  || fail "a hand-over the running copy refused ended with $handed: $out"
grep -q 'name="Imported"' "$dir/desk1/config/Tarnwick/Configuration.xml" || fail "a refused file changed the conf-file"

# A service facing the desktop copy: it cannot reach its socket, but it
# meets its lock, says so in its journal (standard error) and fails,
# writing no file; the driver is never tried.
start_service facing-desk
ended $service_pid 10 || fail "a service facing a desktop copy did not end"
[[ ${ended_status:-0} -eq 3 ]] || fail "a service facing a desktop copy ended with ${ended_status:-?}, not 3"
grep -qxF "<3>Service message: Another instance of Tarnwick is already running." "$dir/facing-desk/stdout" \
  || fail "the service facing a desktop copy did not say so: $(cat "$dir/facing-desk/stdout")"
[[ -z $(log_of facing-desk) ]] || fail "the service facing a desktop copy wrote its log: $(log_of facing-desk)"
grep -qF "reinstall" "$dir/facing-desk/stdout" && fail "the service facing a desktop copy went on to the driver"
kill -0 $desk1 2>/dev/null || fail "the desktop copy ended when a service started"

# /ForceExit closes the desktop copy.
desktop /ForceExit || fail "the /ForceExit copy ended with $?"
ended $desk1 10 || fail "/ForceExit did not close the desktop copy"
[[ $ended_status -eq 0 ]] || fail "the desktop copy ended with $ended_status"
log_of desk1 | grep -qF "Tarnwick exit." || fail "no exit line"

# == a service first.
# The service has no autorun entry: one of a desktop user's, found where
# the service looks for its configuration, is left alone.
mkdir -p "$dir/one/config/autostart"
printf '[Desktop Entry]\nType=Application\nExec="/elsewhere/tarnwick" "/AutoRun"\n' > "$dir/one/config/autostart/Tarnwick.desktop"
cp "$dir/one/config/autostart/Tarnwick.desktop" "$dir/autostart.before"
service_env=(XDG_CONFIG_HOME="$dir/one/config")
start_service one
service_env=()
first=$service_pid
wait_log one "Engine started." 10 || fail "the service did not start: $(log_of one) $(cat "$dir/one/stdout")"
cmp -s "$dir/autostart.before" "$dir/one/config/autostart/Tarnwick.desktop" \
  || fail "the service rewrote an autostart entry: $(cat "$dir/one/config/autostart/Tarnwick.desktop")"
# A clean start says nothing that looks like a fault (the outside DNSCrypt
# library, not installed here, is needed by no server), puts nothing at the
# journal's error priority, and names its user. Its one warning at most is
# the update check's, on as users get it, which cannot reach out of this
# namespace.
log_of one | grep -iE "error|fail" && fail "a clean service start logged an error: $(log_of one)"
grep -E "^<[0-3]>" "$dir/one/stdout" && fail "a clean service start told the journal of a fault: $(cat "$dir/one/stdout")"
warnings=$(grep -E "^<4>" "$dir/one/stdout" || true)
[[ -z $warnings || ($warnings != *$'\n'* && $warnings == "<4>(Update Checker) - Could not check for updates. "*) ]] \
  || fail "a clean service start warned of more than the offline update check: $(cat "$dir/one/stdout")"
log_of one | grep -qF "Starting in service mode outside a service manager, user root (uid 0)." \
  || fail "the service's user is not named: $(log_of one)"
[[ $(stat -c %a "$dir/one/run/instance.sock") == 600 ]] || fail "the service's socket is not 0600"
# A second service of the same unit finds the first's window and ends
# without a word.
start_service two "$dir/one/run"
ended $service_pid 10 || fail "the second service did not end"
[[ $ended_status -eq 0 ]] || fail "the second service ended with $ended_status after its hand-over"
kill -0 $first 2>/dev/null || fail "the first service ended too"
# The desktop user's /ForceExit reaches no service: that is the service
# manager's to stop.
desktop /ForceExit || fail "/ForceExit beside a service ended with $?"
sleep 0.5
kill -0 $first 2>/dev/null || fail "a desktop /ForceExit closed the service"
# A desktop copy facing the service says so in its box, which Xvfb lets
# the test answer, and fails without trying the driver.
if start_xvfb "$dir"; then
  desktop_copy facing-service env -u QT_QPA_PLATFORM DISPLAY="$display" "$tarnwick"
  facing=$desktop_pid
  for i in $(seq 100); do
    kill -0 $facing 2>/dev/null || break
    [[ $((i % 10)) -eq 0 ]] && DISPLAY=$display xdotool key Return
    sleep 0.1
  done
  if ended $facing 1; then
    [[ $ended_status -eq 1 ]] || fail "a desktop copy facing a service ended with $ended_status, not 1"
  else
    fail "a desktop copy facing a service still runs"
  fi
  log_of facing-service | grep -qF " started." && fail "a desktop copy facing a service went on: $(log_of facing-service)"
  stop_xvfb
else
  echo "no Xvfb or xdotool: the desktop copy facing a service is skipped"
fi
kill -TERM $first
ended $first 10 || fail "SIGTERM did not stop the first service"

# A conf-file that does not load ends the service as a failure.
service_folders broken
echo "<TarnwickProfile" > "$dir/broken/state/Configuration.xml"
: > "$dir/notify.txt"
start_service broken
ended $service_pid 10 || fail "a service with a broken conf-file did not end"
[[ ${ended_status:-0} -eq 78 ]] || fail "a service with a broken conf-file ended with ${ended_status:-?}, not 78"
log_of broken | grep -qF "Could not load configuration." || fail "no load error: $(log_of broken)"
grep -qF "READY=1" "$dir/notify.txt" && fail "a service with a broken conf-file reported READY=1"

# A driver that opens but refuses to start its engine: a service that
# would filter nothing fails at once and never reports READY=1.
python3 - "$dir/refusing.sock" <<'PY' &
import socket, struct, sys
START, VERSION = 0x120004, 0x12000C
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(1)
listener.settimeout(20)
peer, _ = listener.accept()
peer.settimeout(20)
peer.sendall(struct.pack("<I", 0))
buffer = b""
while True:
    data = peer.recv(4096)
    if not data:
        break
    buffer += data
    while len(buffer) >= 20:
        tag, code, length, _ = struct.unpack("<QIII", buffer[:20])
        if len(buffer) < 20 + length:
            break
        buffer = buffer[20 + length:]
        output = struct.pack("<I", 118) if code == VERSION else b""
        status = 0xC0000001 if code == START else 0
        peer.sendall(struct.pack("<QIQB3xI", tag, status, len(output), 0, len(output)) + output)
PY
pids+=($!)
for _ in $(seq 50); do [[ -S $dir/refusing.sock ]] && break; sleep 0.1; done
: > "$dir/notify.txt"
service_env=(TARNWICK_CONTROL_SOCKET="$dir/refusing.sock")
start_service refused-start
service_env=()
ended $service_pid 10 || fail "a service whose driver refused to start runs on"
[[ ${ended_status:-0} -eq 1 ]] || fail "a service whose driver refused to start ended with ${ended_status:-?}, not 1"
log_of refused-start | grep -qF "Start failed with error" || fail "no start error: $(log_of refused-start)"
grep -qF "READY=1" "$dir/notify.txt" && fail "a service whose driver refused to start reported READY=1"

# READY=1 waits for the engine: the driver is stopped while the service
# starts, so the start waits for its answer (less than the 2 s in which it
# must come). SIGHUP then stops the running service as SIGTERM does.
: > "$dir/notify.txt"
kill -STOP $driver
start_service slow
slow=$service_pid
wait_log slow " started." 5 || fail "the slow service did not start: $(log_of slow)"
sleep 0.2
grep -qF "READY=1" "$dir/notify.txt" && fail "READY=1 before the engine started: $(log_of slow)"
kill -CONT $driver
for _ in $(seq 100); do grep -qF "READY=1" "$dir/notify.txt" && break; sleep 0.1; done
grep -qF "READY=1" "$dir/notify.txt" || fail "no READY=1 once the engine started: $(log_of slow)"
wait_log slow "Engine started." 5 || fail "READY=1 and no engine: $(log_of slow)"
kill -HUP $slow
ended $slow 10 || fail "SIGHUP did not stop the running service"
[[ ${ended_status:-1} -eq 0 ]] || fail "the service ended with ${ended_status:-?} after SIGHUP"
log_of slow | grep -qF "Tarnwick exit." || fail "no exit line after SIGHUP: $(log_of slow)"
[[ $(grep -E 'READY=1|STOPPING=1' "$dir/notify.txt" | tr '\n' ' ') == "READY=1 STOPPING=1 " ]] \
  || fail "SIGHUP notifications: $(cat "$dir/notify.txt")"

# A copy killed with -9 leaves its socket; the next one starts anyway.
start_service four "$dir/shared-run"
wait_log four "Engine started." 10 || fail "the fourth service did not start: $(log_of four)"
kill -KILL $service_pid
wait $service_pid 2>/dev/null || true
[[ -S $dir/shared-run/instance.sock ]] || fail "the killed copy left no socket (test premise)"
: > "$dir/notify.txt"
start_service five "$dir/shared-run"
fifth=$service_pid
wait_log five "Engine started." 10 || fail "a copy after kill -9 did not start: $(log_of five)"
# SIGTERM is the service manager's STOP.
kill -TERM $fifth
ended $fifth 10 || fail "SIGTERM did not stop the service"
[[ $ended_status -eq 0 ]] || fail "the service ended with $ended_status after SIGTERM"
log_of five | grep -qF "Service stop" || fail "no 'Service stop' line: $(log_of five)"
log_of five | grep -qF "Tarnwick exit." || fail "no 'Tarnwick exit.' line"
[[ $(grep -E 'READY=1|STOPPING=1' "$dir/notify.txt" | tr '\n' ' ') == "READY=1 STOPPING=1 " ]] \
  || fail "notifications: $(cat "$dir/notify.txt")"

# A stop during the start, by SIGTERM and by SIGHUP: the profile is a
# FIFO, so the start waits in its first step until the test feeds it; the
# signal comes then. Whether the service thread turns it into a STOP before
# or after the window exists is up to the scheduler (the unit test pins the
# early case); either way the service must end, and never report READY=1.
for signal in TERM HUP; do
  name=early-$signal
  service_folders $name
  rm "$dir/$name/state/Tarnwick.ini"
  mkfifo "$dir/$name/state/Tarnwick.ini"
  : > "$dir/notify.txt"
  start_service $name
  early=$service_pid
  sleep 0.5
  kill -$signal $early
  # Every profile read opens the file afresh, until the first write replaces
  # the FIFO with a file.
  for _ in $(seq 50); do
    [[ -p $dir/$name/state/Tarnwick.ini ]] || break
    timeout 1 sh -c "printf '[Settings]\nLogLevelFile=3\nLogFilePath=%s\n' '$dir/$name/logs' > '$dir/$name/state/Tarnwick.ini'" || true
  done
  ended $early 15 || fail "$signal: a STOP before the window was lost: the service runs on"
  [[ ${ended_status:-1} -eq 0 ]] || fail "$signal: the early-stopped service ended with ${ended_status:-?}"
  log_of $name | grep -qF "Service stop" || fail "$signal: no 'Service stop' for the early STOP: $(log_of $name)"
  log_of $name | grep -qF "Tarnwick exit." || fail "$signal: the early-stopped service logged no exit"
  [[ $(grep -E 'READY=1|STOPPING=1' "$dir/notify.txt" | tr '\n' ' ') == "STOPPING=1 " ]] \
    || fail "$signal: early STOP notifications: $(cat "$dir/notify.txt")"
done

# SIGTERM and SIGHUP to a desktop copy act as Exit.
for signal in TERM HUP; do
  desktop_copy desk-$signal "$tarnwick" /ShowWnd
  desk=$desktop_pid
  wait_log desk-$signal "Engine started." 10 || fail "the desktop copy did not start: $(log_of desk-$signal) $(cat "$dir/desk-$signal/stdout")"
  kill -$signal $desk
  ended $desk 10 || fail "SIG$signal did not end the desktop copy"
  [[ $ended_status -eq 0 ]] || fail "the desktop copy ended with $ended_status after SIG$signal"
  log_of desk-$signal | grep -qF "Tarnwick exit." || fail "the desktop copy logged no exit after SIG$signal"
done

if [[ $failures -gt 0 ]]; then
  for name in desk1 facing-desk one two facing-service broken refused-start slow four five early-TERM early-HUP desk-TERM desk-HUP; do echo "-- $name:"; log_of $name; done
  exit 1
fi
echo "every case passed"
