#!/usr/bin/env bash
# The soak run: the product's app under a steady mixed load from its page for SECONDS (default 600)
# on a private X server and session bus; samples its memory, descriptors and threads once a second
# and writes bench/SOAK.md with a plot (bench/soak.svg). Fails when, after a warm-up minute, memory
# grows by more than 5 MiB or descriptors or threads grow at all.
set -euo pipefail
seconds=${1:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
missing=()
for pair in xvfb-run:xvfb dbus-run-session:dbus openssl:openssl python3:python3; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if ((${#missing[@]})); then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target vonu-desktop vonu_bench_soak
mkdir -p bench/out
export NO_AT_BRIDGE=1
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  python3 bench/soak.py "$root/build-bench" "$seconds" 2> >(grep -v -e "Failed to set fd limit" >&2)
