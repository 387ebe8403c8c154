#!/usr/bin/env bash
# The Windows checks. The 32-bit build is the one users load: RMspi.dll, RMspi.ds, rmscan.exe
# and the Windows tests are cross-built for 32-bit Windows in Release, and the DLL and the
# source are checked as files (PE32, their exports, system DLLs only, no x87 arithmetic in our
# code). Where this machine's kernel runs i386 programs, every Windows test then runs under
# Wine's 32-bit loader in a fresh WINEARCH=win32 prefix (firmware in its system32\drivers,
# Wine's display-less driver), rmscan.exe scans in every mode from both sources and each file
# is compared with the same scan by the native rmscan, and a session log recorded by
# rmscan.exe is replayed by the native rmscan to the same image.
#
# The 64-bit build (what 64-bit applications load) is cross-built with its tests and run under
# wine64: in full (every test, the scans, the session log) where the 32-bit checks could not
# run, else as a smoke step (rmscan.exe in every mode from both sources); RMSPI_WINDOWS64=full
# or smoke chooses. The TWAIN checks are tools/run_twain_checks.sh.
#
# Needs g++-mingw-w64-i686, g++-mingw-w64-x86-64 (their -posix compilers), wine64, wine32:i386
# (after dpkg --add-architecture i386) and GoogleTest's sources (/usr/src/googletest).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
started=$SECONDS
# shellcheck source=tools/i386_support.sh
source "$top/tools/i386_support.sh"
# shellcheck source=tools/wine_support.sh
source "$top/tools/wine_support.sh"

step() { echo "== $* ($((SECONDS - started)) s)"; }
fail() { echo "windows checks: $*" >&2; exit 1; }

out=$(mktemp -d /tmp/rmspi-scans-XXXXXX)
trap 'wine_cleanup; rm -rf "$out"' EXIT

# ---- the 32-bit build --------------------------------------------------------------------
step "32-bit RMspi.dll, RMspi.ds, rmscan.exe and the Windows tests (i686, Release)"
win32="$top/build-win32"
cmake -S "$top" -B "$win32" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRMSPI_BUILD_TESTS=ON \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$win32" -j "$jobs"
dll="$win32/RMspi.dll"
headers=$(i686-w64-mingw32-objdump -p "$dll")

grep -q "^Magic[[:space:]]*010b" <<<"$headers" || fail "RMspi.dll is not a PE32 image"
# The image's characteristics, one per line after the "Characteristics" header line.
awk '/^Characteristics/ {on = 1; next} on && /^$/ {exit} on' <<<"$headers" | grep -qx $'\tDLL' ||
    fail "RMspi.dll is not a DLL"

# The export table's names, from the name pointer table that objdump prints.
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next} on {on = 0}' \
          <<<"$headers" | sort)
expected=$(printf '%s\n' _Open _Close GetVersionInfo GetDeviceInfo GetGammaInfo GetDeviceStatus \
           GetKeyStatus PowerControl CarriageHome SetParameters GetParameters StartScan \
           ReadScannedData StopScan TestEntry | sort)
if [[ "$exports" != "$expected" ]]; then
    diff <(echo "$expected") <(echo "$exports") >&2 || true
    fail "the export table is not exactly the fifteen functions"
fi

# Imports: the system's own DLLs only (no libstdc++, libgcc or winpthread DLL).
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)
for name in $imports; do
    case "$name" in
        kernel32.dll|user32.dll|setupapi.dll|advapi32.dll|msvcrt.dll|ntdll.dll) ;;
        *) fail "RMspi.dll imports $name, which is not a system DLL" ;;
    esac
done

# Single precision stays single precision: no x87 arithmetic in the library's own functions
# (the i386 calling convention still returns floating-point values in st(0), so loads and
# stores remain; the runtime linked in is not ours to check). The virtual scanner's random
# numbers convert unsigned 64-bit integers to float, which i386 code does on the x87 unit:
# fild, an exact fadd of 2^64 from memory when the top bit is set, one rounding at the store;
# that one form is let through in its code.
intel=$(i686-w64-mingw32-objdump -d --no-show-raw-insn -C -M intel "$dll")
x87=$(awk '
    /^[0-9a-f]+ <.*>:$/ { library = ($0 ~ /<rmspi::/); model = ($0 ~ /<vscan::/); name = $0; next }
    (library || model) && $2 ~ /^(fadd|faddp|fiadd|fsub|fsubp|fsubr|fsubrp|fisub|fisubr|fmul|fmulp|fimul|fdiv|fdivp|fdivr|fdivrp|fidiv|fidivr|fsqrt|fprem|fprem1|fscale|frndint|fsin|fcos|fsincos|fptan|fpatan|f2xm1|fyl2x|fyl2xp1)$/ {
        if (model && $2 == "fadd" && $0 ~ /DWORD PTR ds:0x[0-9a-f]+$/) { conversions++; next }
        print name " " $0 }
    END { print "conversions " conversions + 0 > "/dev/stderr" }' <<<"$intel" 2>"$win32/x87-conversions.txt")
if [[ -n "$x87" ]]; then
    head -20 <<<"$x87" >&2
    fail "x87 arithmetic in the library's code"
fi
# The check must see the library's code and its instructions: SSE2 single precision is there.
ours=$(grep -cE '^[0-9a-f]+ <rmspi::' <<<"$intel" || true)
sse=$(grep -cE '\b(mulss|divss|addss|subss)\b' <<<"$intel" || true)
[[ "$ours" -gt 100 && "$sse" -gt 0 ]] || fail "the disassembly shows too little of the library to check"
echo "RMspi.dll (i686): PE32 DLL, $(wc -l <<<"$exports") exports, imports: $(echo $imports), no x87 arithmetic in $ours functions ($sse SSE2 single-precision operations; $(cat "$win32/x87-conversions.txt") unsigned 64-bit to float in the virtual scanner)"

ds="$win32/RMspi.ds"
headers=$(i686-w64-mingw32-objdump -p "$ds")
grep -q "^Magic[[:space:]]*010b" <<<"$headers" || fail "RMspi.ds is not a PE32 image"
awk '/^Characteristics/ {on = 1; next} on && /^$/ {exit} on' <<<"$headers" | grep -qx $'\tDLL' ||
    fail "RMspi.ds is not a DLL"
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next} on {on = 0}' \
          <<<"$headers")
[[ "$exports" == "DS_Entry" ]] || fail "RMspi.ds exports '$exports', not exactly DS_Entry"
# The source reaches RMspi.dll through LoadLibrary: it imports the system's DLLs only.
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)
for name in $imports; do
    case "$name" in
        kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|msvcrt.dll|ntdll.dll) ;;
        *) fail "RMspi.ds imports $name, which is not a system DLL" ;;
    esac
done
echo "RMspi.ds (i686): PE32 DLL, exports: $exports, imports: $(echo $imports)"

# ---- the native rmscan the Windows scans are compared with -------------------------------
# The Release tree the benchmarks use (tools/run_benchmarks.sh): after them nothing is left to
# build here.
native="$top/build-release"
cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" -j "$jobs" --target rmscan

# Scans of every mode from both sources: a name, then rmscan's arguments.
scans='lineart.pbm --mode lineart --resolution 300 --window 10,20,90,60 --threshold 100
grey.pgm --mode grey --resolution 150 --window 10,20,110,80
colour.ppm --mode colour --resolution 75
colour48.pnm --mode colour48 --resolution 300 --window 10,20,60,50
adapter-lineart.pbm --mode lineart --resolution 150 --source transparency --window 5,5,60,40 --threshold 90
adapter-grey.pgm --mode grey --resolution 300 --source transparency --window 5,5,40,30
adapter.ppm --mode colour --resolution 150 --source transparency --window 5,5,60,40
adapter-colour48.pnm --mode colour48 --resolution 75 --source transparency --window 5,5,60,40'
export RMSPI_VIRTUAL_SCANNER="page=chart;ta_page=chart"

# Every scan by the native rmscan into $out/native-NAME, all at once (most of a scan is the
# calibration's pauses).
native_scans() {
    local name arguments pids=()
    while read -r name arguments; do
        # shellcheck disable=SC2086
        (cd "$out" && "$native/rmscan" scan $arguments -o "native-$name" >/dev/null) &
        pids+=($!)
    done <<<"$scans"
    local pid
    for pid in "${pids[@]}"; do wait "$pid" || fail "a native scan failed"; done
}

# compare_scans BUILD LABEL: every scan by BUILD/rmscan.exe under the current prefix's loader,
# all at once, each compared with the native one.
compare_scans() {
    local build=$1 label=$2
    (cd "$out" && wine_run "$build/rmscan.exe" info) | tr -d '\r' | tee "$out/info-$label.txt"
    grep -q "device status: 0 (open)" "$out/info-$label.txt" ||
        fail "rmscan.exe ($label) info did not open the scanner"
    local name arguments pids=() names=()
    while read -r name arguments; do
        # shellcheck disable=SC2086
        (cd "$out" && wine_run "$build/rmscan.exe" scan $arguments -o "$label-$name" >/dev/null) &
        pids+=($!)
        names+=("$name")
    done <<<"$scans"
    local i
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || fail "rmscan.exe ($label) failed to scan ${names[$i]}"
        cmp "$out/$label-${names[$i]}" "$out/native-${names[$i]}" ||
            fail "${names[$i]} by rmscan.exe ($label) differs from the native scan"
    done
    echo "rmscan.exe ($label): $(wc -l <<<"$scans") scans in every mode from both sources, each equal to the native scan"
}

# log_replay BUILD LABEL: a session log recorded by BUILD/rmscan.exe, replayed by the native
# rmscan to the same image.
log_replay() {
    local build=$1 label=$2
    local logs="$out/logs-$label"
    mkdir -p "$logs"
    # The log's folder as Windows sees it: the Unix root is drive Z: in a Wine prefix.
    (cd "$out" && RMSPI_SESSION_LOG=2 RMSPI_SESSION_LOG_DIR="Z:${logs//\//\\}" \
        wine_run "$build/rmscan.exe" scan --mode grey --resolution 150 --window 10,20,110,80 \
        -o "$label-logged.pgm")
    cmp "$out/$label-logged.pgm" "$out/native-grey.pgm" ||
        fail "the logged scan ($label) differs from the scan without a log"
    shopt -s nullglob
    local recorded=("$logs"/rmspi-*.log)
    shopt -u nullglob
    [[ ${#recorded[@]} -eq 1 ]] || fail "rmscan.exe ($label) left ${#recorded[@]} session logs, not one"
    (cd "$out" && RMSPI_REPLAY="${recorded[0]}" "$native/rmscan" scan --mode grey --resolution 150 \
        --window 10,20,110,80 -o "replayed-$label.pgm" >/dev/null)
    cmp "$out/replayed-$label.pgm" "$out/native-grey.pgm" ||
        fail "the replayed scan ($label) differs from the session's"
    echo "session log ($label): $(wc -l <"${recorded[0]}") lines recorded under Wine, replayed natively to the same image"
}

step "native scans to compare with"
native_scans

ran32=no
if wine32_runs; then
    step "fresh 32-bit Wine prefix"
    wine_prefix win32 "$win32"
    step "Windows tests under Wine (32-bit)"
    ctest --test-dir "$win32" -j "$jobs" --output-on-failure --timeout 300
    step "rmscan.exe (32-bit) scans against the native rmscan"
    compare_scans "$win32" win32
    step "session log recorded under Wine (32-bit), replayed natively"
    log_replay "$win32" win32
    wine_cleanup
    ran32=yes
else
    echo "windows checks: the 32-bit build was built and checked as files; its programs did not" \
         "run: this machine's kernel does not run i386 programs (its IA-32 emulation is off)," \
         "so the 64-bit build is tested in full instead" >&2
fi

# ---- the 64-bit build --------------------------------------------------------------------
depth=${RMSPI_WINDOWS64:-}
if [[ -z "$depth" ]]; then
    if [[ $ran32 == yes ]]; then depth=smoke; else depth=full; fi
fi
win64="$top/build-win64"
if [[ $depth == full ]]; then
    step "64-bit library, rmscan.exe and tests"
    cmake -S "$top" -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRMSPI_BUILD_TESTS=ON \
          -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
    cmake --build "$win64" -j "$jobs"
else
    step "64-bit library and rmscan.exe (smoke)"
    cmake -S "$top" -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRMSPI_BUILD_TESTS=ON \
          -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
    cmake --build "$win64" -j "$jobs" --target rmspi rmscan firmware
fi
step "fresh 64-bit Wine prefix"
wine_prefix win64 "$win64"
if [[ $depth == full ]]; then
    step "Windows tests under Wine (64-bit)"
    ctest --test-dir "$win64" -j "$jobs" --output-on-failure --timeout 300
fi
step "rmscan.exe (64-bit) scans against the native rmscan"
compare_scans "$win64" win64
if [[ $depth == full ]]; then
    step "session log recorded under Wine (64-bit), replayed natively"
    log_replay "$win64" win64
fi
step "done"
