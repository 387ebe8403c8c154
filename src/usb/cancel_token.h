// One cancel for a StartScan's and its scan's device work, asked for from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace rmspi::usb {

class Transfer;

// The cancel of one piece of device work: a StartScan (its calibration captures, the 48-bit
// white reference, programming and starting the scanner) and the scan it starts (the
// acquisition thread's ready wait and bulk reads). Every device operation of that work is
// given the token; once it is cancelled, the reads in flight end Cancelled at once (the
// cancel itself cancels them), and the control exchanges, ready waits, pauses and reads of
// the work end at their next step without sending anything more. A token is cancelled once
// and stays so: the next StartScan makes a new one.
//
// \threadsafe: cancel() from any thread; the rest from the threads doing the work.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;
    ~CancelToken();

    // Cancels the work: marks the token, cancels every read registered with it (each has
    // completed when this returns) and ends its pauses. True the first time.
    bool cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Waits `ms`, or less when the token is cancelled meanwhile: false when cut short (or
    // when it already was cancelled).
    bool pause(std::uint32_t ms) const;

private:
    friend class Transfer;
    // A read in flight registers here so that a cancel reaches it. False when the token is
    // already cancelled: the transfer then cancels its read itself.
    bool enlist(Transfer& transfer) const;
    // From here on a cancel no longer touches the transfer's read (a cancel under way has
    // completed it by the time this returns).
    void delist(Transfer& transfer) const;

    std::atomic<bool> cancelled_{false};
    mutable platform::Event wake_{true, false};
    // The reads in flight, linked through the transfers: they belong to the work, which holds
    // the token as something it looks at, hence mutable.
    mutable std::mutex mutex_;              // guards the list, held while a cancel runs
    mutable Transfer* enlisted_ = nullptr;
};

}  // namespace rmspi::usb
