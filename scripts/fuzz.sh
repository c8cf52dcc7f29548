#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang, ASan + UBSan) and runs each one on a
# working copy of its seed corpus. Any crash, leak, sanitizer report, timeout or memory blow-up
# fails the run; the input that caused it is kept and its path printed.
#
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]   fuzz each target for SECONDS (default 300); new
#                                                inputs collect in build-fuzz/corpus-work/<target>
#        scripts/fuzz.sh --smoke [TARGET...]     replay the seeds, then fuzz each target briefly
#        scripts/fuzz.sh --check-corpus          only check that every target has seeds
# Targets are the fuzz/<name>.cpp files; seeds live in fuzz/corpus/<name>/, dictionaries in
# fuzz/dict/<name>.dict. FUZZ_JOBS sets the build's parallelism (default: all cores);
# FUZZ_SKIP_BUILD=1 runs what is built (for several runs side by side).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=long
seconds=300
case "${1:-}" in
--smoke)
    mode=smoke
    seconds="${FUZZ_SMOKE_SECONDS:-12}"
    shift
    ;;
--check-corpus)
    mode=check
    shift
    ;;
'' | -*) ;;
*)
    if [[ "$1" =~ ^[0-9]+$ ]]; then
        seconds="$1"
        shift
    fi
    ;;
esac

build=build-fuzz
all_targets=()
for source in fuzz/*.cpp; do
    if grep -q LLVMFuzzerTestOneInput "$source"; then
        all_targets+=("$(basename "$source" .cpp)")
    fi
done
targets=("$@")
if [[ ${#targets[@]} == 0 ]]; then
    targets=("${all_targets[@]}")
fi

# Every target needs a committed, non-empty seed corpus, and every corpus a target.
corpus_ok=1
for name in "${all_targets[@]}"; do
    if [[ ! -d fuzz/corpus/$name ]] || [[ -z "$(find "fuzz/corpus/$name" -type f -size +0c -print -quit)" ]]; then
        echo "fuzz: target $name has no seeds in fuzz/corpus/$name" >&2
        corpus_ok=0
    fi
done
for dir in fuzz/corpus/*/; do
    name="$(basename "$dir")"
    if [[ ! -f fuzz/$name.cpp ]]; then
        echo "fuzz: fuzz/corpus/$name belongs to no target" >&2
        corpus_ok=0
    fi
done
if [[ $corpus_ok == 0 ]]; then
    exit 1
fi
echo "fuzz: every target has seeds (${#all_targets[@]} targets)"
if [[ $mode == check ]]; then
    exit 0
fi

# The build runs generators built with the sanitizers; their leaks are not the targets' findings.
if [[ -z "${FUZZ_SKIP_BUILD:-}" ]]; then
    cmake --preset fuzz >/dev/null
    ASAN_OPTIONS=detect_leaks=0 cmake --build --preset fuzz --target vonu_fuzz -j "${FUZZ_JOBS:-$(nproc)}"
fi

# Each app the page-call target builds starts worker threads; fake stacks for them cost more than
# the rare bug class they catch.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
common=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1 -print_final_stats=1)

# The longest input per target: 4 KiB, except for readers whose cost grows with the size and
# nesting of what they read, which get inputs as large as the hostile ones that matter there.
max_len() {
    case "$1" in
    update_manifest) echo 262144 ;;
    *) echo 4096 ;;
    esac
}

failed=()
report() {
    local name="$1" log="$2" artifacts="$3"
    echo "fuzz: $name FAILED; last lines of $log:" >&2
    tail -n 40 "$log" >&2
    local found
    found="$(find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'slow-unit-*' \) 2>/dev/null | sort)"
    if [[ -n "$found" ]]; then
        echo "fuzz: reproducer(s) for $name (run: $build/fuzz/vonu_fuzz_$name <file>):" >&2
        echo "$found" | sed 's/^/  /' >&2
    fi
    failed+=("$name")
}

# libFuzzer's exit code catches what it stops on; the log check catches a report that did not stop it.
clean_log() {
    ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|property failed' "$1"
}

for name in "${targets[@]}"; do
    binary="$build/fuzz/vonu_fuzz_$name"
    if [[ ! -x $binary ]]; then
        echo "fuzz: no target $name (built: ${all_targets[*]})" >&2
        failed+=("$name")
        continue
    fi
    seeds="fuzz/corpus/$name"
    dict=()
    if [[ -f fuzz/dict/$name.dict ]]; then
        dict=(-dict="fuzz/dict/$name.dict")
    fi
    common_here=("${common[@]}" -max_len="$(max_len "$name")")
    artifacts="$build/fuzz-artifacts/$name"
    logs="$build/fuzz-logs"
    rm -rf "$artifacts"
    mkdir -p "$artifacts" "$logs"

    if [[ $mode == smoke ]]; then
        work="$(mktemp -d "$build/corpus-smoke-$name.XXXXXX")"
        log="$logs/$name.smoke.log"
        echo "fuzz: $name: replaying the seeds, then ${seconds}s of fuzzing"
        status=0
        {
            "$binary" "${common_here[@]}" -runs=0 -artifact_prefix="$artifacts/" "$seeds" &&
                "$binary" "${common_here[@]}" "${dict[@]}" -max_total_time="$seconds" -artifact_prefix="$artifacts/" \
                    "$work" "$seeds"
        } >"$log" 2>&1 || status=$?
        rm -rf "$work"
    else
        work="$build/corpus-work/$name"
        mkdir -p "$work"
        log="$logs/$name.log"
        echo "fuzz: $name: ${seconds}s of fuzzing (inputs in $work)"
        status=0
        "$binary" "${common_here[@]}" "${dict[@]}" -max_total_time="$seconds" -artifact_prefix="$artifacts/" \
            "$work" "$seeds" >"$log" 2>&1 || status=$?
    fi
    if [[ $status != 0 ]] || ! clean_log "$log"; then
        report "$name" "$log" "$artifacts"
    else
        grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$log" | tail -n 1 | sed "s/^/fuzz: $name: /"
    fi
done

if [[ ${#failed[@]} != 0 ]]; then
    echo "fuzz: ${#failed[@]} failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
