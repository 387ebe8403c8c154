#!/usr/bin/env bash
# Builds the library and its tests under AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test, then builds again under ThreadSanitizer and runs the threaded tests. Any test
# failure or sanitizer report fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build DIR SANITIZERS
  cmake -S "$top" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DRMSPI_SANITIZE="$2" -DRMSPI_BUILD_BENCH=OFF >/dev/null
  cmake --build "$1" -j "$jobs"
}

build "$top/build-asan" "address,undefined"
ctest --test-dir "$top/build-asan" -j "$jobs" --output-on-failure --timeout 300

build "$top/build-tsan" "thread"
ctest --test-dir "$top/build-tsan" -L threaded -j "$jobs" --output-on-failure --timeout 300
