# Sourced by the process tests: a display of their own without a window
# manager, where xdotool can answer a copy's boxes.
#
#   start_xvfb DIR   Xvfb on a free display, its pid in $xvfb, ":N" in
#                    $display, the pointer in a corner, away from any box;
#                    false when Xvfb or xdotool is missing.
#   stop_xvfb
start_xvfb() {
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null || return 1
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x640x24 3>"$1/display" >"$1/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $1/display ]] && break; sleep 0.1; done
  display=:$(cat "$1/display")
  DISPLAY=$display xdotool mousemove 1000 620
}
stop_xvfb() {
  [[ -n ${xvfb:-} ]] || return 0
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=
}
