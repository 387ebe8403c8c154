// The recursive mutex of locks held across pauses, visible to the clock of the test programs.
#include "platform/clock_seam.h"
#include "platform/platform.h"

namespace rmspi::platform {

bool RecursiveMutex::ready(const void* context, bool consume) {
    auto* self = const_cast<RecursiveMutex*>(static_cast<const RecursiveMutex*>(context));
    return consume ? self->try_lock() : !self->held_.load(std::memory_order_acquire);
}

bool RecursiveMutex::systemLock(void* context, std::uint32_t) {
    auto* self = static_cast<RecursiveMutex*>(context);
    self->mutex_.lock();
    ++self->depth_;
    self->held_.store(true, std::memory_order_release);
    return true;
}

void RecursiveMutex::lock() {
    if (try_lock()) return;
    // On a clock of the test programs a thread that finds the lock taken waits through the
    // clock, so that the holder's pause can pass; the check takes the lock when it is free.
    (void)clock::wait(kInfinite, &RecursiveMutex::ready, this, &RecursiveMutex::systemLock, this);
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
    // A thread waiting for it on a clock of the test programs looks again now.
    clock::changed();
}

}  // namespace rmspi::platform
