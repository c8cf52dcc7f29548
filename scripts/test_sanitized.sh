#!/usr/bin/env bash
# Builds the AddressSanitizer + UndefinedBehaviorSanitizer configuration (build-asan/) and runs the
# unit tests and the quick real-window tests under it. Any sanitizer report fails the test it
# happens in; leaks inside system libraries are listed in tests/sanitizers/lsan.supp.
# Only the programs these tests run are built (target vonu_sanitized_tests).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset asan >/dev/null
cmake --build --preset asan --target vonu_sanitized_tests -j"${VONU_JOBS:-2}"

# Real-window tests that start, serve and call quickly: the page, the bridge, the windows, menus
# and the core command groups, the store and the oversized-call refusal. Their programs are listed
# in tests/CMakeLists.txt (vonu_sanitized_tests).
quick_windows='^(PageInWebView|WindowsIntegration|CoreGroupsIntegration|CoreMenusIntegration)\.|^Startup(Window|Process)$|^PluginsIntegration\.(StoreCommands|OsCommands)|^FaultBridge\.Oversized'

# The page's own suite (PageVitest) runs no compiled code; the first build's run of it stands.
ctest --preset asan -L unit -E '^PageVitest$' -j2 --timeout 300
ctest --preset asan -R "$quick_windows" -j2 --timeout 300
