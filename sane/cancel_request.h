// The frontend's request to end the scan: raised by sane_cancel, which may run in a signal
// handler or on another thread, and taken by the scan's own calls.
#pragma once

namespace rmspi::sane {

// Raises the request and wakes whoever waits for it. Async-signal-safe: an atomic store and
// a semaphore post.
void requestCancel() noexcept;

// Whether a request is raised; taking it lowers it.
bool cancelRequested() noexcept;
bool takeCancelRequest() noexcept;

// Lowers the request and forgets earlier wake-ups; only while nobody waits for them.
void clearCancelRequest() noexcept;

// Blocks until a request is raised or wakeCancelWaiter is called (either since the last
// clear). The one waiter's bound is its owner's promise to wake it.
void waitForCancelOrWake() noexcept;
void wakeCancelWaiter() noexcept;

}  // namespace rmspi::sane
