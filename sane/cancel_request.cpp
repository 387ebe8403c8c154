// The frontend's request to end the scan: raised by sane_cancel, which may run in a signal
// handler or on another thread, and taken by the scan's own calls.
#include "cancel_request.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>

namespace rmspi::sane {

namespace {

// The library keeps one scanner for the process, so one request serves.
std::atomic<int> cancelFlag{0};
static_assert(std::atomic<int>::is_always_lock_free, "raised from signal handlers");

// A semaphore, because posting one is among the few things a signal handler may do. Made
// when the backend is loaded, before any frontend call can raise a request.
struct WakeUp {
    sem_t semaphore;
    WakeUp() { sem_init(&semaphore, 0, 0); }
    ~WakeUp() { sem_destroy(&semaphore); }
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;
};
WakeUp wakeUp;

}  // namespace

void requestCancel() noexcept {
    cancelFlag.store(1, std::memory_order_release);
    sem_post(&wakeUp.semaphore);
}

bool cancelRequested() noexcept { return cancelFlag.load(std::memory_order_acquire) != 0; }

bool takeCancelRequest() noexcept { return cancelFlag.exchange(0, std::memory_order_acq_rel) != 0; }

void clearCancelRequest() noexcept {
    cancelFlag.store(0, std::memory_order_release);
    while (sem_trywait(&wakeUp.semaphore) == 0) {
    }
}

void waitForCancelOrWake() noexcept {
    // A signal handled on this thread interrupts the wait; it goes on.
    while (sem_wait(&wakeUp.semaphore) != 0 && errno == EINTR) {
    }
}

void wakeCancelWaiter() noexcept { sem_post(&wakeUp.semaphore); }

}  // namespace rmspi::sane
