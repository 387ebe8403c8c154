// One overlapped read on the data pipe with a time limit of its own, outside the bulk reader.
#include "usb/timed_read.h"

#include <algorithm>

#include "platform/platform.h"
#include "usb/work_cancel.h"

namespace rmspi::usb {

namespace {

// How often a cancellable wait looks whether it has been cancelled.
constexpr std::uint32_t kCancelLookMs = 50;

// The read's event within the limit; on a thread whose work may be cancelled, in slices, so
// that a cancel ends the wait at once instead of at its limit.
bool waitForRead(OverlappedRead& read, std::uint32_t timeoutMs) {
    if (cancelRequestedHere()) return false;
    if (!armedForCancel()) return read.event.wait(timeoutMs);
    const std::uint64_t deadline = platform::monotonicMs() + timeoutMs;
    for (;;) {
        const std::uint64_t now = platform::monotonicMs();
        const auto left = static_cast<std::uint32_t>(deadline > now ? deadline - now : 0);
        if (read.event.wait(std::min(left, kCancelLookMs))) return true;
        if (left <= kCancelLookMs || cancelRequestedHere()) return false;
    }
}

}  // namespace

TimedReadOutcome readWithin(DeviceHandle device, std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t timeoutMs) {
    TimedReadOutcome outcome;
    KernelDriver& driver = kernelDriver();
    OverlappedRead read;  // a fresh manual-reset event, not signalled
    if (!driver.startRead(device, buffer, length, read)) return outcome;
    outcome.started = true;
    outcome.inTime = waitForRead(read, timeoutMs);
    if (!outcome.inTime) driver.cancelRead(device, read);
    // Completed now, by itself or through the cancel: this does not block.
    outcome.succeeded = driver.overlappedResult(device, read, &outcome.transferred, true);
    return outcome;
}

}  // namespace rmspi::usb
