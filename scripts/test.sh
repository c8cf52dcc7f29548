#!/usr/bin/env bash
# Builds everything (warnings are errors) and runs every test: unit and real-window tests through
# CTest (each real-window test starts its own Xvfb and private session bus), then the page's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh ci
ctest --preset ci -j2 --timeout 300
(cd frontend && npm test)
