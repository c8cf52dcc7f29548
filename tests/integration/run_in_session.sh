#!/usr/bin/env bash
# Runs a real-window test on its own X server (Xvfb) with its own private session bus and its own
# empty home, so that nothing a test stores (window state, stores, autostart entries) touches the
# user's files or another test's.
#
# The X server picks a free display itself and names it once it accepts clients (-displayfd), so
# that tests started side by side never race for a display number and never start before their
# server is ready. The server does not reset when its last client leaves (-noreset), so a program
# started after another never meets a server in the middle of a reset.
set -euo pipefail
if ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "run_in_session: Xvfb and dbus-run-session are required (scripts/setup.sh installs them)" >&2
  exit 1
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/vonu-test-home.XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

mkfifo "$home/.display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$home/.display" 2>"$home/.xvfb.log" &
xvfb_pid=$!
display=""
# Generous: only a server that cannot start takes this long.
read -r -t 120 display <"$home/.display" || true
if [[ ! $display =~ ^[0-9]+$ ]]; then
  echo "run_in_session: the X server did not report a display within 120 s:" >&2
  cat "$home/.xvfb.log" >&2
  exit 1
fi

export HOME="$home"
export DISPLAY=":$display"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR WAYLAND_DISPLAY
# The accessibility bus is of no use to these tests and only slows each start.
export NO_AT_BRIDGE=1
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
