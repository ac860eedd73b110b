#!/usr/bin/env bash
# Dialogs open centred over their parent, and the screen shows them as they
# drew themselves, also where a window manager places windows (openbox on a
# display of the test's own), not only offscreen. The screenshots go to
# BUILD_DIR/artifacts/screenshots/.
#
#   dialog_placement_wm_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
probe=$2/tests/ui/dialog_placement_probe
[[ -x $probe ]] || { echo "build dialog_placement_probe first"; exit 1; }
source "$1/tests/app/xvfb.sh"
command -v openbox >/dev/null && command -v xprop >/dev/null || { echo "openbox or xprop is missing"; exit 77; }

dir=$(mktemp -d /tmp/tarnwick-placement-XXXXXX)
wm=
xvfb=
cleanup() {
  if [[ -n $wm ]]; then
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
  fi
  stop_xvfb
  rm -rf "$dir"
}
trap cleanup EXIT
start_xvfb "$dir" || { echo "Xvfb or xdotool is missing"; exit 77; }
DISPLAY=$display openbox --sm-disable >"$dir/openbox.log" 2>&1 &
wm=$!
# The window manager names itself on the root window once it runs.
for _ in $(seq 50); do
  DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || { echo "openbox did not start"; exit 1; }
# A title bar is the same on parent and dialog; 2 pixels cover rounding.
DISPLAY=$display QT_QPA_PLATFORM=xcb "$probe" "$2/artifacts/screenshots" 2
