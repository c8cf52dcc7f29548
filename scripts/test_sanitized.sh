#!/usr/bin/env bash
# Builds the AddressSanitizer + UndefinedBehaviorSanitizer configuration (build-asan/) and runs the
# unit tests and the quick real-window tests under it. Any sanitizer report fails the test it
# happens in; leaks inside system libraries are listed in tests/sanitizers/lsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset asan >/dev/null
cmake --build --preset asan -j"${VONU_JOBS:-2}"

# Real-window tests that start, serve and call quickly: the page, the bridge, the windows, menus
# and the core command groups, the store and the oversized-call refusal.
quick_windows='^(PageInWebView|WindowsIntegration|CoreGroupsIntegration|CoreMenusIntegration)\.|^Startup(Window|Process)$|^PluginsIntegration\.(StoreCommands|OsCommands)|^FaultBridge\.Oversized'

ctest --preset asan -L unit -j2 --timeout 300
ctest --preset asan -R "$quick_windows" -j2 --timeout 300
