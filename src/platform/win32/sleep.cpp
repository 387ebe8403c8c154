// Sleeping and the monotonic millisecond clock.
#include <windows.h>

#include "platform/platform.h"

namespace rmspi::platform {

void sleepMs(std::uint32_t milliseconds) {
    if (milliseconds == 0) {
        Sleep(0);  // gives up the rest of the time slice, as a zero sleep does elsewhere
        return;
    }
    // Sleep counts in timer ticks and may end a little early by the tick count: sleep on for
    // what is left, so that a sleep is never shorter than asked on the library's clock.
    const std::uint64_t deadline = monotonicMs() + milliseconds;
    DWORD remaining = milliseconds;
    for (;;) {
        Sleep(remaining);
        const std::uint64_t now = monotonicMs();
        if (now >= deadline) return;
        remaining = static_cast<DWORD>(deadline - now);
    }
}

std::uint64_t monotonicMs() { return GetTickCount64(); }

std::uint64_t monotonicUs() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart > 0 ? f.QuadPart : 1);
    }();
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return ticks / frequency * 1'000'000u + ticks % frequency * 1'000'000u / frequency;
}

}  // namespace rmspi::platform
