#!/usr/bin/env bash
# The desktop program tried as a new user would, in network namespaces of
# its own (root): `tarnwick` on an Xvfb display with openbox and a tray
# (trayer), palvexdrv diverting the client namespace's queries to it, driven
# through xdotool by keys and clicks, every wait bounded and on a window's
# name or the program's state, never a fixed sleep.
#
#  1. first start from a fresh profile: the wizard's empty configuration,
#     then the main window;
#  2. DNS Servers: a server typed by hand, one by its stamp, one added and
#     deleted, a list imported from a web server in the server namespace,
#     Enter after opening the pool pane, a pool made by dragging two servers
#     onto it, its type and options;
#  3. Rules: rules added by typing their host names, one edited in the Rule
#     dialog, one moved Up, one's action changed in place in the list, OK;
#  4. dig in the client namespace sees each rule's effect, and the saved
#     conf-file holds exactly what was done (tests/e2e/desktop_walk_conf.py);
#  5. File > Exit and a new start: the same conf-file loads, unchanged;
#     then rules on hosts files, and a backup: Export, New, Import gives back
#     the same conf-file and hosts files;
#  6. without a tray: a blocked name is blocked within seconds of the start,
#     and no box waits (the walk answers none).
# A step that leaves the program unusable (a hang) ends the GUI steps there;
# the start without a tray still runs. Screenshots of every step go to
# BUILD_DIR/artifacts/screenshots/desktop_walk/.
#
#   desktop_walk_netns_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to make network namespaces"; exit 77; }
for tool in Xvfb openbox trayer xdotool xwdtopnm pnmtopng cmp xwininfo xprop dig python3; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is needed: run scripts/bootstrap"; exit 1; }
done
source "$source_dir/scripts/lib/diversion_topology.sh"
TOPO_PROGRAM=desktop
conf_check=$source_dir/tests/e2e/desktop_walk_conf.py
screens=$build/artifacts/screenshots/desktop_walk
mkdir -p "$screens"
rm -f "$screens"/*.png

failures=0
broken=
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The program can no longer be driven: the remaining GUI steps are skipped.
fatal() { fail "$*"; broken=1; screenshot failed; }
# Runs a step unless an earlier one broke the program; says how long it took.
step() {  # title function
  if [[ -n $broken ]]; then
    echo "-- skipped: $1"
    return 0
  fi
  local started=$SECONDS
  echo "-- $1"
  "$2" || true
  echo "   $((SECONDS - started)) s"
}

# == the display

# Xvfb, openbox and trayer, each waited for (the tray's panel by its class).
start_display() {
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 -fbdir "$TOPO_DIR" 3>"$TOPO_DIR/display" >"$TOPO_DIR/xvfb.log" 2>&1 &
  TOPO_PIDS+=($!)
  for _ in $(seq 100); do [[ -s $TOPO_DIR/display ]] && break; sleep 0.1; done
  [[ -s $TOPO_DIR/display ]] || topo_fail "Xvfb did not start: $(cat "$TOPO_DIR/xvfb.log")"
  TOPO_DISPLAY=:$(cat "$TOPO_DIR/display")
  export DISPLAY=$TOPO_DISPLAY
  mkdir -p "$TOPO_DIR/xhome"
  HOME=$TOPO_DIR/xhome openbox --sm-disable >"$TOPO_DIR/openbox.log" 2>&1 &
  TOPO_PIDS+=($!)
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || topo_fail "openbox did not start: $(cat "$TOPO_DIR/openbox.log")"
  trayer --edge top --align right --widthtype request --height 24 >"$TOPO_DIR/trayer.log" 2>&1 &
  trayer_pid=$!
  TOPO_PIDS+=($trayer_pid)
  # Sized to its icons, the panel may stay unmapped until the first one docks.
  timeout 10 xdotool search --sync --class trayer >/dev/null \
    || topo_fail "trayer did not start: $(cat "$TOPO_DIR/trayer.log")"
  xdotool mousemove 1270 790
}

# Visible windows of the program with this title.
windows_named() { xdotool search --onlyvisible --classname tarnwick 2>/dev/null | while read -r w; do
  [[ $(xdotool getwindowname "$w" 2>/dev/null) == "$1" ]] && echo "$w"; done; true; }
# Waits (10 s, or WAIT) for a visible window of the program with this title
# that is none of the ids given; prints its id, or nothing.
wait_window() {  # title [ids it must not be...]
  local title=$1 w
  shift
  for _ in $(seq $((${WAIT:-10} * 10))); do
    for w in $(windows_named "$title"); do
      [[ " $* " == *" $w "* ]] || { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
# Waits (10 s) until the window is gone; false (and the program's state said)
# when it stays, the program no longer answering.
wait_gone() {  # id, what
  for _ in $(seq 100); do viewable "$1" || return 0; sleep 0.1; done
  fail "$2 is still open 10 s later: $(busy)"
  return 1
}
# The program's CPU share and memory over two seconds: a hung UI thread
# spins at 100 %.
busy() {
  local pid=${TOPO_DESKTOP_PID:-} t1 t2 m1 m2
  kill -0 "$pid" 2>/dev/null || { echo "the program is gone"; return; }
  t1=$(awk '{ print $14 + $15 }' /proc/$pid/stat); m1=$(awk '/VmRSS/ { print $2 }' /proc/$pid/status)
  sleep 2
  t2=$(awk '{ print $14 + $15 }' /proc/$pid/stat); m2=$(awk '/VmRSS/ { print $2 }' /proc/$pid/status)
  echo "the program used $(((t2 - t1) * 100 / (2 * $(getconf CLK_TCK))))% CPU over 2 s, memory ${m1} -> ${m2} kB"
}
window_type() { xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null | sed 's/.*= //'; }
# Visible windows of the program that are dialogs or boxes (not popups, not
# the main window, not the tray icon): "id title" lines.
dialogs() {
  local w
  for w in $(xdotool search --onlyvisible --classname tarnwick 2>/dev/null); do
    [[ $(window_type "$w") == *DIALOG* ]] && echo "$w $(xdotool getwindowname "$w")"
  done
  true
}
main_window() {
  local w
  for w in $(windows_named Tarnwick); do [[ $(window_type "$w") != *DIALOG* ]] && { echo "$w"; return 0; }; done
  return 1
}

# Clicks at x, y of a window's client area; a negative value counts from its
# right or bottom edge (buttons keep their distance from those edges).
click() {  # id x y
  local w=$1 x=$2 y=$3 WIDTH HEIGHT X Y SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$w")"
  ((x < 0)) && x=$((WIDTH + x))
  ((y < 0)) && y=$((HEIGHT + y))
  xdotool mousemove --window "$w" "$x" "$y" click 1
}
keys() { xdotool key --delay 30 "$@"; }
type_text() { xdotool type --delay 20 "$1"; }
focus_main() {
  local w
  w=$(main_window) || return 1
  xdotool windowactivate --sync "$w" >/dev/null 2>&1 || true
}

# The screen as a person sees it: the framebuffer Xvfb keeps in a file,
# once two reads 0.1 s apart agree (2 s at most), so that the window just
# opened or typed into has painted. xwd is no witness here: it assembles its
# picture window by window (the program's windows have a colormap of their
# own) and shows some of the program's dialogs black that the screen shows
# drawn.
screenshot() {  # name
  local n=$((++shot_count)) tmp=$TOPO_DIR/shot
  rm -f "$tmp.previous"
  for _ in $(seq 20); do
    xwdtopnm < "$TOPO_DIR/Xvfb_screen0" > "$tmp.pnm" 2>/dev/null || break
    [[ -f $tmp.previous ]] && cmp -s "$tmp.pnm" "$tmp.previous" && break
    cp "$tmp.pnm" "$tmp.previous"
    sleep 0.1
  done
  pnmtopng "$tmp.pnm" > "$screens/$(printf '%02d' $n)-$1.png" 2>/dev/null || echo "no screenshot $1"
}
shot_count=0

# == the program's state

# The log of the current run: what was written since it started.
run_log() { tail -c +$((log_start + 1)) "$TOPO_LOG" 2>/dev/null || true; }
wait_log() {  # text, seconds
  for _ in $(seq $(($2 * 10))); do run_log | grep -qF -- "$1" && return 0; sleep 0.1; done
  return 1
}
start_program() {
  log_start=$(stat -c %s "$TOPO_LOG" 2>/dev/null || echo 0)
  topo_start_desktop
}
# File > Exit from the main window; waits (10 s) for the program to end.
exit_program() {  # what
  focus_main || { fail "$1: no main window to exit from"; return 1; }
  keys alt+f
  keys x
  for _ in $(seq 100); do kill -0 "$TOPO_DESKTOP_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$TOPO_DESKTOP_PID" 2>/dev/null; then
    fail "$1: the program still runs 10 s after File > Exit: $(busy)"
    return 1
  fi
  local status=0
  wait "$TOPO_DESKTOP_PID" || status=$?
  [[ $status -eq 0 ]] || fail "$1: File > Exit ended the program with status $status"
}
stop_program() {
  kill -TERM "$TOPO_DESKTOP_PID" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$TOPO_DESKTOP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$TOPO_DESKTOP_PID" 2>/dev/null || true
  wait "$TOPO_DESKTOP_PID" 2>/dev/null || true
}

# The conf-file against what the walk did so far ($expected_spec).
check_conf() {  # what
  local diff
  if ! diff=$(python3 "$conf_check" "$TOPO_DESKTOP_CONF" "$baseline" "$expected_spec"); then
    fail "$1: the saved conf-file differs from what was done:"$'\n'"$diff"
    return 1
  fi
}

# dig from the client namespace to the server namespace's address, which
# only the diverted road answers; checks the answer's address and that the
# program's log names the rule.
expect_dig() {  # name, address, rule
  local name=$1 want=$2 rule=$3 out status=0 got
  out=$(topo_client dig @$TOPO_SERVER_ADDRESS4 +tries=1 +timeout=3 +noall +answer +comments "$name" A) || status=$?
  got=$(awk '!/^;/ && NF >= 5 { print $5 }' <<< "$out" | head -n 1)
  if [[ $status -ne 0 || $got != "$want" ]]; then
    fail "$name: answer '${got}' (dig status $status), expected $want (rule $rule): $out"
  fi
  for _ in $(seq 30); do run_log | grep -F -- "$name - " | grep -qF "rule=$rule" && return 0; sleep 0.1; done
  fail "$name: the log does not name the rule $rule: $(run_log | grep -F -- "$name - " | tail -n 3)"
}

# == the walk

web=
first_start() {
  local wizard box main
  wizard=$(WAIT=30 wait_window "First Start Wizard") || {
    fatal "no first-start wizard within 30 s of a first start: $(dialogs) $(run_log | tail -n 5)"; return 1; }
  screenshot wizard
  # The first choice, "Start with an empty configuration", then Next.
  keys space Return
  box=$(wait_window "First Start Wizard" "$wizard") || { fatal "the wizard's Next brought no box"; return 1; }
  screenshot wizard-done
  keys Return
  wait_gone "$box" "the wizard's closing box" || { fatal "the wizard's box does not close"; return 1; }
  wait_gone "$wizard" "the wizard" || { fatal "the wizard does not close"; return 1; }
  wait_log "Engine started." 10 || fail "the engine did not start: $(run_log | tail -n 5)"
  [[ -f $TOPO_DESKTOP_CONF ]] || { fatal "the wizard wrote no conf-file"; return 1; }
  cp "$TOPO_DESKTOP_CONF" "$baseline"
  [[ $(grep -c "<Rule " "$baseline") -eq 1 && $(grep -c "<DnsServer " "$baseline") -eq 0 ]] \
    || fail "the wizard's empty configuration is not empty: $(cat "$baseline")"
  # Without systemd-resolved (as here) there is no cache to flush.
  local flush
  flush=$(run_log | grep -F "Could not clear DNS cache" || true)
  [[ -z $flush ]] || fail "a start without systemd-resolved tried to flush its cache: $flush"
  main=$(WAIT=5 main_window_shown) || {
    fail "after the first-start wizard the main window stays hidden"
    screenshot hidden-after-wizard
    # As a person would find it: a click on the tray icon.
    click "$(xdotool search --onlyvisible --class trayer | head -n 1)" 12 12
    main=$(WAIT=5 main_window_shown) || { fatal "the tray icon does not bring the main window back"; return 1; }
  }
  screenshot main-window
}
main_window_shown() {
  for _ in $(seq $((${WAIT:-10} * 10))); do main_window && return 0; sleep 0.1; done
  return 1
}

# Add... of DNS Servers; the DNS Server dialog's id in $server.
server_dialog() {  # list dialog id
  click "$1" -52 22  # Add...
  server=$(wait_window "DNS Server") || { fatal "Add... opened no DNS Server dialog"; return 1; }
}
add_typed_server() {  # list, name, address
  server_dialog "$1" || return 1
  keys ctrl+a
  type_text "$2"
  # Protocol "Plain", then the address; Enter is OK.
  keys Tab
  type_text p
  keys Tab
  type_text "$3"
  screenshot "server-$2"
  keys Return
  wait_gone "$server" "the DNS Server dialog of $2" || { fatal "the DNS Server dialog hangs"; return 1; }
}
add_stamp_server() {  # list, name, stamp
  local stamp
  server_dialog "$1" || return 1
  keys ctrl+a
  type_text "$2"
  # sdns:// sits left of Check, OK and Cancel at the dialog's foot.
  keys shift+Tab shift+Tab shift+Tab shift+Tab space
  stamp=$(wait_window "DNS Stamp") || { fatal "sdns:// opened no DNS Stamp dialog"; return 1; }
  type_text "$3"
  screenshot "stamp-$2"
  keys Return
  wait_gone "$stamp" "the DNS Stamp dialog" || { fatal "the DNS Stamp dialog hangs"; return 1; }
  screenshot "server-$2"
  # From sdns:// over Check to OK.
  keys Tab Tab space
  wait_gone "$server" "the DNS Server dialog of $2" || { fatal "the DNS Server dialog hangs"; return 1; }
}
# After DNS Servers closes with OK the program may ask whether to edit the
# rules: No, the walk edits them itself.
answer_rules_question() {  # ids of windows named DNS Servers before
  local box
  box=$(WAIT=3 wait_window "DNS Servers" "$@") || return 0
  screenshot rules-question
  keys n
  wait_gone "$box" "the question after DNS Servers" || fatal "the question after DNS Servers hangs"
}

servers_step() {
  local list w
  focus_main
  keys ctrl+s
  list=$(wait_window "DNS Servers") || { fatal "Ctrl+S opened no DNS Servers dialog"; return 1; }
  screenshot servers-empty
  add_typed_server "$list" Upstream 127.0.0.1:$TOPO_UPSTREAM_PORT || return 1
  add_stamp_server "$list" Stub "$stub_stamp" || return 1
  add_typed_server "$list" Spare 192.0.2.99 || return 1
  # The server just added is the selected row, the list has the focus.
  keys Delete
  screenshot spare-deleted
  import_step "$list" || return 1
  # Server Pools (mid-foot) shows the pool pane; Enter then must not throw
  # the edits away.
  expected_spec=$TOPO_DIR/expected-servers
  printf 'import_urls\t%s\nserver\tStub\t2\t%s\t53\nserver\tUpstream\t2\t127.0.0.1\t%s\nserver\tUpstream v6\t23\t::1\t%s\n' \
    "$web" $TOPO_SERVER_ADDRESS4 $TOPO_UPSTREAM_PORT $TOPO_UPSTREAM_PORT > "$expected_spec"
  click "$list" "$(($(xdotool getwindowgeometry --shell "$list" | sed -n 's/^WIDTH=//p') / 2))" -23
  screenshot pool-pane
  keys Return
  # Enter either ends the dialog with OK or leaves it open (3 s to tell).
  for _ in $(seq 30); do viewable "$list" || break; sleep 0.1; done
  if viewable "$list"; then
    # Enter kept the dialog open: the pool is made in it.
    for w in $(windows_named "DNS Server"); do keys Escape; wait_gone "$w" "a DNS Server dialog Enter opened"; done
  else
    answer_rules_question "$list"
    [[ -n $broken ]] && return 1
    if ! check_conf "Enter after opening the pool pane"; then
      fail "Enter after opening the pool pane closed DNS Servers without its edits; they are made once more, ending with OK"
      focus_main
      keys ctrl+s
      list=$(wait_window "DNS Servers") || { fatal "Ctrl+S opened no DNS Servers dialog"; return 1; }
      add_typed_server "$list" Upstream 127.0.0.1:$TOPO_UPSTREAM_PORT || return 1
      add_stamp_server "$list" Stub "$stub_stamp" || return 1
      import_step "$list" || return 1
    else
      focus_main
      keys ctrl+s
      list=$(wait_window "DNS Servers") || { fatal "Ctrl+S opened no DNS Servers dialog"; return 1; }
    fi
    click "$list" "$(($(xdotool getwindowgeometry --shell "$list" | sed -n 's/^WIDTH=//p') / 2))" -23
  fi
  pool_step "$list" || return 1
  # OK at the foot's left.
  click "$list" 51 -23
  wait_gone "$list" "DNS Servers after OK" || { fatal "DNS Servers does not close on OK"; return 1; }
  answer_rules_question "$list"
  [[ -n $broken ]] && return 1
  printf 'pool\tLoopback\tredundancy\twww.example.test\t30\tUpstream,Upstream v6\n' >> "$expected_spec"
  check_conf "DNS Servers"
}

# Get from the web...: the list of the web server in the server namespace,
# every server marked, imported.
import_step() {  # list dialog id
  local settings import box marked=
  click "$1" -52 56
  settings=$(wait_window "Import Settings") || { fatal "Get from the web... opened no Import Settings"; return 1; }
  check_centred "$settings" "$1" "Import Settings"
  keys ctrl+a
  type_text "$web"
  screenshot import-settings
  click "$settings" -138 -23  # Load
  import=$(wait_window "Import servers from the web") || { fatal "Load opened no import dialog"; return 1; }
  for _ in $(seq 100); do grep -q "GET /resolvers.md" "$TOPO_DIR/http.log" && break; sleep 0.1; done
  grep -q "GET /resolvers.md" "$TOPO_DIR/http.log" || fail "the import never asked the web server"
  # The list's two refused entries: one box when the list is in, and one
  # log line each, the override written as its bytes.
  box=$(wait_window "Server Import" "$import") || fail "the refused entries of the list brought no box"
  if [[ -n $box ]]; then
    screenshot import-refused-entries
    keys Return
    wait_gone "$box" "the import's box of refused entries" || { fatal "the import's box hangs"; return 1; }
  fi
  run_log | grep -qF 'Cannot load sdns for server "No stamp here". No stamp before the next heading.' \
    || fail "the entry without a stamp is not named in the log: $(run_log | grep -F 'Cannot load' | head -n 3)"
  run_log | grep -qF 'Cannot load sdns for server "hostile-rtl-\226\128\174gnp.exe". User friendly name cannot hold control characters.' \
    || fail "the name with a right-to-left override is not refused with its escape: $(run_log | grep -F 'Cannot load' | head -n 3)"
  # Mark All, then Import Marked (the default button); should the rows have
  # come after the mark, the program says none is marked, and it is redone.
  for _ in 1 2 3; do
    click "$import" 40 -50
    screenshot import-marked
    keys Return
    box=$(WAIT=2 wait_window "DNS Server Import") || { marked=1; break; }
    keys Return
    wait_gone "$box" "the import's box" || { fatal "the import's box hangs"; return 1; }
    click "$import" 40 -50
  done
  [[ -n $marked ]] || { fatal "the import never had its servers marked"; return 1; }
  wait_gone "$import" "the import dialog" || { fatal "Import Marked does not close the import"; return 1; }
  screenshot imported
}
check_centred() {  # dialog, parent, what
  local dx dy
  read -r dx dy < <(for w in "$1" "$2"; do xwininfo -id "$w" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x + w / 2, y + h / 2 }'; done | awk 'NR == 1 { x = $1; y = $2 } NR == 2 { print int(x - $1), int(y - $2) }')
  ((dx * dx + dy * dy <= 40 * 40)) || fail "$3 opens ${dx},${dy} px away from the centre of its parent"
}

# The pool pane is shown: Create, name it, drag Upstream and Upstream v6
# (rows 2 and 3, by name) onto it, Type..., Options....
pool_step() {  # list dialog id
  local list=$1 type options
  click "$list" -52 -185  # Create
  type_text Loopback
  keys Return
  # Rows of 30 px from y 43; the pool's item at the tree's top. A click
  # below the rows clears the selection first (a click on a selected row
  # would rename it).
  click "$list" 80 250
  click "$list" 80 73
  xdotool keydown shift
  click "$list" 80 103
  xdotool keyup shift
  xdotool mousemove --window "$list" 80 73 mousedown 1
  for i in $(seq 1 15); do xdotool mousemove --window "$list" $((80 + i * 2)) $((73 + i * 20)); done
  eval "$(xdotool getwindowgeometry --shell "$list")"
  xdotool mousemove --window "$list" 80 $((HEIGHT - 188))
  screenshot pool-drag
  xdotool mouseup 1
  screenshot pool-filled
  click "$list" -52 -157  # Type...
  type=$(wait_window "Pool Type") || { fatal "Type... opened no Pool Type dialog"; return 1; }
  # From the name over Redundancy to Options....
  keys Tab Tab space
  options=$(wait_window "Redundancy Pool Options") || { fatal "Options... opened no Redundancy Pool Options"; return 1; }
  keys ctrl+a
  type_text www.example.test
  keys Tab ctrl+a
  type_text 30
  screenshot pool-options
  keys Return
  wait_gone "$options" "Redundancy Pool Options after Enter" || { fatal "Redundancy Pool Options hangs"; return 1; }
  screenshot pool-type
  click "$type" -138 -23  # OK
  wait_gone "$type" "Pool Type after OK" || { fatal "Pool Type hangs"; return 1; }
  screenshot pool-done
}

# The Rule dialog of Add... or Edit...: the name's field clicked and typed
# over, Tab into Hostnames (when given) and typed; then from the name back
# over Enabled, Cancel, OK and the two DNSSEC boxes to DNS Server, and one
# further to Action, to pick by typing.
rule_dialog() {  # rules id, button x, name, hostnames or "", action or "", target or ""
  local rules=$1 dialog
  click "$rules" "$2" -111
  dialog=$(wait_window Rule) || { fatal "the button opened no Rule dialog"; return 1; }
  click "$dialog" 379 47
  keys ctrl+a
  type_text "$3"
  if [[ -n $4 ]]; then
    keys Tab
    type_text "$4"
    keys shift+Tab
  fi
  if [[ -n $6 ]]; then
    keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
    type_text "$6"
    [[ -n $5 ]] && keys shift+Tab
  elif [[ -n $5 ]]; then
    keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
  fi
  [[ -n $5 ]] && type_text "$5"
  screenshot "rule-$3"
  click "$dialog" -139 -23  # OK
  wait_gone "$dialog" "the Rule dialog of $3 after OK" || { fatal "the Rules dialog hangs after the Rule dialog's OK ($3)"; return 1; }
}
# Rows of 38 px from y 47; a click on the Hostnames cell selects a row.
rule_row() { click "$1" 284 $((47 + 38 * $2)); }

rules_step() {
  local rules
  focus_main
  keys ctrl+r
  rules=$(wait_window Rules) || { fatal "Ctrl+R opened no Rules dialog"; return 1; }
  screenshot rules-empty
  rule_dialog "$rules" 50 Example www.example.test "" Upstream || return 1
  rule_dialog "$rules" 50 Blocked "*.blocked.test" "" "" || return 1
  rule_dialog "$rules" 50 Bypassed "*.bypass.test" "" "" || return 1
  rule_dialog "$rules" 50 Pooled short.example.test "" "Pool" || return 1
  # Edit... of Bypassed: Action "Bypass" in the Rule dialog.
  rule_row "$rules" 2
  rule_dialog "$rules" 222 Bypassed "" Bypass "" || return 1
  screenshot rules-edited
  # Pooled up over Bypassed.
  rule_row "$rules" 3
  click "$rules" -52 21
  screenshot rules-moved
  # Blocked's Action in place: its row, its drop-down, "Block", Enter.
  rule_row "$rules" 1
  click "$rules" 466 85
  type_text Block
  screenshot rules-dropdown
  keys Return
  screenshot rules-in-place
  click "$rules" -138 -23  # OK
  wait_gone "$rules" "the Rules dialog after OK" || { fatal "the Rules dialog hangs after its in-place choice and OK"; return 1; }
  screenshot rules-saved
  printf 'rule\tExample\twww.example.test\tprocess_server\tUpstream\nrule\tBlocked\t*.blocked.test\tblock\t\nrule\tPooled\tshort.example.test\tprocess_pool\tLoopback\nrule\tBypassed\t*.bypass.test\tbypass\t\nrule\tDefault\t*\tbypass\t\n' \
    >> "$expected_spec"
  check_conf "Rules"
}

effects_step() {
  expect_dig www.example.test 192.0.2.10 Example
  expect_dig ads.blocked.test 0.0.0.0 Blocked
  expect_dig short.example.test 192.0.2.11 Pooled
  expect_dig www.bypass.test $TOPO_STUB_ANSWER Bypassed
  expect_dig www.port53.test $TOPO_STUB_ANSWER Default
}

restart_step() {
  local saved main rules
  saved=$TOPO_DIR/saved.xml
  cp "$TOPO_DESKTOP_CONF" "$saved"
  exit_program "File > Exit" || { broken=1; return 1; }
  cmp -s "$saved" "$TOPO_DESKTOP_CONF" || fail "File > Exit changed the conf-file: $(diff "$saved" "$TOPO_DESKTOP_CONF")"
  start_program
  wait_log "Engine started." 20 || { fatal "the new start did not start its engine: $(run_log | tail -n 5) $(dialogs)"; return 1; }
  run_log | grep -F "Could not load configuration" && fail "the new start did not load the conf-file"
  [[ -z $(windows_named "First Start Wizard") ]] || fail "the first-start wizard came again at the new start"
  expect_dig ads.blocked.test 0.0.0.0 Blocked
  expect_dig www.example.test 192.0.2.10 Example
  # With the tray icon the window starts hidden: the icon brings it back.
  main=$(WAIT=2 main_window_shown) || click "$(xdotool search --onlyvisible --class trayer | head -n 1)" 12 12
  main=$(main_window_shown) || { fatal "the tray icon does not show the main window"; return 1; }
  focus_main
  keys ctrl+r
  rules=$(wait_window Rules) || { fatal "Ctrl+R opened no Rules dialog after the new start"; return 1; }
  screenshot rules-after-restart
  keys Escape
  wait_gone "$rules" "the Rules dialog after Escape" || { fatal "the Rules dialog hangs on Escape"; return 1; }
  cmp -s "$saved" "$TOPO_DESKTOP_CONF" || fail "the new start changed the conf-file: $(diff "$saved" "$TOPO_DESKTOP_CONF")"
  exit_program "File > Exit after the new start" || broken=1
}

# Without a tray: no box is answered; the blocked name must be blocked
# within 10 s of the start, and the window shown.
no_tray_step() {
  local started got= main
  kill -TERM "$trayer_pid"
  wait "$trayer_pid" 2>/dev/null || true
  [[ -z $(xdotool search --onlyvisible --class trayer 2>/dev/null) ]] || fail "trayer did not end"
  if ! grep -q 'action="block"' "$TOPO_DESKTOP_CONF" 2>/dev/null; then
    echo "   the walk saved no Blocked rule: the start without a tray uses the topology's conf-file"
    topo_conf 0 86400
    mkdir -p "$(dirname "$TOPO_DESKTOP_CONF")"
    cp "$TOPO_CONF" "$TOPO_DESKTOP_CONF"
  fi
  started=$(date +%s%N)
  start_program
  # While the program does not divert, the stub refuses the name at once.
  for _ in $(seq 100); do
    got=$(topo_client dig @$TOPO_SERVER_ADDRESS4 +tries=1 +timeout=1 +short ads.blocked.test A 2>/dev/null | head -n 1) || true
    [[ $got == 0.0.0.0 ]] && break
    (( ($(date +%s%N) - started) / 1000000 < 10000 )) || break
    sleep 0.1
  done
  if [[ $got == 0.0.0.0 ]]; then
    echo "   blocked $(( ($(date +%s%N) - started) / 1000000 )) ms after the start"
  else
    fail "without a tray, ads.blocked.test was not blocked within 10 s of the start (answer '$got'); windows: $(dialogs)"
  fi
  main=$(WAIT=5 main_window_shown) || fail "without a tray, the main window is not shown"
  screenshot no-tray
  local boxes
  boxes=$(dialogs)
  [[ -z $boxes ]] || fail "without a tray, a box waits to be answered: $boxes"
  if [[ -z $boxes && -n ${main:-} ]]; then
    exit_program "File > Exit without a tray" || true
  else
    stop_program
  fi
}

# == hosts files, fully qualified names and the TTL range (a block of its
# own, after the walk): two rules pick a hosts file of one name from two
# folders through From File..., each blocks its own names, also after a new
# start; a picked file whose rule is cancelled is never copied; Tab leaves
# the Hostnames field; a name typed with its final dot is blocked; an empty
# TTL Max is refused and answers keep their TTL.

# Add... of Rules, a name, Hostnames typed, then Tab to From File..., the
# file dialog, the file typed; then Tab to Action, "Block", and OK or Cancel.
hosts_rule() {  # rules id, name, hostnames, file (relative to the program's folder), OK|Cancel
  local rules=$1 dialog files box
  click "$rules" 50 -111
  dialog=$(wait_window Rule) || { fatal "Add... opened no Rule dialog"; return 1; }
  click "$dialog" 379 47
  keys ctrl+a
  type_text "$2"
  keys Tab
  [[ -z $3 ]] || type_text "$3"
  keys Tab space
  files=$(wait_window Open) || { fatal "Tab and Space after Hostnames opened no file dialog: $(dialogs)"; return 1; }
  type_text "$4"
  screenshot "hosts-file-$2"
  keys Return
  wait_gone "$files" "the file dialog of $2" || { fatal "the file dialog hangs"; return 1; }
  box=$(wait_window Rules "$rules") || { fatal "From File... of $2 named no copy"; return 1; }
  screenshot "hosts-copy-$2"
  keys Return
  wait_gone "$box" "the box that names the copy" || { fatal "the copy's box hangs"; return 1; }
  keys Tab
  type_text Block
  screenshot "hosts-rule-$2"
  if [[ $5 == OK ]]; then click "$dialog" -139 -23; else click "$dialog" -52 -23; fi
  wait_gone "$dialog" "the Rule dialog of $2 after $5" || { fatal "the Rule dialog hangs after $5"; return 1; }
}
show_main() {
  local main
  main=$(WAIT=2 main_window_shown) || click "$(xdotool search --onlyvisible --class trayer | head -n 1)" 12 12
  main=$(main_window_shown) || { fatal "the tray icon does not show the main window"; return 1; }
  focus_main
}
# A rule's hostnames in the saved conf-file, as Python writes a string.
saved_hostnames() {  # rule name
  python3 -c 'import re, sys
m = re.search(r"<Rule name=\"%s\"[^>]*? hostnames=\"([^\"]*)\"" % re.escape(sys.argv[2]), open(sys.argv[1], newline="").read())
print(repr(m.group(1)) if m else "no such rule")' "$TOPO_DESKTOP_CONF" "$1"
}
# The TTL of a name's answer in the client namespace.
answer_ttl() { topo_client dig @$TOPO_SERVER_ADDRESS4 +tries=1 +timeout=3 +noall +answer "$1" A | awk 'NF >= 5 { print $2; exit }'; }

hosts_step() {
  local home=$TOPO_DIR/desktop/home folder rules advanced box before saved ttl
  folder=$(dirname "$TOPO_DESKTOP_CONF")
  mkdir -p "$home/lists-a" "$home/lists-b" "$home/lists-c"
  printf '0.0.0.0 evil.test\n0.0.0.0 www.evil.test\n' > "$home/lists-a/hosts.txt"
  printf 'tracker.test\n' > "$home/lists-b/hosts.txt"
  printf 'never.test\n' > "$home/lists-c/hosts.txt"
  start_program
  wait_log "Engine started." 20 || { fatal "the program did not start its engine: $(run_log | tail -n 5)"; return 1; }
  show_main || return 1
  keys ctrl+r
  rules=$(wait_window Rules) || { fatal "Ctrl+R opened no Rules dialog"; return 1; }
  before=$(ls "$folder")
  hosts_rule "$rules" Never "" lists-c/hosts.txt Cancel || return 1
  [[ $(ls "$folder") == "$before" ]] || fail "a hosts file picked for a cancelled rule was copied: $(ls "$folder")"
  hosts_rule "$rules" Evil A1.Example.TEST. lists-a/hosts.txt OK || return 1
  hosts_rule "$rules" Tracker "" lists-b/hosts.txt OK || return 1
  screenshot hosts-rules
  click "$rules" -138 -23
  wait_gone "$rules" "the Rules dialog after OK" || { fatal "the Rules dialog hangs after OK"; return 1; }
  cmp -s "$folder/hosts.txt" "$home/lists-a/hosts.txt" || fail "hosts.txt beside the conf-file is not Evil's list: $(cat "$folder/hosts.txt")"
  cmp -s "$folder/hosts-2.txt" "$home/lists-b/hosts.txt" || fail "Tracker's list is not in hosts-2.txt: $(ls "$folder")"
  # Exactly what was typed and picked, line breaks included: no TAB.
  [[ $(saved_hostnames Evil) == "'A1.Example.TEST.\r\nfile://hosts.txt\r\n'" ]] \
    || fail "the saved Evil rule holds $(saved_hostnames Evil)"
  [[ $(saved_hostnames Tracker) == "'file://hosts-2.txt\r\n'" ]] || fail "the saved Tracker rule holds $(saved_hostnames Tracker)"
  expect_dig a1.example.test 0.0.0.0 Evil
  expect_dig tracker.test 0.0.0.0 Tracker

  # Advanced: TTL Max emptied, OK refused with its box, Cancel.
  focus_main
  keys alt+c
  keys a
  advanced=$(wait_window "Advanced Settings") || { fatal "Configuration > Advanced... opened nothing"; return 1; }
  saved=$TOPO_DIR/before-advanced.xml
  cp "$TOPO_DESKTOP_CONF" "$saved"
  # From the first check box over the second and Min to Max.
  keys Tab Tab Tab ctrl+a BackSpace Return
  box=$(wait_window "Advanced Settings" "$advanced") || fail "an empty TTL Max was taken without a word"
  screenshot ttl-max-empty
  if [[ -n $box ]]; then
    keys Return
    wait_gone "$box" "the TTL box" || { fatal "the TTL box hangs"; return 1; }
  fi
  viewable "$advanced" && { keys Escape; wait_gone "$advanced" "Advanced Settings after Escape"; }
  cmp -s "$saved" "$TOPO_DESKTOP_CONF" || fail "a refused TTL Max changed the conf-file: $(diff "$saved" "$TOPO_DESKTOP_CONF")"
  ttl=$(answer_ttl www.example.test)
  [[ $ttl == 300 ]] || fail "www.example.test came with TTL '$ttl', not the upstream's 300"

  exit_program "File > Exit after the hosts files" || { broken=1; return 1; }
  start_program
  wait_log "Engine started." 20 || { fatal "the new start did not start its engine: $(run_log | tail -n 5)"; return 1; }
  expect_dig evil.test 0.0.0.0 Evil
  expect_dig www.evil.test 0.0.0.0 Evil
  expect_dig a1.example.test 0.0.0.0 Evil
  expect_dig tracker.test 0.0.0.0 Tracker
  show_main || return 1
  exit_program "File > Exit after the new start with hosts files" || broken=1
}

# == a backup: File > Export writes the hosts files beside the export
# (asking before it replaces a different file of that name there), New
# empties the configuration, the running hosts files change, and File >
# Import from the export's folder gives back the same conf-file and files.
backup_step() {
  local folder home saved main dialog box f
  folder=$(dirname "$TOPO_DESKTOP_CONF")
  home=$TOPO_DIR/desktop/home
  saved=$TOPO_DIR/before-backup
  mkdir -p "$home/backup" "$saved"
  printf 'someone.else.test\n' > "$home/backup/hosts.txt"
  start_program
  wait_log "Engine started." 20 || { fatal "the program did not start its engine: $(run_log | tail -n 5)"; return 1; }
  show_main || return 1
  cp "$TOPO_DESKTOP_CONF" "$folder/hosts.txt" "$folder/hosts-2.txt" "$saved/"
  keys alt+f e
  dialog=$(wait_window "Save As") || { fatal "File > Export opened no file dialog: $(dialogs)"; return 1; }
  type_text "$home/backup/Backup.xml"
  screenshot export-dialog
  keys Return
  box=$(wait_window "Configuration Export") || fail "an export over another hosts.txt asked nothing"
  if [[ -n $box ]]; then
    screenshot export-replace-question
    keys alt+y
    wait_gone "$box" "the export's question" || { fatal "the export's question hangs"; return 1; }
  fi
  wait_gone "$dialog" "the export's file dialog" || { fatal "the export's file dialog hangs"; return 1; }
  wait_log "Configuration exported to file $home/backup/Backup.xml" 5 || fail "no export logged: $(run_log | tail -n 3)"
  cmp -s "$saved/Configuration.xml" "$home/backup/Backup.xml" || fail "the export differs from the conf-file"
  for f in hosts.txt hosts-2.txt; do
    cmp -s "$saved/$f" "$home/backup/$f" || fail "the export's $f is not the configuration's: $(ls "$home/backup")"
  done

  focus_main
  keys alt+f n
  box=$(wait_window "Conf-File") || { fatal "File > New asked nothing"; return 1; }
  keys alt+y
  wait_gone "$box" "New's question" || { fatal "New's question hangs"; return 1; }
  wait_log "A default configuration was created." 5 || fail "New made no default configuration"
  printf 'changed.test\n' > "$folder/hosts.txt"
  rm -f "$folder/hosts-2.txt"

  focus_main
  keys alt+f i
  dialog=$(wait_window "Open") || { fatal "File > Import opened no file dialog: $(dialogs)"; return 1; }
  type_text "$home/backup/Backup.xml"
  keys Return
  wait_gone "$dialog" "the import's file dialog" || { fatal "the import's file dialog hangs"; return 1; }
  wait_log "Configuration loaded from file $home/backup/Backup.xml" 10 \
    || fail "the export did not import back: $(run_log | grep -F -e Error -e Could | tail -n 3) $(dialogs)"
  screenshot imported-backup
  cmp -s "$saved/Configuration.xml" "$TOPO_DESKTOP_CONF" \
    || fail "the imported conf-file differs from the exported one: $(diff "$saved/Configuration.xml" "$TOPO_DESKTOP_CONF")"
  for f in hosts.txt hosts-2.txt; do
    cmp -s "$saved/$f" "$folder/$f" || fail "$f after the import is not the exported one: $(cat "$folder/$f" 2>&1)"
  done
  expect_dig evil.test 0.0.0.0 Evil
  expect_dig tracker.test 0.0.0.0 Tracker
  exit_program "File > Exit after the backup" || broken=1
}

topo_up "$build"
baseline=$TOPO_DIR/baseline.xml
expected_spec=$TOPO_DIR/expected-servers
: > "$expected_spec"
stamp() {  # plain DNS stamp of an address
  python3 -c 'import base64, sys; a = sys.argv[1].encode(); print("sdns://" + base64.urlsafe_b64encode(bytes(9) + bytes([len(a)]) + a).decode().rstrip("="))' "$1"
}
stub_stamp=$(stamp $TOPO_SERVER_ADDRESS4)
# The resolver list on the web: the upstream once more (the same server as
# one typed by hand, so not imported twice) and on IPv6; between them an
# entry without a stamp, a sub-heading over a stamp of no entry, and a name
# that a right-to-left override would show reversed: none of these becomes
# a server, and Upstream v6 keeps its own name and address.
mkdir -p "$TOPO_DIR/web"
printf '# Resolvers\n\n## Upstream again\nThe upstream by its IPv4 address.\n\n%s\n\n## No stamp here\nOnly words.\n\n### A sub-heading, not a server\n\n%s\n\n## hostile-rtl-\xe2\x80\xaegnp.exe\n\n%s\n\n## Upstream v6\nThe upstream on IPv6.\n\n%s\n' \
  "$(stamp 127.0.0.1:$TOPO_UPSTREAM_PORT)" "$(stamp 127.0.0.9:$TOPO_UPSTREAM_PORT)" "$(stamp 127.0.0.8:$TOPO_UPSTREAM_PORT)" \
  "$(stamp "[::1]:$TOPO_UPSTREAM_PORT")" > "$TOPO_DIR/web/resolvers.md"
web=http://$TOPO_SERVER_ADDRESS4/resolvers.md
topo_http_start "$TOPO_DIR/web"
start_display
walk_started=$SECONDS
log_start=0
topo_start

step "first start through the wizard" first_start
step "DNS Servers: servers, import, pool" servers_step
step "Rules: add, edit, move, in place" rules_step
step "dig sees each rule's effect" effects_step
step "File > Exit and a new start" restart_step
step "hosts files, fully qualified names, TTL range" hosts_step
step "Export, New, Import: a whole backup" backup_step
if [[ -n $broken ]]; then
  broken=
  stop_program
fi
step "a start without a tray" no_tray_step
echo "the walk took $((SECONDS - walk_started)) s; screenshots in $screens"

[[ $failures -eq 0 ]] || { echo "$failures failures"; exit 1; }
echo "every step passed"
