# Sourced by the scripts that run 32-bit programs: whether this machine can.
#
# A 64-bit kernel runs i386 programs only with its IA-32 emulation on; some machines have it
# off (the kernel then refuses to start them: "Exec format error"). The 32-bit steps ask first
# and, where the answer is no, build what they would have run and say that they did not run it.

# runs_i386 DIR: true when a 32-bit Linux program built with gcc -m32 runs here natively. The
# probe is built in DIR. An emulator registered for i386 programs (qemu-user's binfmt entry)
# would start them too, but far too slowly for the tests (test discovery alone times out):
# that counts as no.
runs_i386() {
    local dir=$1
    if grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-i386; then
        echo "i386 programs run here only under an emulator (qemu-i386 binfmt entry)" >&2
        return 1
    fi
    mkdir -p "$dir"
    printf 'int main(void) { return 0; }\n' >"$dir/i386-probe.c"
    gcc -m32 -o "$dir/i386-probe" "$dir/i386-probe.c" 2>/dev/null && "$dir/i386-probe" 2>/dev/null
}
