#!/usr/bin/env bash
# Runs the whole image-quality grid (tests/scan/quality_grid_test.cpp): flatbed and adapter,
# grey8, colour24 and colour48, every resolution, seeds 1 to 3, page levels from black to
# white, on the physical model. The ordinary test run takes one seed per case; this takes
# them all. Builds what it needs in the Release tree (build-release, configured as
# tools/run_benchmarks.sh configures it) and prints one table:
#   source, mode, dpi, seed, level -> mean error, worst column, p99, pass/fail
# (8-bit modes in levels; 48-bit colour as a share of full scale, levels in brackets).
# Each case runs in a process of its own, as under ctest: the model takes its configuration
# (seed, page) from the environment once per process. Exits non-zero when any case fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
dir="$top/build-release"
test="$dir/tests/quality_grid_test"

cmake -S "$top" -G Ninja -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$jobs" --target quality_grid_test

export RMSPI_QUALITY_GRID=1
out="$dir/quality_grid"
rm -rf "$out"
mkdir -p "$out"
# The cases: "Suite." lines, then one indented name per case (a comment after it).
"$test" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' >"$out/cases"
export test out
xargs -P "$jobs" -I{} sh -c '"$test" --gtest_filter="$1" >"$out/$(echo "$1" | tr / _).log" 2>&1 ||
    echo "$1" >>"$out/failed"' _ {} <"$out/cases"

printf '%-7s %-8s %4s %4s %5s | %-24s | %-36s | %-22s | %s\n' \
    source mode dpi seed level "mean error" "worst column (colour, pixel)" p99 result
# In the grid's order: source, mode, resolution, seed, level.
while read -r name; do cat "$out/$(echo "$name" | tr / _).log"; done <"$out/cases" |
    grep '^\[  GRID  \]' | sed -E 's/^\[  GRID  \] //; s/ dpi seed / /; s/ level / /' |
    awk -F' [|] ' '{
        split($1, key, " +")
        sub(/^mean /, "", $2); sub(/^worst column /, "", $3); sub(/^p99 /, "", $4)
        printf "%-7s %-8s %4s %4s %5s | %-24s | %-36s | %-22s | %s\n",
               key[1], key[2], key[3], key[4], key[5], $2, $3, $4, $5
    }'
cases=$(wc -l <"$out/cases")
rows=$(cat "$out"/*.log | grep -c '^\[  GRID  \]' || true)
failing=$(cat "$out"/*.log | grep '^\[  GRID  \]' | grep -c 'FAIL' || true)
echo "$cases cases, $rows band figures, $failing failing; each case's output in $out"
if [ -s "$out/failed" ]; then
    # Failures the table cannot show (a scan that did not run, a crash) are in the logs.
    echo "failed cases:" >&2
    sed 's/^/  /' "$out/failed" >&2
    exit 1
fi
