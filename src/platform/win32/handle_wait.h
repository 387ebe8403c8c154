// Bounded waits on Win32 kernel handles, measured on the library's monotonic clock.
#pragma once

#include <windows.h>

#include <cstdint>

namespace rmspi::platform::win32 {

enum class WaitOutcome {
    Signalled,  // the handle was signalled within the limit
    TimedOut,   // the limit passed on monotonicMs() with the handle not signalled
    Failed,     // the handle cannot be waited for (invalid or closed)
};

// Waits until `handle` is signalled or `timeoutMs` have passed; kInfinite waits without a
// limit. WaitForSingleObject counts its limit in timer ticks and may return a little before
// it by the tick count, so a timeout is only reported once monotonicMs() says the limit has
// passed: a bounded wait never ends early as the library measures time. Not alertable.
WaitOutcome waitForHandle(HANDLE handle, std::uint32_t timeoutMs);

}  // namespace rmspi::platform::win32
