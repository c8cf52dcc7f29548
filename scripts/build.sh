#!/usr/bin/env bash
# Sets the machine up if needed and builds everything into build/ (the app: build/vonu-desktop).
# usage: scripts/build.sh [dev|ci]      VONU_JOBS sets the parallelism (default: ninja's)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" ${VONU_JOBS:+-j"$VONU_JOBS"}
