#!/usr/bin/env bash
# Runs the tests. Any test failure or sanitizer report fails the run.
#
#   bash tools/run_tests.sh          builds the library and every test under AddressSanitizer +
#                                    UndefinedBehaviorSanitizer (build-asan) and runs them all
#   bash tools/run_tests.sh thread   builds the threaded tests under ThreadSanitizer
#                                    (build-tsan) and runs them (CI runs both)
#   bash tools/run_tests.sh i386     builds the library and the tests for 32-bit Linux (-m32,
#                                    the DLL's code generation) under AddressSanitizer +
#                                    UndefinedBehaviorSanitizer (build-i386) and runs them all
#                                    but those that drive the system's SANE frontend (label
#                                    "frontend"); on a machine whose kernel does not run i386
#                                    programs it builds them and says so
#
# The test programs run on a simulated clock unless they are about real time, so that the
# library's pauses and time limits cost no real time (tests/support/test_support.h); the trees
# are built with RMSPI_TEST_CLOCK, which lets the processes and library copies a test starts
# follow it there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
kind=${1:-address}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() {  # configure DIR SANITIZERS [cmake arguments]
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DRMSPI_SANITIZE="$sanitizers" -DRMSPI_TEST_CLOCK=ON -DRMSPI_BUILD_BENCH=OFF "$@" >/dev/null
}

# Most tests wait on nothing but one another's threads; a few wait in real time (pacing,
# cancels): a job or two more than cores keeps the cores busy while those wait.
run() {  # run DIR [ctest arguments]
  local dir=$1
  shift
  ctest --test-dir "$dir" -j "$((jobs + 1))" --output-on-failure --timeout 300 "$@"
}

case "$kind" in
  address)
    configure "$top/build-asan" "address,undefined"
    cmake --build "$top/build-asan" -j "$jobs"
    run "$top/build-asan"
    ;;
  thread)
    configure "$top/build-tsan" "thread"
    cmake --build "$top/build-tsan" -j "$jobs" --target threaded_tests
    run "$top/build-tsan" -L threaded
    ;;
  i386)
    configure "$top/build-i386" "address,undefined" \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-linux-i386.cmake" -DRMSPI_BUILD_TESTS=ON
    cmake --build "$top/build-i386" -j "$jobs"
    # shellcheck source=tools/i386_support.sh
    source "$top/tools/i386_support.sh"
    if ! runs_i386 "$top/build-i386"; then
        echo "run_tests.sh i386: built; not run: this machine's kernel does not run i386" \
             "programs (its IA-32 emulation is off)" >&2
        exit 0
    fi
    run "$top/build-i386" -LE frontend
    ;;
  *)
    echo "usage: bash tools/run_tests.sh [thread|i386]" >&2
    exit 2
    ;;
esac
