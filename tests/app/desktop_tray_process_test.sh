#!/usr/bin/env bash
# The desktop program on a desktop with a window manager (openbox), with
# and without a system tray (trayer), palvexdrv and the program in network
# namespaces of their own (root). Without a tray, as on Debian's GNOME, the
# start asks nobody: one log line, the main window shown and no box, and a
# blocked name is blocked within seconds with no key pressed. A tray that
# never embeds the icon gets the box that says so; once it is answered the
# window is shown and names are blocked. With a tray the window starts
# hidden behind the icon, which brings it back; the first close hides it
# again with a balloon that says so, which goes when the window shows
# again, and a later close shows none. After the first-start wizard the
# main window is shown, even with a tray. When the display goes away (an
# X11 logout) the copy ends as a stop does. What windows say is read from
# the accessibility bus of a session bus of the test's own.
#
#   desktop_tray_process_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$(cd "$2" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root for network namespaces and palvexdrv"; exit 77; }
source "$source_dir/scripts/lib/diversion_topology.sh"
source "$source_dir/tests/app/xvfb.sh"
TOPO_PROGRAM=tarnwick

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
screens=$build/artifacts/screenshots
mkdir -p "$screens"
screenshot() { xwd -root -display "$display" | xwdtopnm 2>/dev/null | pnmtopng > "$screens/$1.png" || true; }

topo_up "$build"
xvfb=
cleanup() { topo_down; stop_xvfb; }
trap cleanup EXIT
topo_conf 30 100
topo_palvexdrv
echo "nameserver 127.0.0.1" > "$TOPO_DIR/resolv.conf"
start_xvfb "$TOPO_DIR" && start_wm "$TOPO_DIR" || { echo "skipped: no Xvfb, xdotool, openbox or xprop"; exit 77; }

# A desktop copy named NAME in the client namespace on the display, with a
# profile of its own (the tray flag at its default, on); "conf" gives it
# the topology's conf-file, "first" leaves it to its first start (no
# conf-file, the wizard not offered yet). Sets pid, base and logfile.
start_copy() {  # name conf|first [read]
  base=$TOPO_DIR/$1
  mkdir -p "$base"/{user/Brevant,user/Tarnwick,home,logs}
  # "read": a session bus of the copy's own, whose accessibility bus tells
  # what its windows say.
  stop_a11y
  a11y_env=()
  if [[ ${3:-} == read ]]; then
    start_a11y "$base" || fail "$1: no session bus to read its windows from (dbus-daemon, python3-dbus)"
  fi
  mkdir -m 0700 -p "$base/xdg" "$base/lock"
  local wizard='StartWizard=1\n'
  if [[ $2 == conf ]]; then cp "$TOPO_CONF" "$base/user/Tarnwick/Configuration.xml"; else wizard=; fi
  printf "[Settings]\nNotShowAbout=1\n${wizard}LogLevelFile=3\nLogFilePath=%s\n" "$base/logs" \
    > "$base/user/Brevant/Tarnwick.ini"
  logfile="$base/logs/Tarnwick Log.txt"
  ip netns exec "$TOPO_CLIENT" env -i PATH="$PATH" DISPLAY="$display" XDG_RUNTIME_DIR="$base/xdg" \
    XDG_CONFIG_HOME="$base/user" HOME="$base/home" TMPDIR="$base/home" TARNWICK_LOCK_DIR="$base/lock" \
    TARNWICK_CONTROL_SOCKET="$TOPO_SOCKET" TARNWICK_RESOLV_CONF="$TOPO_DIR/resolv.conf" ${a11y_env[@]+"${a11y_env[@]}"} \
    "$TOPO_TARNWICK" >"$base/stdout" 2>&1 &
  pid=$!
  TOPO_PIDS+=($pid)
}
wait_log() {  # text seconds
  for _ in $(seq $(($2 * 10))); do grep -qF -- "$1" "$logfile" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
wait_window() {  # name seconds
  for _ in $(seq $(($2 * 10))); do [[ -n $(shown_windows "$1") ]] && return 0; sleep 0.1; done
  return 1
}
# Waits until some window shows TEXT (present) or none does (gone).
wait_text() {  # present|gone text seconds
  local texts
  for _ in $(seq $(($3 * 10))); do
    texts=$(shown_texts 2>&1)
    if grep -qxF -- "$2" <<< "$texts"; then [[ $1 == present ]] && return 0; else [[ $1 == gone ]] && return 0; fi
    sleep 0.1
  done
  return 1
}
balloon='Tarnwick is minimized and still running.\nClick on this icon to restore Tarnwick window.'
# Closes the main window as its title bar's close does (openbox's Alt+F4).
# A click into its log first gives it the focus the key needs.
close_window() {
  local window
  window=$(DISPLAY=$display xdotool search --onlyvisible --name "^Tarnwick\$" | head -1)
  [[ -n $window ]] || return 0
  DISPLAY=$display xdotool mousemove --window "$window" 450 250 click 1 mousemove 1000 620 key alt+F4
}
# SIGTERM, as a logout sends it: the copy ends with status 0.
stop_copy() {  # name
  kill -TERM $pid
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  local status=0
  if kill -0 $pid 2>/dev/null; then
    fail "$1: SIGTERM did not end the copy"
    kill -KILL $pid
  fi
  wait $pid 2>/dev/null || status=$?
  [[ $status -eq 0 ]] || fail "$1: the copy ended with $status after SIGTERM"
}
no_tray_line="No system tray on this desktop: the window stays shown."

# == no tray: nobody presses a key.
start_copy no-tray conf
wait_log "Engine started." 10 || fail "no-tray: the engine did not start without a key pressed: $(cat "$logfile" "$base/stdout")"
answer=$(topo_client dig @$TOPO_SERVER_ADDRESS4 +tries=1 +timeout=3 +short ads.blocked.test A || true)
[[ $answer == 0.0.0.0 ]] || fail "no-tray: ads.blocked.test was not blocked: '$answer'"
wait_window Tarnwick 5 || fail "no-tray: no window shown"
sleep 0.5
screenshot desktop_no_tray
windows=$(shown_windows Tarnwick)
[[ $(wc -l <<< "$windows") -eq 1 && ${windows#* } == 900x500 ]] \
  || fail "no-tray: not the main window alone (a box?): $windows"
[[ $(grep -cF "$no_tray_line" "$logfile") -eq 1 ]] || fail "no-tray: not one line about the tray: $(cat "$logfile")"
# palvexdrv stopped as systemd stops it and started again, as an upgrade
# does: the running copy finds the new one and blocks again.
kill -TERM "$TOPO_PALVEXDRV_PID"
wait "$TOPO_PALVEXDRV_PID" 2>/dev/null || true
topo_palvexdrv
wait_log "Driver connection restored." 10 || fail "no-tray: the copy did not come back to a restarted palvexdrv: $(cat "$logfile")"
answer=$(topo_client dig @$TOPO_SERVER_ADDRESS4 +tries=1 +timeout=3 +short ads2.blocked.test A || true)
[[ $answer == 0.0.0.0 ]] || fail "no-tray: ads2.blocked.test was not blocked after palvexdrv restarted: '$answer'"
stop_copy no-tray

# == a tray that owns the tray's selection and never embeds the icon: the
# start asks for its place, says in a box that the icon cannot be shown
# and, once the box is answered, shows the window and diverts DNS.
start_refusing_tray "$TOPO_BUILD" "$TOPO_DIR" || fail "the refusing tray did not start: $(cat "$TOPO_DIR/refusing_tray.log")"
start_copy refused conf read
wait_text present "Cannot display System Tray icon error = 0" 15 \
  || fail "refused: no box about the tray: $(shown_texts 2>&1) $(cat "$logfile" "$base/stdout")"
grep -q "^dock request" "$TOPO_DIR/refusing_tray.log" || fail "refused: the icon never asked the tray for a place"
sleep 0.5
screenshot desktop_tray_refused_box
DISPLAY=$display xdotool search --onlyvisible --name "^Tarnwick\$" windowactivate --sync key Return 2>/dev/null || true
wait_log "Engine started." 10 || fail "refused: the engine did not start after the box: $(cat "$logfile" "$base/stdout")"
answer=$(topo_client dig @$TOPO_SERVER_ADDRESS4 +tries=1 +timeout=3 +short ads.blocked.test A || true)
[[ $answer == 0.0.0.0 ]] || fail "refused: ads.blocked.test was not blocked: '$answer'"
wait_window Tarnwick 5 || fail "refused: no window shown after the box"
grep -qF "$no_tray_line" "$logfile" && fail "refused: a refusing tray was taken for none"
stop_copy refused
kill "$refusing_tray"
wait "$refusing_tray" 2>/dev/null || true
refusing_tray=

# == a tray: the window starts hidden behind the icon; a click on it shows
# the window. The first close hides it with the balloon, which the next
# show takes down; a later close shows no balloon.
start_tray "$TOPO_DIR" || fail "trayer did not start: $(cat "$TOPO_DIR/trayer.log")"
start_copy tray conf read
wait_log "Engine started." 10 || fail "tray: the engine did not start: $(cat "$logfile" "$base/stdout")"
sleep 1
screenshot desktop_tray_hidden
[[ -z $(shown_windows Tarnwick) ]] || fail "tray: a window is shown: $(shown_windows Tarnwick)"
grep -qF "$no_tray_line" "$logfile" && fail "tray: the tray was not found"
# trayer's 100 px at the top right; the one icon at its right end.
DISPLAY=$display xdotool mousemove 1012 12 click 1 mousemove 1000 620
wait_window Tarnwick 5 || fail "tray: a click on the icon did not show the window"
close_window
wait_text present "$balloon" 10 || fail "tray: the first close showed no balloon: $(shown_texts 2>&1)"
[[ -z $(shown_windows Tarnwick) ]] || fail "tray: the close did not hide the window"
screenshot desktop_tray_balloon
# A second start shows the running copy's window.
ip netns exec "$TOPO_CLIENT" env -i PATH="$PATH" DISPLAY="$display" XDG_RUNTIME_DIR="$base/xdg" \
  XDG_CONFIG_HOME="$base/user" HOME="$base/home" TMPDIR="$base/home" TARNWICK_LOCK_DIR="$base/lock" \
  timeout 20 "$TOPO_TARNWICK" || fail "tray: the second start ended with $?"
wait_window Tarnwick 5 || fail "tray: a second start did not show the window again"
wait_text gone "$balloon" 5 || fail "tray: the balloon stayed over the window shown again"
close_window
for _ in $(seq 50); do [[ -z $(shown_windows Tarnwick) ]] && break; sleep 0.1; done
[[ -z $(shown_windows Tarnwick) ]] || fail "tray: the second close did not hide the window"
# The balloon is put up within the close; the hidden window is there first.
wait_text present "$balloon" 2 && fail "tray: a second close showed the balloon again"
stop_copy tray

# == the first start, with a tray: the wizard, then the main window.
start_copy first first
wait_window "First Start Wizard" 10 || fail "first: no wizard: $(cat "$logfile" "$base/stdout")"
sleep 0.5
screenshot desktop_first_start_wizard
DISPLAY=$display xdotool search --onlyvisible --name "^First Start Wizard\$" windowactivate --sync || true
DISPLAY=$display xdotool key Escape
for _ in $(seq 50); do [[ -z $(shown_windows "First Start Wizard") ]] && break; sleep 0.1; done
[[ -z $(shown_windows "First Start Wizard") ]] || fail "first: Escape did not end the wizard"
wait_window Tarnwick 5 || fail "first: the main window is not shown after the wizard"
sleep 0.5
screenshot desktop_after_first_start_wizard
stop_copy first

# == the display goes away under a running copy, as at an X11 logout: Qt
# exits, and the copy ends as a stop does, with no crash and no dump.
start_copy gone conf
wait_log "Engine started." 10 || fail "gone: the engine did not start: $(cat "$logfile" "$base/stdout")"
stop_xvfb
status=0
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then
  fail "gone: the copy still runs 10 s after its display went away"
  kill -KILL $pid
fi
wait $pid 2>/dev/null || status=$?
[[ $status -eq 1 ]] || fail "gone: the copy ended with $status, not 1: $(cat "$base/stdout")"
grep -qF "Tarnwick exit." "$logfile" || fail "gone: no exit line: $(cat "$logfile")"
dumps=$(find "$base" -name Tarnwick.dmp)
[[ -z $dumps ]] || fail "gone: a crash dump was written: $dumps"

[[ $failures -eq 0 ]] || exit 1
echo "every case passed"
