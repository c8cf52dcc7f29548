#!/usr/bin/env bash
# Runs a real-window test on its own X server (Xvfb) with its own private session bus and its own
# empty home, so that nothing a test stores (window state, stores, autostart entries) touches the
# user's files or another test's.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "run_in_session: xvfb-run and dbus-run-session are required (scripts/setup.sh installs them)" >&2
  exit 1
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/vonu-test-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR
# The accessibility bus is of no use to these tests and only slows each start.
export NO_AT_BRIDGE=1
status=0
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@" || status=$?
exit "$status"
