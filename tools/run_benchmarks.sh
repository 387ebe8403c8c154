#!/usr/bin/env bash
# Builds every target in Release (the tests too, so that optimised builds stay warning-free)
# into build-release, which the Windows checks share for their native scans, and runs each
# benchmark once, briefly, so that none of them rots. Prints their reports.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
dir="$top/build-release"

cmake -S "$top" -G Ninja -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$jobs"

failed=0
for bench in "$dir"/bench/*_bench; do
    echo "== $(basename "$bench")"
    # A benchmark that cannot run reports an error and still exits 0: look for it.
    if ! "$bench" --benchmark_min_time=0.2 2>&1 | tee "$dir/$(basename "$bench").txt" ||
       grep -q "ERROR OCCURRED" "$dir/$(basename "$bench").txt"; then
        echo "benchmark $(basename "$bench") failed" >&2
        failed=1
    fi
done
exit $failed
