// The recursive mutex of locks held across pauses, visible to the simulated clock.
#include "platform/platform.h"
#include "platform/simulated_clock.h"

namespace rmspi::platform {

bool RecursiveMutex::ready(const void* context, bool consume) {
    auto* self = const_cast<RecursiveMutex*>(static_cast<const RecursiveMutex*>(context));
    return consume ? self->try_lock() : !self->held_.load(std::memory_order_acquire);
}

void RecursiveMutex::lock() {
    if (simulated::active()) {
        if (!try_lock()) simulated::wait(kInfinite, &RecursiveMutex::ready, this);
        return;
    }
    mutex_.lock();
    ++depth_;
    held_.store(true, std::memory_order_release);
}

bool RecursiveMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    ++depth_;
    held_.store(true, std::memory_order_release);
    return true;
}

void RecursiveMutex::unlock() {
    if (--depth_ == 0) held_.store(false, std::memory_order_release);
    mutex_.unlock();
    // A thread waiting for it on the simulated clock looks again now.
    if (simulated::active()) simulated::notify();
}

}  // namespace rmspi::platform
