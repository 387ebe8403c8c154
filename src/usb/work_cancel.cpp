// Cancelling the host's device work from another thread.
#include "usb/work_cancel.h"

#include <atomic>

#include "platform/platform.h"

namespace rmspi::usb {

namespace {

enum : std::uint32_t { kIdle = 0, kArmed = 1, kCancelled = 2 };

// One word, so that a cancel and the end of the work it cancels cannot cross: either the
// request finds the work armed and marks it, or it finds none and the caller goes its usual
// way.
std::atomic<std::uint32_t> state{kIdle};
thread_local bool armedHere = false;
// Set with the cancel, so that pauses end at once instead of at their time. Only the armed
// thread waits on it, inside an export: it is not in use when the library is unloaded.
platform::Event cancelled;

}  // namespace

bool armCancel() {
    std::uint32_t idle = kIdle;
    if (!state.compare_exchange_strong(idle, kArmed, std::memory_order_acq_rel)) return false;
    cancelled.reset();
    armedHere = true;
    return true;
}

bool disarmCancel() {
    if (!armedHere) return false;
    armedHere = false;
    return state.exchange(kIdle, std::memory_order_acq_rel) == kCancelled;
}

bool requestCancel() {
    if (armedHere) return false;
    std::uint32_t armed = kArmed;
    if (state.compare_exchange_strong(armed, kCancelled, std::memory_order_acq_rel)) {
        cancelled.set();
        return true;
    }
    return armed == kCancelled;  // already asked
}

bool cancelRequestedHere() {
    return armedHere && state.load(std::memory_order_acquire) == kCancelled;
}

bool armedForCancel() { return armedHere; }

bool pauseUnlessCancelled(std::uint32_t ms) {
    if (!armedHere) {
        platform::sleepMs(ms);
        return true;
    }
    return !cancelled.wait(ms);
}

}  // namespace rmspi::usb
