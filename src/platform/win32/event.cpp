// Manual- and auto-reset events: Win32 event objects with bounded waits.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/handle_wait.h"
#include "platform/win32/unique_handle.h"

namespace rmspi::platform {

namespace {
// What a wait on an event that could not be created does instead of waiting: pause as a
// failed wait would (never longer than the limit) so that a caller that loops does not spin.
constexpr std::uint32_t kFailedWaitPauseMs = 10;
}  // namespace

struct Event::Impl {
    win32::UniqueHandle handle;
};

Event::Event(bool manualReset, bool initiallySet)
    // Unnamed, so no other process can reach it; not inheritable.
    : impl_(new Impl{win32::UniqueHandle(
          CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr))}) {}

Event::~Event() = default;

// SetEvent is done with the event once it returns, so a waiter released by it may destroy
// the event at once (a completed read's record is freed right away).
void Event::set() {
    if (impl_->handle.valid()) SetEvent(impl_->handle.get());
}

void Event::reset() {
    if (impl_->handle.valid()) ResetEvent(impl_->handle.get());
}

bool Event::wait(std::uint32_t timeoutMs) {
    // The system resets an auto-reset event as the wait that sees it signalled returns.
    switch (win32::waitForHandle(impl_->handle.get(), timeoutMs)) {
        case win32::WaitOutcome::Signalled:
            return true;
        case win32::WaitOutcome::TimedOut:
            return false;
        case win32::WaitOutcome::Failed:
            break;
    }
    sleepMs(timeoutMs < kFailedWaitPauseMs ? timeoutMs : kFailedWaitPauseMs);
    return false;
}

void* Event::nativeHandle() const { return impl_->handle.get(); }

}  // namespace rmspi::platform
