#!/usr/bin/env bash
# `tarnwick /ServiceMode` as a process whose start ends before the driver,
# with the folders systemd would give it in a folder of the test's own and
# a notify socket that records what systemd would be told:
# - a start that meets another copy's lock exits 3 and writes nothing: the
#   state folder (profile and conf-file) and the log folder are as they
#   were, to the file times;
# - a broken conf-file exits 78, says why on standard error as an error
#   ("<3>", with the file and the line) and in STATUS=, and the update
#   check never runs (LastUpdateCheck is not written);
# - the start line goes to the journal as information, naming the user.
# No driver and no network is needed.
#
#   service_start_process_test.sh BUILD_DIR
set -euo pipefail
tarnwick=$(cd "$1" && pwd)/Quorvane/ui/tarnwick
[[ -x $tarnwick ]] || { echo "build tarnwick first"; exit 1; }
command -v python3 >/dev/null || { echo "FAIL: python3 is missing: run scripts/bootstrap"; exit 1; }

dir=$(mktemp -d /tmp/tarnwick-service-XXXXXX)
listener=
cleanup() {
  [[ -z $listener ]] || kill -KILL "$listener" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$dir"/{state,run,logs,lock}
chmod 0700 "$dir/state" "$dir/run" "$dir/lock"
printf '[Settings]\nLogLevelFile=3\n' > "$dir/state/Tarnwick.ini"

# Records each datagram sent to the notify socket, one per line.
python3 - "$dir/notify" "$dir/notified" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(60)
with open(sys.argv[2], "a") as out:
    while True:
        try:
            data = s.recv(4096)
        except socket.timeout:
            break
        out.write(data.decode().replace("\n", "|") + "\n")
        out.flush()
EOF
listener=$!
disown
for _ in $(seq 50); do [[ -S $dir/notify ]] && break; sleep 0.1; done
[[ -S $dir/notify ]] || { echo "FAIL: the notify socket did not come up"; exit 1; }

# Runs the service with the test's folders; its status in $status.
run_service() {
  status=0
  env STATE_DIRECTORY="$dir/state" RUNTIME_DIRECTORY="$dir/run" LOGS_DIRECTORY="$dir/logs" \
    TARNWICK_LOCK_DIR="$dir/lock" TARNWICK_CONTROL_SOCKET="$dir/no-driver" NOTIFY_SOCKET="$dir/notify" \
    TMPDIR="$dir/state" QT_QPA_PLATFORM=offscreen timeout 30 "$tarnwick" /ServiceMode \
    >"$dir/stdout" 2>"$dir/stderr" || status=$?
}
# Content, owner, mode and time of every file below the folders.
listing() { find "$dir/state" "$dir/logs" -printf '%p %u %m %T@ %s\n' | sort; find "$dir/state" -type f -exec md5sum {} + | sort; }
# Waits (bounded) for a line in what the notify socket got.
notified() {
  for _ in $(seq 50); do grep -qF -- "$1" "$dir/notified" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

echo "== a start that meets another copy's lock"
# The other copy's lock, held by this shell until it closes the descriptor.
exec 9>"$dir/lock/tarnwick-running.lock"
flock -n 9 || { echo "FAIL: the lock could not be taken"; exit 1; }
cp /dev/null "$dir/state/Configuration.xml"
touch -d '2020-01-01 00:00:00' "$dir/state"/* "$dir/logs"
before=$(listing)
run_service
[[ $status == 3 ]] || fail "a start beside another copy exited $status, not 3: $(cat "$dir/stderr")"
after=$(listing)
[[ $before == "$after" ]] || fail "a refused start changed files: $(diff <(echo "$before") <(echo "$after") || true)"
grep -q '^<3>Service message: Another instance of Tarnwick is already running.$' "$dir/stderr" \
  || fail "the refusal is not an error line of the journal: $(cat "$dir/stderr")"
grep -q '^<6>Starting in service mode outside a service manager, user [^ ]* (uid [0-9]*)\.$' "$dir/stderr" \
  || fail "the start line does not name the user: $(cat "$dir/stderr")"
exec 9>&-

echo "== a broken conf-file"
printf '<?xml version="1.0"?>\n<TarnwickProfile file_format="1"\n' > "$dir/state/Configuration.xml"
run_service
[[ $status == 78 ]] || fail "a broken conf-file exited $status, not 78: $(cat "$dir/stderr")"
reason="Could not load configuration. Tag not closed. (file $dir/state/Configuration.xml, line 2)"
grep -qxF "<3>$reason" "$dir/stderr" || fail "the reason is not an error line of the journal: $(cat "$dir/stderr")"
notified "STATUS=$reason" || fail "the reason is not the status text: $(cat "$dir/notified" 2>/dev/null)"
grep -q "LastUpdateCheck" "$dir/state/Tarnwick.ini" && fail "the update check ran before the configuration loaded"
grep -rq "Update Checker" "$dir/stderr" "$dir/logs" && fail "the update check logged before the configuration loaded"
grep -q "READY=1" "$dir/notified" && fail "a failed start said it was ready"

if ((failures > 0)); then
  echo "$failures failures"
  exit 1
fi
echo "every case passed"
