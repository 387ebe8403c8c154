// The scanner's real kernel driver as a backend of the kernel-driver seam, for the selector.
#pragma once

#include <atomic>
#include <cstdint>

#include "usb/kernel_driver.h"

namespace rmspi::usb {

// The Win32 backend: the kernel driver reached through device setup, CreateFile,
// DeviceIoControl and overlapped ReadFile. The backend selector returns it from
// kernelDriver() on Windows unless the virtual scanner is configured. It keeps no state of its
// own (every handle and read record belongs to the caller), lives for the whole process and
// is never destroyed, so an acquisition thread may still use it while the process exits.
//
// A read record it serves must carry a manual-reset event: the system signals that event
// itself when the read completes, so the record's completion fields are filled only when the
// result is taken through overlappedResult.
KernelDriver& win32KernelDriver();

// A control request is answered by the driver at once; this only ends the wait on a driver
// that stopped answering (the request is then cancelled and fails), long after any request
// the scanner serves.
inline constexpr std::uint32_t kIoControlLimitMs = 10000;

// The limit in force (kIoControlLimitMs); changed only by the test hooks.
extern std::atomic<std::uint32_t> ioControlLimitMs;

}  // namespace rmspi::usb
