// One overlapped read on the data pipe with a time limit of its own, outside the bulk reader.
#include "usb/timed_read.h"

namespace rmspi::usb {

TimedReadOutcome readWithin(DeviceHandle device, std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t timeoutMs) {
    TimedReadOutcome outcome;
    KernelDriver& driver = kernelDriver();
    OverlappedRead read;  // a fresh manual-reset event, not signalled
    if (!driver.startRead(device, buffer, length, read)) return outcome;
    outcome.started = true;
    outcome.inTime = read.event.wait(timeoutMs);
    if (!outcome.inTime) driver.cancelRead(device, read);
    // Completed now, by itself or through the cancel: this does not block.
    outcome.succeeded = driver.overlappedResult(device, read, &outcome.transferred, true);
    return outcome;
}

}  // namespace rmspi::usb
