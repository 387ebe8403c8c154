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

namespace testing {
// The Windows backends always wait in real time.
bool useSimulatedClock(bool) { return false; }
bool simulatedClockActive() { return false; }
}  // namespace testing

}  // namespace rmspi::platform
