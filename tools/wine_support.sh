# Sourced by the Windows and TWAIN checks: Wine prefixes of either width, programs run in them.
#
#   wine32_runs             true when Wine's 32-bit loader is installed and this kernel runs
#                           i386 programs (see i386_support.sh)
#   wine_prefix ARCH BUILD  makes a fresh prefix (ARCH win32 or win64) with the firmware image
#                           of the Windows build BUILD in its system32\drivers and Wine's
#                           display-less driver, starts its server and system processes once,
#                           and exports WINEPREFIX (and WINEARCH) for what follows
#   wine_run PROGRAM ARGS   runs a Windows program in that prefix with the loader of its width
#   wine_server ARGS        the prefix's wineserver (-k ends it, -w waits for it)
#   wine_cleanup            ends the prefix's processes and removes it

wine_dir=""
wine_loader=""
wine_server_program=""

wine32_runs() {
    [[ -x /usr/lib/wine/wine ]] || return 1
    local probe
    probe=$(mktemp -d /tmp/rmspi-i386-probe-XXXXXX)
    local ok=1
    runs_i386 "$probe" && ok=0
    rm -rf "$probe"
    return $ok
}

wine_run() { "$wine_loader" "$@"; }

wine_server() { WINEPREFIX="$wine_dir" "$wine_server_program" "$@"; }

wine_cleanup() {
    if [[ -n "$wine_dir" ]]; then
        wine_server -k 2>/dev/null || true
        wine_server -w 2>/dev/null || true
        rm -rf "$wine_dir"
        wine_dir=""
    fi
}

wine_prefix() {
    local arch=$1 build=$2
    wine_cleanup
    if [[ $arch == win32 ]]; then
        wine_loader=/usr/lib/wine/wine
        export WINEARCH=win32
    else
        wine_loader=$(command -v wine64 || true)
        [[ -n "$wine_loader" ]] || wine_loader=/usr/lib/wine/wine64
        unset WINEARCH
    fi
    [[ -x "$wine_loader" ]] || { echo "wine: no loader at $wine_loader" >&2; return 1; }
    wine_server_program=$(command -v wineserver ||
                          echo "$(dirname "$(readlink -f "$wine_loader")")/wineserver")
    wine_dir=$(mktemp -d "/tmp/rmspi-$arch-XXXXXX")
    export WINEPREFIX="$wine_dir" WINEDEBUG=-all
    export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
    wine_run wineboot --init </dev/null >/dev/null 2>&1
    wine_server -w 2>/dev/null || true
    # Wine's display-less driver: the TWAIN source's dialog is created and driven without an
    # X server (the other tests create no window that stays).
    wine_run reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    wine_server -w 2>/dev/null || true
    # One Wine server for the whole run, with the system's own processes started once, instead
    # of both started and torn down with every program; wine_cleanup ends them. Their standard
    # streams go nowhere: a process that inherited a test's output would keep it open.
    wine_server -p </dev/null >/dev/null 2>&1
    wine_run wineboot </dev/null >/dev/null 2>&1
    # The library reads its firmware from the Windows directory, as on Windows.
    local drivers="$wine_dir/drive_c/windows/system32/drivers"
    mkdir -p "$drivers"
    cp "$build/windir/system32/drivers/rmfw.usb" "$drivers/"
}
