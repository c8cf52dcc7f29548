#!/usr/bin/env bash
# Builds everything (warnings are errors) and runs every test through CTest: unit tests, the
# page's Vitest suite (PageVitest) and the real-window tests (each starts its own Xvfb, private
# session bus and empty home).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh ci
ctest --preset ci -j2 --timeout 300
