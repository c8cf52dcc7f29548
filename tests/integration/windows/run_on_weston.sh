#!/usr/bin/env bash
# Runs a test on a headless Weston compositor (a Wayland session) with a stand-in desktop portal
# for global shortcuts on the session bus. Meant to run inside run_in_session.sh, which gives the
# private bus and home.
#   run_on_weston.sh accept|decline <test command...>
set -euo pipefail
answer=$1
shift
here=$(dirname "$0")
runtime=$(mktemp -d "${TMPDIR:-/tmp}/vonu-wayland.XXXXXX")
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$runtime"
}
trap cleanup EXIT

# Waits for a condition (a command) for up to 60 s; says what it waited for when it gives up.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "run_on_weston: gave up waiting for $what" >&2
  [ -f "$runtime/weston.log" ] && cat "$runtime/weston.log" >&2
  exit 1
}

weston --backend=headless-backend.so --socket=wl-vonu-test --idle-time=0 >"$runtime/weston.log" 2>&1 &
compositor=$!
pids+=($compositor)
weston_ready() {
  kill -0 "$compositor" || { echo "run_on_weston: Weston has ended" >&2; cat "$runtime/weston.log" >&2; exit 1; }
  test -S "$runtime/wl-vonu-test"
}
wait_for "the Weston socket" weston_ready

# Debian's own Python, which has the GObject bindings (python3-gi).
/usr/bin/python3 "$here/portal_standin.py" "$answer" &
portal=$!
pids+=($portal)
portal_owned() {
  kill -0 "$portal" || { echo "run_on_weston: the stand-in portal has ended" >&2; exit 1; }
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop 2>/dev/null | grep -q true
}
wait_for "the stand-in portal on the bus" portal_owned

status=0
env -u DISPLAY WAYLAND_DISPLAY=wl-vonu-test GDK_BACKEND=wayland "$@" || status=$?
exit "$status"
