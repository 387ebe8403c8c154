#!/usr/bin/env bash
# Runs the whole image-quality grid (tests/scan/quality_grid_test.cpp): flatbed and adapter,
# grey8, colour24 and colour48, every resolution, seeds 1 to 3, page levels from black to
# white, on the physical model. The ordinary test run takes one seed per case; this takes
# them all. Builds what it needs in the Release tree (build-release, configured as
# tools/run_benchmarks.sh configures it) and prints one table:
#   source, mode, dpi, seed, level -> mean error, worst column, p99, pass/fail
# (8-bit modes in levels; 48-bit colour as a share of full scale, levels in brackets).
# Exits non-zero when any case fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
dir="$top/build-release"

cmake -S "$top" -G Ninja -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$jobs" --target quality_grid_test

log="$dir/quality_grid.txt"
status=0
RMSPI_QUALITY_GRID=1 "$dir/tests/quality_grid_test" --gtest_brief=1 >"$log" 2>&1 || status=$?

printf '%-7s %-8s %4s %4s %5s | %-24s | %-30s | %-22s | %s\n' \
    source mode dpi seed level "mean error" "worst column (colour, pixel)" p99 result
grep '^\[  GRID  \]' "$log" |
    sed -E 's/^\[  GRID  \] //; s/ dpi seed / /; s/ level / /' |
    awk -F' [|] ' '{
        split($1, key, " +")
        sub(/^mean /, "", $2); sub(/^worst column /, "", $3); sub(/^p99 /, "", $4)
        printf "%-7s %-8s %4s %4s %5s | %-24s | %-30s | %-22s | %s\n",
               key[1], key[2], key[3], key[4], key[5], $2, $3, $4, $5
    }'
cases=$(grep -c '^\[  GRID  \]' "$log" || true)
failed=$(grep '^\[  GRID  \]' "$log" | grep -c 'FAIL' || true)
echo "$cases band figures, $failed failing; the test's own output: $log"
if [ "$status" -ne 0 ]; then
    # Failures the table cannot show (a scan that did not run, a crash) are in the log.
    grep -E '^\[  FAILED  \]|Failure' "$log" | head -40 || true
fi
exit "$status"
