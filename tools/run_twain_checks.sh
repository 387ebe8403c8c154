#!/usr/bin/env bash
# The TWAIN checks: cross-builds the 64-bit library, the TWAIN source RMspi.ds and the TWAIN
# application tests (in build-win64, as tools/run_windows_checks.sh does), makes a fresh Wine
# prefix with the source installed where Wine's source manager loads a 64-bit source
# (C:\windows\twain_64\sane.ds, RMspi.dll beside it) and the firmware in system32\drivers, and
# runs every test in a process of its own through Wine's real twain_32.dll: the headless ones
# with no display, the dialog ones under Xvfb, where a screenshot of the dialog is taken.
# Exits non-zero on any failure. Needs g++-mingw-w64-x86-64, wine64, GoogleTest's sources,
# Wine's twain.h (libwine-dev), xvfb, x11-apps (xwd) and netpbm.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
started=$SECONDS
# One test process may take this long at most: a source that hangs fails the run.
test_limit=${RMSPI_TWAIN_TEST_LIMIT:-300}

step() { echo "== $* ($((SECONDS - started)) s)"; }
fail() { echo "twain checks: $*" >&2; exit 1; }

win64="$top/build-win64"
prefix=""
xvfb_pid=""
cleanup() {
    if [[ -n "$prefix" ]]; then
        WINEPREFIX="$prefix" "${wineserver:-wineserver}" -k 2>/dev/null || true
        rm -rf "$prefix"
    fi
    if [[ -n "$xvfb_pid" ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step "64-bit library, TWAIN source and TWAIN tests"
cmake -S "$top" -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRMSPI_BUILD_TESTS=ON \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$win64" -j "$jobs" --target rmspi firmware rmspi_ds twain_app_test twain_dialog_test

wine64=$(command -v wine64 || true)
[[ -n "$wine64" ]] || wine64=/usr/lib/wine/wine64
[[ -x "$wine64" ]] || fail "wine64 not found"
wineserver=$(command -v wineserver || echo "$(dirname "$(readlink -f "$wine64")")/wineserver")

step "fresh Wine prefix with the source installed"
prefix=$(mktemp -d /tmp/rmspi-twain-XXXXXX)
# The camera source is never loaded; the scanner-access source's place is ours, and it finds
# no configuration of the other kind all the same.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;gphoto2.ds=d"
export SANE_CONFIG_DIR="$prefix/no-sane-config"
mkdir -p "$SANE_CONFIG_DIR"
unset DISPLAY WAYLAND_DISPLAY
"$wine64" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot </dev/null >/dev/null 2>&1
windows="$prefix/drive_c/windows"
mkdir -p "$windows/twain_64" "$windows/system32/drivers"
cp "$win64/RMspi.ds" "$windows/twain_64/sane.ds"
cp "$win64/RMspi.dll" "$windows/twain_64/RMspi.dll"
cp "$win64/windir/system32/drivers/rmfw.usb" "$windows/system32/drivers/"

# Runs each test of a program in a process of its own; the failures are counted in $failed.
failed=0
run_tests() {
    local program=$1
    local names
    names=$("$wine64" "$win64/$program.exe" --gtest_list_tests </dev/null 2>/dev/null | tr -d '\r' |
            awk '/^[^ ]/ {suite = $1; next} /^  / {print suite $1}')
    [[ -n "$names" ]] || fail "$program lists no tests"
    local name
    for name in $names; do
        local at=$SECONDS
        if timeout -k 10 "$test_limit" "$wine64" "$win64/$program.exe" --gtest_filter="$name" \
                </dev/null >"$win64/twain-test.log" 2>&1; then
            grep -E '^\[ (timing|status)' "$win64/twain-test.log" || true
            echo "   ok     $name ($((SECONDS - at)) s)"
        else
            tr -d '\r' <"$win64/twain-test.log" | grep -vE '^\[ *(RUN|OK) ' >&2 || true
            echo "   FAILED $name ($((SECONDS - at)) s)"
            failed=$((failed + 1))
        fi
    done
}

step "headless TWAIN tests (no display)"
run_tests twain_app_test

step "dialog tests under Xvfb"
display=99
while [[ -e "/tmp/.X11-unix/X$display" || -e "/tmp/.X$display-lock" ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    [[ -e "/tmp/.X11-unix/X$display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start on :$display"
    sleep 0.1
done
[[ -e "/tmp/.X11-unix/X$display" ]] || fail "Xvfb did not come up on :$display"
export DISPLAY=":$display"
# The prefix's desktop was made without a display: its processes start again with this one.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot </dev/null >/dev/null 2>&1
# The dialog test tells when its dialog is up by a file in this folder and waits for the
# screenshot's file beside it.
shots="$win64/twain-shots"
rm -rf "$shots"
mkdir -p "$shots"
screenshot="$win64/twain-dialog.png"
rm -f "$screenshot"
export RMSPI_TWAIN_SHOT_DIR="Z:${shots//\//\\}"
(
    for _ in $(seq 1200); do
        if [[ -e "$shots/ready" ]]; then
            xwd -root -display "$DISPLAY" | xwdtopnm 2>/dev/null | pnmtopng >"$screenshot" || true
            touch "$shots/taken"
            exit 0
        fi
        sleep 0.1
    done
) &
shooter=$!
run_tests twain_dialog_test
kill "$shooter" 2>/dev/null || true
wait "$shooter" 2>/dev/null || true
if [[ -s "$screenshot" ]]; then
    echo "dialog screenshot: $screenshot"
else
    echo "no dialog screenshot was taken" >&2
    failed=$((failed + 1))
fi

step "done"
[[ $failed -eq 0 ]] || fail "$failed test(s) failed"
