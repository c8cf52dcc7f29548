#!/usr/bin/env bash
# Builds everything (warnings are errors) and runs every test through CTest: unit tests, the
# page's Vitest suite (PageVitest) and the real-window tests (each starts its own Xvfb, private
# session bus and empty home). Then the unit and quick real-window tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and every fuzz target briefly on its seeds.
# Each step's time is printed as it ends and again in a summary. VONU_JOBS sets the build's
# parallelism (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${VONU_JOBS:-$(nproc)}"
export VONU_JOBS="$jobs"
failed=()
timings=()
step() {
    local name=$1 started=$SECONDS
    shift
    echo "== $name"
    if ! "$@"; then
        failed+=("$name")
    fi
    timings+=("$(printf '%6d s  %s' $((SECONDS - started)) "$name")")
    echo "== $name took $((SECONDS - started)) s"
}
summary() {
    echo "== step times"
    if ((${#timings[@]})); then
        printf '%s\n' "${timings[@]}"
    fi
    printf '%6d s  total\n' "$SECONDS"
}
trap summary EXIT

step "build" scripts/build.sh ci
if ((${#failed[@]})); then
    echo "FAILED: build" >&2
    exit 1
fi
step "all tests" ctest --preset ci -j2 --timeout 300
step "sanitized tests" scripts/test_sanitized.sh
step "fuzz smoke run" env FUZZ_JOBS="$jobs" scripts/fuzz.sh --smoke

if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "all tests passed"
