// One overlapped read on the data pipe with a time limit of its own, outside the bulk reader.
#pragma once

#include <cstdint>

#include "usb/kernel_driver.h"

namespace rmspi::usb {

struct TimedReadOutcome {
    bool started = false;      // the driver accepted the read
    bool inTime = false;       // it completed within the limit
    bool succeeded = false;    // the driver reported success
    std::uint32_t transferred = 0;

    // Completed in time and successfully with exactly `length` bytes.
    bool complete(std::uint32_t length) const {
        return inTime && succeeded && transferred == length;
    }
};

// Reads `length` bytes into `buffer` with one overlapped read marked by an event of its own,
// waiting up to `timeoutMs` for it. A read still in flight at the limit is cancelled and
// completed before this returns, so the caller may reuse or release `buffer` at once.
// Blocks at most `timeoutMs` plus the driver's cancel. Any thread; one read per call.
TimedReadOutcome readWithin(DeviceHandle device, std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t timeoutMs);

}  // namespace rmspi::usb
