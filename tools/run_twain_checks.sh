#!/usr/bin/env bash
# The TWAIN checks: the TWAIN source RMspi.ds over RMspi.dll, driven by our TWAIN application
# tests through Wine's real source manager (twain_32.dll), each test in a process of its own.
# For each width this machine runs (32-bit where the kernel runs i386 programs, and 64-bit),
# the library, the source and the tests are cross-built (build-win32 in Release, as
# tools/run_windows_checks.sh builds it, or build-win64) and a fresh Wine prefix of that width
# gets the source where its manager loads a source of that width (C:\windows\twain_32\sane.ds
# or C:\windows\twain_64\sane.ds, RMspi.dll beside it) and the firmware in system32\drivers.
# The headless tests run with no display for every width; the dialog tests run under Xvfb,
# where a screenshot of the dialog is taken, for the width users load (32-bit where it runs,
# else 64-bit). Exits non-zero on any failure. Needs g++-mingw-w64-i686, g++-mingw-w64-x86-64,
# wine64, wine32:i386, GoogleTest's sources, Wine's twain.h (libwine-dev), xvfb, x11-apps (xwd)
# and netpbm.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RMSPI_JOBS:-$(nproc)}
started=$SECONDS
# One test process may take this long at most: a source that hangs fails the run.
test_limit=${RMSPI_TWAIN_TEST_LIMIT:-300}
# shellcheck source=tools/i386_support.sh
source "$top/tools/i386_support.sh"
# shellcheck source=tools/wine_support.sh
source "$top/tools/wine_support.sh"

step() { echo "== $* ($((SECONDS - started)) s)"; }
fail() { echo "twain checks: $*" >&2; exit 1; }

xvfb_pid=""
cleanup() {
    wine_cleanup
    if [[ -n "$xvfb_pid" ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The camera source is never loaded; the scanner-access source's place is ours, and it finds
# no configuration of the other kind all the same.
export WINEDLLOVERRIDES="mscoree,mshtml=;gphoto2.ds=d"
export SANE_CONFIG_DIR
SANE_CONFIG_DIR=$(mktemp -d /tmp/rmspi-no-sane-config-XXXXXX)

# Runs each test of a program in a process of its own; the failures are counted in $failed.
failed=0
run_tests() {
    local build=$1 program=$2
    local names
    names=$(wine_run "$build/$program.exe" --gtest_list_tests </dev/null 2>/dev/null | tr -d '\r' |
            awk '/^[^ ]/ {suite = $1; next} /^  / {print suite $1}')
    [[ -n "$names" ]] || fail "$program lists no tests"
    local name
    for name in $names; do
        local at=$SECONDS
        if timeout -k 10 "$test_limit" "$wine_loader" "$build/$program.exe" --gtest_filter="$name" \
                </dev/null >"$build/twain-test.log" 2>&1; then
            grep -E '^\[ (timing|status)' "$build/twain-test.log" || true
            echo "   ok     $name ($((SECONDS - at)) s)"
        else
            tr -d '\r' <"$build/twain-test.log" | grep -vE '^\[ *(RUN|OK) ' >&2 || true
            echo "   FAILED $name ($((SECONDS - at)) s)"
            failed=$((failed + 1))
        fi
    done
}

# checks WIDTH DIALOG: builds, installs and runs the tests of one width (32 or 64); DIALOG yes
# runs the dialog tests under Xvfb as well.
checks() {
    local width=$1 dialog=$2
    local build toolchain arch build_type
    if [[ $width == 32 ]]; then
        build="$top/build-win32" toolchain=mingw-i686 arch=win32 build_type=Release
    else
        build="$top/build-win64" toolchain=mingw-x86_64 arch=win64 build_type=RelWithDebInfo
    fi
    step "$width-bit library, TWAIN source and TWAIN tests"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$build_type -DRMSPI_BUILD_TESTS=ON \
          -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$toolchain.cmake" >/dev/null
    cmake --build "$build" -j "$jobs" --target rmspi firmware rmspi_ds twain_app_test twain_dialog_test

    step "fresh $width-bit Wine prefix with the source installed"
    unset DISPLAY WAYLAND_DISPLAY
    wine_prefix "$arch" "$build"
    local windows="$wine_dir/drive_c/windows"
    mkdir -p "$windows/twain_$width"
    cp "$build/RMspi.ds" "$windows/twain_$width/sane.ds"
    cp "$build/RMspi.dll" "$windows/twain_$width/RMspi.dll"

    step "headless TWAIN tests, $width-bit (no display)"
    run_tests "$build" twain_app_test

    if [[ $dialog == yes ]]; then
        step "dialog tests under Xvfb, $width-bit"
        local display=99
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
        # The prefix's desktop was made without a display: its processes start again with
        # this one.
        wine_server -k 2>/dev/null || true
        wine_server -w 2>/dev/null || true
        wine_server -p </dev/null >/dev/null 2>&1
        wine_run wineboot </dev/null >/dev/null 2>&1
        # The dialog test tells when its dialog is up by a file in this folder and waits for
        # the screenshot's file beside it.
        local shots="$build/twain-shots"
        rm -rf "$shots"
        mkdir -p "$shots"
        local screenshot="$build/twain-dialog.png"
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
        local shooter=$!
        run_tests "$build" twain_dialog_test
        kill "$shooter" 2>/dev/null || true
        wait "$shooter" 2>/dev/null || true
        if [[ -s "$screenshot" ]]; then
            echo "dialog screenshot: $screenshot"
        else
            echo "no dialog screenshot was taken" >&2
            failed=$((failed + 1))
        fi
        unset DISPLAY RMSPI_TWAIN_SHOT_DIR
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=""
    fi
    wine_cleanup
}

if wine32_runs; then
    checks 32 yes
    checks 64 no
else
    echo "twain checks: the 32-bit source is not run: this machine's kernel does not run i386" \
         "programs (its IA-32 emulation is off); the 64-bit source is checked in full" >&2
    checks 64 yes
fi
rm -rf "$SANE_CONFIG_DIR"
step "done"
[[ $failed -eq 0 ]] || fail "$failed test(s) failed"
