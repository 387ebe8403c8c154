# Sourced by the scripts that run 32-bit programs: whether this machine can.
#
# A 64-bit kernel runs i386 programs only with its IA-32 emulation on; some machines have it
# off (the kernel then refuses to start them: "Exec format error"). The 32-bit steps ask first
# and, where the answer is no, build what they would have run and say that they did not run it.

# runs_i386 DIR: true when a 32-bit Linux program built with gcc -m32 runs here. The probe is
# built in DIR.
runs_i386() {
    local dir=$1
    mkdir -p "$dir"
    printf 'int main(void) { return 0; }\n' >"$dir/i386-probe.c"
    gcc -m32 -o "$dir/i386-probe" "$dir/i386-probe.c" 2>/dev/null && "$dir/i386-probe" 2>/dev/null
}
