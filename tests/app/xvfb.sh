# Sourced by the process tests: a display of their own, where xdotool can
# answer a copy's boxes; a window manager and a system tray on it on request.
#
#   start_xvfb DIR   Xvfb on a free display, its pid in $xvfb, ":N" in
#                    $display, the pointer in a corner, away from any box;
#                    false when Xvfb or xdotool is missing.
#   start_wm DIR     openbox on it (a desktop with no tray, as GNOME is);
#                    false when openbox or xprop is missing.
#   start_tray DIR   trayer on it: a system tray; false when trayer is missing.
#   start_refusing_tray BUILD DIR   a tray that owns the tray selection
#                    and never embeds an icon (tests/support/refusing_tray);
#                    what it was asked is in DIR/refusing_tray.log.
#   start_a11y DIR [RUNNER...]   a D-Bus session bus (run by RUNNER, e.g.
#                    setpriv as another user) whose accessibility bus lets
#                    shown_texts read a copy's windows; a copy started with
#                    "${a11y_env[@]}" in its environment shows itself there.
#                    False when dbus-daemon or python3-dbus is missing.
#   stop_a11y        ends that session bus.
#   shown_texts      the texts of the windows shown on that bus, one a line
#                    (tests/app/shown_texts.py).
#   shown_windows NAME   the visible windows whose whole name is NAME, one
#                    "id widthxheight" line each.
#   stop_xvfb        ends the trays, the window manager, the session bus and Xvfb.
start_xvfb() {
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null || return 1
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x640x24 3>"$1/display" >"$1/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $1/display ]] && break; sleep 0.1; done
  display=:$(cat "$1/display")
  DISPLAY=$display xdotool mousemove 1000 620
}
start_wm() {
  command -v openbox >/dev/null && command -v xprop >/dev/null || return 1
  DISPLAY=$display openbox >"$1/openbox.log" 2>&1 &
  wm=$!
  for _ in $(seq 100); do
    xprop -display "$display" -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    sleep 0.1
  done
  return 1
}
start_tray() {
  command -v trayer >/dev/null || return 1
  DISPLAY=$display trayer --edge top --align right --widthtype pixel --width 100 --height 24 >"$1/trayer.log" 2>&1 &
  tray=$!
  for _ in $(seq 100); do
    DISPLAY=$display xdotool search --onlyvisible --class '^trayer$' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
start_refusing_tray() {
  DISPLAY=$display "$1/tests/support/refusing_tray" >"$2/refusing_tray.log" 2>&1 &
  refusing_tray=$!
  for _ in $(seq 100); do grep -q "^ready" "$2/refusing_tray.log" && return 0; sleep 0.1; done
  return 1
}
start_a11y() {
  local dir=$1
  shift
  a11y_runner=("$@")
  command -v dbus-daemon >/dev/null && /usr/bin/python3 -c "import dbus" 2>/dev/null || return 1
  rm -f "$dir/dbus.address"
  "${a11y_runner[@]}" dbus-daemon --session --nofork --print-address=3 3>"$dir/dbus.address" >"$dir/dbus.log" 2>&1 &
  dbus=$!
  for _ in $(seq 100); do [[ -s $dir/dbus.address ]] && break; sleep 0.1; done
  a11y_env=(DBUS_SESSION_BUS_ADDRESS="$(head -1 "$dir/dbus.address")" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1)
  # The reader runs as the runner's user, who may not see into the source
  # tree (a clone in root's home folder): it reads a copy beside the bus.
  a11y_reader=$dir/shown_texts.py
  cp "$(dirname "${BASH_SOURCE[0]}")/shown_texts.py" "$a11y_reader"
  chmod 0644 "$a11y_reader"
  shown_texts --activate
}
stop_a11y() {
  [[ -z ${dbus:-} ]] || { kill "$dbus" 2>/dev/null || true; wait "$dbus" 2>/dev/null || true; }
  dbus=
}
shown_texts() {
  "${a11y_runner[@]}" env "${a11y_env[0]}" /usr/bin/python3 "$a11y_reader" "$@"
}
shown_windows() {
  local id
  for id in $(DISPLAY=$display xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    echo "$id $(DISPLAY=$display xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: //p')"
  done
}
stop_xvfb() {
  local pid
  for pid in ${tray:-} ${refusing_tray:-} ${dbus:-} ${wm:-} ${xvfb:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  tray= refusing_tray= dbus= wm= xvfb=
}
