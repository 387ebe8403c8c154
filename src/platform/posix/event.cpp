// Manual- and auto-reset events built on a mutex and a condition variable.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock_seam.h"
#include "platform/platform.h"

namespace rmspi::platform {

struct Event::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    bool manualReset;
    bool signalled;  // guarded by mutex

    void signal() {
        // Notified under the lock: a waiter released by this set may destroy the event as soon
        // as its wait returns (a completed read's record is freed right away), and it cannot
        // return before the lock is released, after which set() no longer touches the event.
        std::lock_guard lock(mutex);
        signalled = true;
        // An auto-reset event lets exactly one waiter through, so waking them all would only
        // make the others go back to sleep.
        if (manualReset)
            changed.notify_all();
        else
            changed.notify_one();
    }

    // Blocks on the condition variable until set (true) or the limit passes (false).
    static bool systemWait(void* context, std::uint32_t timeoutMs) {
        auto* self = static_cast<Impl*>(context);
        std::unique_lock lock(self->mutex);
        const auto isSignalled = [self] { return self->signalled; };
        if (timeoutMs == kInfinite) {
            self->changed.wait(lock, isSignalled);
        } else {
            // A deadline on the steady clock keeps spurious wake-ups and clock changes from
            // stretching or shortening the limit.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            if (!self->changed.wait_until(lock, deadline, isSignalled)) return false;
        }
        if (!self->manualReset) self->signalled = false;
        return true;
    }

    // The clock's check: set, and (for the waiter itself) taken when auto-reset.
    static bool ready(const void* context, bool consume) {
        auto* self = const_cast<Impl*>(static_cast<const Impl*>(context));
        std::lock_guard lock(self->mutex);
        if (!self->signalled) return false;
        if (consume && !self->manualReset) self->signalled = false;
        return true;
    }
};

Event::Event(bool manualReset, bool initiallySet)
    : impl_(new Impl{{}, {}, manualReset, initiallySet}) {}

Event::~Event() = default;

void Event::set() {
    impl_->signal();
    // A waiter on a clock of the test programs blocks on that clock, not on the event. It may
    // have seen the event set and destroyed it by now: only the clock is touched here.
    clock::changed();
}

void Event::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->signalled = false;
}

bool Event::wait(std::uint32_t timeoutMs) {
    return clock::wait(timeoutMs, &Impl::ready, impl_.get(), &Impl::systemWait, impl_.get());
}

}  // namespace rmspi::platform
