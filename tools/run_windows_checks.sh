#!/usr/bin/env bash
# The Windows checks: cross-builds RMspi.dll for 32-bit Windows and checks the file itself
# (PE32, exactly the fifteen exports, system DLLs only, no x87 arithmetic in our code); then
# cross-builds the 64-bit library, rmscan.exe and the Windows tests and runs them under Wine in
# a fresh prefix, with the firmware image in its Windows directory; finally scans in every mode
# with rmscan.exe and compares each file with the same scan by the native rmscan.
# Needs g++-mingw-w64-i686, g++-mingw-w64-x86-64 (their -posix compilers), wine64 and
# GoogleTest's sources (/usr/src/googletest, Debian's googletest package).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
started=$SECONDS

step() { echo "== $* ($((SECONDS - started)) s)"; }
fail() { echo "windows checks: $*" >&2; exit 1; }

# ---- 32-bit RMspi.dll --------------------------------------------------------------------
step "32-bit RMspi.dll"
dll32="$top/build-win32"
cmake -S "$top" -B "$dll32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$dll32" -j "$jobs" --target rmspi
dll="$dll32/RMspi.dll"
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
    END { print "conversions " conversions + 0 > "/dev/stderr" }' <<<"$intel" 2>"$dll32/x87-conversions.txt")
if [[ -n "$x87" ]]; then
    head -20 <<<"$x87" >&2
    fail "x87 arithmetic in the library's code"
fi
# The check must see the library's code and its instructions: SSE2 single precision is there.
ours=$(grep -cE '^[0-9a-f]+ <rmspi::' <<<"$intel" || true)
sse=$(grep -cE '\b(mulss|divss|addss|subss)\b' <<<"$intel" || true)
[[ "$ours" -gt 100 && "$sse" -gt 0 ]] || fail "the disassembly shows too little of the library to check"
echo "RMspi.dll (i686): PE32 DLL, $(wc -l <<<"$exports") exports, imports: $(echo $imports), no x87 arithmetic in $ours functions ($sse SSE2 single-precision operations; $(cat "$dll32/x87-conversions.txt") unsigned 64-bit to float in the virtual scanner)"

# ---- 32-bit RMspi.ds ---------------------------------------------------------------------
step "32-bit RMspi.ds"
cmake --build "$dll32" -j "$jobs" --target rmspi_ds
ds="$dll32/RMspi.ds"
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

# ---- 64-bit build under Wine -------------------------------------------------------------
step "64-bit library, rmscan.exe and tests"
win64="$top/build-win64"
cmake -S "$top" -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRMSPI_BUILD_TESTS=ON \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$win64" -j "$jobs"

wine64=$(command -v wine64 || true)
[[ -n "$wine64" ]] || wine64=/usr/lib/wine/wine64
[[ -x "$wine64" ]] || fail "wine64 not found"
wineserver=$(command -v wineserver || echo "$(dirname "$(readlink -f "$wine64")")/wineserver")
prefix=$(mktemp -d /tmp/rmspi-wine-XXXXXX)
out=""
trap 'WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true; rm -rf "$prefix" ${out:+"$out"}' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
step "fresh Wine prefix"
"$wine64" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -w 2>/dev/null || true
# Wine's display-less driver: the TWAIN source's dialog is created and driven without an X
# server (the other tests create no window that stays).
"$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
"$wineserver" -w 2>/dev/null || true
# One Wine server for the whole run, with the system's own processes started once, instead of
# both started and torn down with every test program; the exit trap ends them. Their standard
# streams go nowhere: a process that inherited a test's output would keep it open.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot </dev/null >/dev/null 2>&1
# The library reads its firmware from the Windows directory, as on Windows.
drivers="$prefix/drive_c/windows/system32/drivers"
mkdir -p "$drivers"
cp "$win64/windir/system32/drivers/rmfw.usb" "$drivers/"

step "Windows tests under Wine"
ctest --test-dir "$win64" -j "$jobs" --output-on-failure --timeout 300

# ---- rmscan.exe against the native rmscan ------------------------------------------------
step "rmscan.exe scans against the native rmscan"
# The Release tree the benchmarks use (tools/run_benchmarks.sh): after them nothing is left
# to build here.
native="$top/build-release"
cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" -j "$jobs" --target rmscan
out=$(mktemp -d /tmp/rmspi-scans-XXXXXX)
export RMSPI_VIRTUAL_SCANNER="page=chart;ta_page=chart"
(cd "$out" && "$wine64" "$win64/rmscan.exe" info) | tee "$out/info.txt"
grep -q "device status: 0 (open)" "$out/info.txt" || fail "rmscan.exe info did not open the scanner"
while read -r name arguments; do
    # shellcheck disable=SC2086
    (cd "$out" && "$wine64" "$win64/rmscan.exe" scan $arguments -o "windows-$name")
    # shellcheck disable=SC2086
    (cd "$out" && "$native/rmscan" scan $arguments -o "native-$name" >/dev/null)
    cmp "$out/windows-$name" "$out/native-$name" || fail "$name differs from the native scan"
done <<'SCANS'
lineart.pbm --mode lineart --resolution 300 --window 10,20,90,60 --threshold 100
grey.pgm --mode grey --resolution 150 --window 10,20,110,80
colour.ppm --mode colour --resolution 75
colour48.pnm --mode colour48 --resolution 300 --window 10,20,60,50
adapter.ppm --mode colour --resolution 150 --source transparency --window 5,5,60,40
SCANS

# ---- a session log recorded by rmscan.exe, played back by the native rmscan -------------
step "session log recorded under Wine, replayed natively"
logs="$out/logs"
mkdir -p "$logs"
# The log's folder as Windows sees it: the Unix root is drive Z: in a Wine prefix.
(cd "$out" && RMSPI_SESSION_LOG=2 RMSPI_SESSION_LOG_DIR="Z:${logs//\//\\}" \
    "$wine64" "$win64/rmscan.exe" scan --mode grey --resolution 150 --window 10,20,110,80 \
    -o windows-logged.pgm)
cmp "$out/windows-logged.pgm" "$out/native-grey.pgm" || fail "the logged scan differs from the scan without a log"
shopt -s nullglob
recorded=("$logs"/rmspi-*.log)
shopt -u nullglob
[[ ${#recorded[@]} -eq 1 ]] || fail "rmscan.exe left ${#recorded[@]} session logs, not one"
(cd "$out" && RMSPI_REPLAY="${recorded[0]}" "$native/rmscan" scan --mode grey --resolution 150 \
    --window 10,20,110,80 -o replayed.pgm >/dev/null)
cmp "$out/replayed.pgm" "$out/native-grey.pgm" || fail "the replayed scan differs from the session's"
echo "session log: $(wc -l <"${recorded[0]}") lines recorded under Wine, replayed natively to the same image"
step "done"
