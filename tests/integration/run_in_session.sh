#!/usr/bin/env bash
# Runs a real-window test on its own X server (Xvfb) with its own private session bus.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "run_in_session: xvfb-run and dbus-run-session are required (scripts/setup.sh installs them)" >&2
  exit 1
fi
# The accessibility bus is of no use to these tests and only slows each start.
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
