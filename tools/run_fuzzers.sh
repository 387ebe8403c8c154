#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each one for a short fixed
# time from its seed corpus in fuzz/corpus/ (new inputs go to a scratch folder; the tree's
# corpus is only read). Any crash, leak, sanitizer report, timeout or memory blow-up fails the
# run; the input that caused it is left in build-fuzz/artifacts/.
#
#   RMSPI_FUZZ_SECONDS   run time of each target (default 20)
#   RMSPI_FUZZ_TARGETS   targets to run (default: all of fuzz/CMakeLists.txt)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-fuzz"
seconds=${RMSPI_FUZZ_SECONDS:-20}
targets=${RMSPI_FUZZ_TARGETS:-"settings_reader page_file vscan_config host_records device_reply session_log"}
jobs=${RMSPI_JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRMSPI_FUZZ=ON -DRMSPI_BUILD_TESTS=OFF -DRMSPI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"

# Longest input each target is given: long enough for the settings reader's over-long lines
# (kept up to 4096 characters) and for a device's replies over a whole small scan.
max_len() {
    case "$1" in
        settings_reader) echo 8192 ;;
        page_file) echo 4096 ;;
        device_reply) echo 4096 ;;
        session_log) echo 8192 ;;
        *) echo 1024 ;;
    esac
}

# The settings and page targets write each input to a file: on a memory file system when there
# is one, which more than doubles their executions per second.
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"
status=0
for target in $targets; do
    echo "=== $target: ${seconds}s"
    mkdir -p "$scratch/$target"
    if ! TMPDIR="$scratch" "$build/fuzz/${target}_fuzzer" "$scratch/$target" "$top/fuzz/corpus/$target" \
            -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len="$(max_len "$target")" \
            -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" 2>"$scratch/$target.log"; then
        tail -n 60 "$scratch/$target.log"
        echo "=== $target FAILED"
        status=1
    else
        grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' "$scratch/$target.log" || true
    fi
done
exit $status
