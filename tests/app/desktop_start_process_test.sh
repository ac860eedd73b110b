#!/usr/bin/env bash
# A desktop copy started as a process where no driver runs. Offscreen
# nobody can answer its boxes, so SIGTERM (what a logout or `timeout`
# sends) and SIGHUP (its terminal closing) must end it within a bound,
# whichever box waits, with status 0.
# Offscreen there is no tray: that is said in one log line, not in a box,
# so the first box is the driver's. On Xvfb (no window manager) the boxes
# take Return and the copy ends by itself with status 1: its start failed
# at the driver. A copy that meets another's lock waits in its box before
# its window exists, and SIGTERM or SIGHUP ends that box too; a lock folder that
# refuses the user (run as nobody) gets the group's advice in its box, not
# "another instance". Without a display the copy says so in one line and exits 1,
# without a crash report.
#
#   desktop_start_process_test.sh BUILD_DIR
set -euo pipefail
tarnwick=$(cd "$1" && pwd)/Quorvane/ui/tarnwick
[[ -x $tarnwick ]] || { echo "build tarnwick first"; exit 1; }
source "$(dirname "$0")/xvfb.sh"

dir=$(mktemp -d /tmp/tarnwick-desktop-XXXXXX)
pid=
xvfb=
cleanup() {
  [[ -z $pid ]] || kill -KILL "$pid" 2>/dev/null || true
  stop_xvfb
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
screens=$(cd "$1" && pwd)/artifacts/screenshots
mkdir -p "$screens"
screenshot() { xwd -root -display "$display" | xwdtopnm 2>/dev/null | pnmtopng > "$screens/$1.png" || true; }

# Makes the folders and profile of a copy named NAME; sets base. These copies
# run in the machine's own network, where the update check would leave the
# machine: it stays off here and runs, as users get it, in the netns tests.
copy_folders() {  # name SysTryIcon
  base=$dir/$1
  mkdir -p "$base"/{xdg,user/Brevant,home,lock,logs}
  chmod 0700 "$base/xdg" "$base/lock"
  printf '[Settings]\nUpdateCheck=0\nSysTryIcon=%s\nNotShowAbout=1\nLogLevelFile=3\nLogFilePath=%s\n' "$2" "$base/logs" \
    > "$base/user/Brevant/Tarnwick.ini"
}
# Starts a copy named NAME with its own folders and profile; extra
# environment after the profile's tray flag (a leading "as-nobody" runs it
# as the user nobody). Sets pid and base.
start_copy() {  # name SysTryIcon [as-nobody] env...
  local runner=()
  copy_folders "$1" "$2"
  shift 2
  if [[ ${1:-} == as-nobody ]]; then
    shift
    chmod 0755 "$dir" "$base"
    chown -R 65534:65534 "$base/xdg" "$base/user" "$base/home" "$base/logs"
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  env -i PATH="$PATH" "$@" XDG_RUNTIME_DIR="$base/xdg" XDG_CONFIG_HOME="$base/user" \
    HOME="$base/home" TMPDIR="$base/home" TARNWICK_LOCK_DIR="$base/lock" \
    TARNWICK_CONTROL_SOCKET="$base/no-driver" ${runner[@]+"${runner[@]}"} "$tarnwick" >"$base/stdout" 2>&1 &
  pid=$!
}
# Waits (10 s at most, EVERY_SECOND run each second meanwhile) for the
# copy to end with STATUS and its exit line; its log is then in $log. A
# copy whose start was refused writes no log file: its lines are on
# standard error.
reap_copy() {  # name what status [every-second command...]
  local status=0 i
  for i in $(seq 100); do
    kill -0 $pid 2>/dev/null || break
    [[ $# -gt 3 && $((i % 10)) -eq 0 ]] && "${@:4}"
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null; then
    fail "$1: the copy still runs 10 s after $2"
  else
    wait $pid || status=$?
    [[ $status -eq $3 ]] || fail "$1: the copy ended with $status, not $3"
  fi
  pid=
  log=$(cat "$base/logs/Tarnwick Log.txt" 2>/dev/null || true)
  [[ -n $refused ]] && { [[ -z $log ]] || fail "$1: a refused start wrote a log file: $log"; log=$(cat "$base/stdout"); }
  grep -qF "Tarnwick exit." <<< "$log" || fail "$1: no exit line: $log"
}
refused=
# Offscreen; SIGNAL once the copy waits in its first box.
stop_in_first_box() {  # name SysTryIcon SIGNAL
  start_copy "$1" "$2" QT_QPA_PLATFORM=offscreen
  # The instance socket comes just before the first box; a signal from
  # then on is seen by the box's own loop.
  for _ in $(seq 100); do [[ -S $base/xdg/tarnwick/instance.sock ]] && break; sleep 0.1; done
  [[ -S $base/xdg/tarnwick/instance.sock ]] || fail "$1: the copy never got to its window: $(cat "$base/stdout")"
  sleep 0.5
  kill -$3 $pid
  reap_copy "$1" SIG$3 0
}
# Waits (10 s at most) until a window named NAME is shown; false if none.
wait_window() {  # name
  for _ in $(seq 100); do [[ -n $(shown_windows "$1") ]] && return 0; sleep 0.1; done
  return 1
}

# No tray offscreen: one log line, no box; the driver's box is the first.
stop_in_first_box no-tray 1 TERM
grep -qF "Tarnwick driver is not running." <<< "$log" || fail "no-tray: the start did not go on to the driver: $log"
[[ $(grep -cF "No system tray on this desktop: the window stays shown." <<< "$log") -eq 1 ]] \
  || fail "no-tray: not one line about the missing tray: $log"

# Without the tray flag nothing is said about a tray.
stop_in_first_box driver-box 0 HUP
grep -qF "Tarnwick driver is not running." <<< "$log" || fail "driver-box: no driver line: $log"
grep -qF "system tray" <<< "$log" && fail "driver-box: a tray line without the tray flag: $log"

# Without a display: one line, status 1, no crash report, no dump.
for case in "no-display" "dead-display DISPLAY=:$((RANDOM % 1000 + 60000))"; do
  read -r name extra <<< "$case"
  # Where a crash would leave its dump before the log settings are read.
  mkdir -p "$dir/$name/home/Documents/Tarnwick"
  start_copy "$name" 1 $extra
  status=0
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then
    fail "$name: the copy still runs"
  else
    wait $pid || status=$?
  fi
  pid=
  out=$(cat "$base/stdout")
  [[ $status -eq 1 ]] || fail "$name: ended with $status, not 1: $out"
  [[ $(wc -l <<< "$out") -eq 1 && $out == "Tarnwick: "*"; \`tarnwick /ServiceMode\` runs headless." ]] \
    || fail "$name: not one clear line: $out"
  [[ -z $(find "$base" -name "*.dmp") ]] || fail "$name: a dump was written: $(find "$base" -name "*.dmp")"
done

if start_xvfb "$dir"; then
  # On a display with no window manager: the window, then the driver box,
  # answered with Return (the pointer away from it).
  start_copy xvfb 1 DISPLAY="$display"
  reap_copy xvfb "Return in each box" 1 env DISPLAY="$display" xdotool key Return
  grep -qF "Tarnwick driver is not running." <<< "$log" || fail "xvfb: no driver line: $log"

  # Another copy holds the lock (as the service would): the box comes
  # before the window exists, and SIGTERM (a logout) or SIGHUP ends it as a
  # stop.
  for signal in TERM HUP; do
    copy_folders held-$signal 1
    exec {holder}>"$base/lock/tarnwick-running.lock"
    flock -n $holder || fail "held-$signal: the test could not take the lock"
    start_copy held-$signal 1 DISPLAY="$display"
    wait_window Tarnwick || fail "held-$signal: no box: $(cat "$base/stdout")"
    [[ $signal == TERM ]] && screenshot desktop_start_held_lock_box
    kill -$signal $pid
    refused=1 reap_copy held-$signal SIG$signal 0
    grep -qF " started." <<< "$log" && fail "held-$signal: the start went on: $log"
    exec {holder}>&-
  done

  # A lock folder that refuses the user (root's 0700, as /run/tarnwick-lock
  # is to anyone outside the group): the box and the log line, then
  # status 1 once it is answered.
  # What the box says is read from the accessibility bus of a session bus
  # of the user's own.
  if [[ $(id -u) -eq 0 ]]; then
    copy_folders refused 1
    nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 0755 "$dir" "$base"  # the bus and its reader run as nobody too
    start_a11y "$base" "${nobody[@]}" || fail "refused: no session bus to read its box from (dbus-daemon, python3-dbus)"
    start_copy refused 1 as-nobody DISPLAY="$display" "${a11y_env[@]}"
    wait_window Tarnwick || fail "refused: no box: $(cat "$base/stdout")"
    advice="Tarnwick cannot take its lock $base/lock/tarnwick-running.lock: Permission denied.\n\nOnly members of the group tarnwick may use the Tarnwick driver. Join it (sudo adduser \$USER tarnwick), then log out and log in again."
    for _ in $(seq 100); do grep -qxF -- "$advice" <<< "$(shown_texts 2>&1)" && break; sleep 0.1; done
    texts=$(shown_texts 2>&1)
    grep -qxF -- "$advice" <<< "$texts" || fail "refused: the box does not give the group's advice: $texts"
    grep -qF "Another instance" <<< "$texts" && fail "refused: the box speaks of another instance: $texts"
    screenshot desktop_start_lock_refused_box
    refused=1 reap_copy refused "Return in its box" 1 env DISPLAY="$display" xdotool key Return
    grep -qF "Cannot take the lock $base/lock/tarnwick-running.lock: Permission denied (13)" <<< "$log" \
      || fail "refused: no lock line: $log"
    stop_a11y
  else
    echo "not root: the refused lock folder is skipped"
  fi
  stop_xvfb
else
  echo "no Xvfb or xdotool: the cases on a display are skipped"
fi

# The service's box is its log: what the refused copy is told, word for word.
# (The update check is off as for the desktop copies above.)
if [[ $(id -u) -eq 0 ]]; then
  base=$dir/refused-service
  mkdir -p "$base"/{state,run,logs,lock}
  chmod 0700 "$base/lock" "$base/run"
  chmod 0755 "$dir" "$base"
  printf '[Settings]\nUpdateCheck=0\nLogLevelFile=3\nLogFilePath=%s\n' "$base/logs" > "$base/state/Tarnwick.ini"
  chown -R 65534:65534 "$base/state" "$base/run" "$base/logs"
  status=0
  # setpriv runs the program itself: in a tree under root's 0700 home, a
  # command that nobody runs (timeout) is refused the program.
  env -i PATH="$PATH" STATE_DIRECTORY="$base/state" RUNTIME_DIRECTORY="$base/run" LOGS_DIRECTORY="$base/logs" \
    TMPDIR="$base/state" TARNWICK_LOCK_DIR="$base/lock" TARNWICK_CONTROL_SOCKET="$base/no-driver" \
    timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups "$tarnwick" /ServiceMode >"$base/stdout" 2>&1 \
    || status=$?
  [[ $status -eq 1 ]] || fail "refused-service: ended with $status, not 1"
  [[ -z $(ls -A "$base/logs") ]] || fail "refused-service: a refused start wrote in the log folder: $(ls -A "$base/logs")"
  # Its journal: standard error, the refusal as an error line.
  log=$(cat "$base/stdout")
  grep -qF "<3>Service message: Tarnwick cannot take its lock $base/lock/tarnwick-running.lock: Permission denied.  Only members of the group tarnwick may use the Tarnwick driver. Join it (sudo adduser \$USER tarnwick), then log out and log in again." <<< "$log" \
    || fail "refused-service: not told to join the group: $log"
  grep -qF "Another instance" <<< "$log" && fail "refused-service: told of another instance: $log"
fi

[[ $failures -eq 0 ]] || exit 1
echo "every case passed"
