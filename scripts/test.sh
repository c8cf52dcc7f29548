#!/usr/bin/env bash
# Builds everything (warnings are errors) and runs every test through CTest: unit tests, the
# page's Vitest suite (PageVitest) and the real-window tests (each starts its own Xvfb, private
# session bus and empty home). Then the unit and quick real-window tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and every fuzz target briefly on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=()
step() {
    local name=$1 started=$SECONDS
    shift
    echo "== $name"
    if ! "$@"; then
        failed+=("$name")
    fi
    echo "== took $((SECONDS - started)) s"
}

scripts/build.sh ci
step "all tests" ctest --preset ci -j2 --timeout 300
step "sanitized tests" scripts/test_sanitized.sh
step "fuzz smoke run" env FUZZ_JOBS=2 scripts/fuzz.sh --smoke

if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "all tests passed"
