// Bounded waits on Win32 kernel handles, measured on the library's monotonic clock.
#include "platform/win32/handle_wait.h"

#include "platform/platform.h"

namespace rmspi::platform::win32 {

WaitOutcome waitForHandle(HANDLE handle, std::uint32_t timeoutMs) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return WaitOutcome::Failed;
    const std::uint64_t deadline = monotonicMs() + timeoutMs;
    DWORD limit = timeoutMs;  // kInfinite is INFINITE
    for (;;) {
        switch (WaitForSingleObject(handle, limit)) {
            case WAIT_OBJECT_0:
            case WAIT_ABANDONED:  // a mutex whose owner ended: it is ours now
                return WaitOutcome::Signalled;
            case WAIT_TIMEOUT: {
                const std::uint64_t now = monotonicMs();
                if (timeoutMs == kInfinite || now >= deadline) return WaitOutcome::TimedOut;
                limit = static_cast<DWORD>(deadline - now);
                break;
            }
            default:
                return WaitOutcome::Failed;
        }
    }
}

}  // namespace rmspi::platform::win32
