#!/usr/bin/env bash
# The one benchmark command: builds the "bench" preset, then measures the product side by side with
# the baseline on a private X server and session bus, and writes bench/RESULTS.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# What this command needs and the test command does not is installed here when it is missing.
missing=()
for pair in cmake:cmake xvfb-run:xvfb dbus-run-session:dbus hyperfine:hyperfine brotli:brotli python3:python3; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if ((${#missing[@]})); then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The Chromium-based peer is built on Debian's Qt 6 WebEngine; it is needed by this command only.
if ! dpkg -s qt6-webengine-dev >/dev/null 2>&1; then
  apt-get install -y --no-install-recommends qt6-webengine-dev qt6-base-dev
fi
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target vonu-desktop vonu_bench_baseline vonu_bench_app_probe \
  vonu_bench_micro vonu_bench_scheme_trace vonu_bench_peer
mkdir -p bench/out
# The accessibility bus is of no use here and only slows each start.
export NO_AT_BRIDGE=1
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  python3 bench/run.py "$root/build-bench" 2> >(grep -v -e "Failed to set fd limit" >&2)
