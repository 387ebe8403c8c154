// Finding the scanners the kernel driver presents and opening and closing the data pipe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "usb/kernel_driver.h"

namespace rmspi::usb {

// Enumeration members examined: 0..127, one path table entry each.
inline constexpr std::uint32_t kMaxMembers = 128;
// One entry holds a path of at most 255 characters and its terminator.
inline constexpr std::uint32_t kPathEntryBytes = 256;
// Port address every caller passes; the kernel-driver access does not use it.
inline constexpr std::uint32_t kPortAddress = 888;
// Attempts one open makes until a caller sets the count (they all set it to 1).
inline constexpr std::uint32_t kInitialRetryCount = 200;
// Pause before each open attempt, so that a device that just appeared can settle.
inline constexpr std::uint32_t kOpenAttemptPauseMs = 5;

using PathEntry = std::array<char, kPathEntryBytes>;

// Module state of the device layer, alive while the library is loaded. Entry m holds the
// interface path of member m when its interface could be opened at the last enumeration,
// else it is empty (first byte 0). Touched only by the functions below, which serialise.
extern std::array<PathEntry, kMaxMembers> devicePathTable;
extern std::uint32_t deviceCount;  // entries filled by the last enumeration
extern std::uint32_t retryCount;   // attempts of one OpenDataPipe
extern PathEntry pipePath;         // the data pipe path of the latest open attempt

// Rebuilds the path table from the present interfaces of the scanner class (members 0..127;
// a member whose path does not fit its entry, or that cannot be described or opened, is
// skipped) and writes the member index of every entry filled into `indexList`, in
// increasing order. Returns the count. Each found interface is opened and closed once.
std::uint32_t EnumerateScanners(std::uint32_t portType, std::span<std::uint32_t, kMaxMembers> indexList);

// Opens the data pipe of member `memberIndex` (0..127; others fail): up to retryCount
// attempts, each a 5 ms sleep, a fresh enumeration and, when the member's entry is filled,
// an open of entry path + "\PIPE00" (overlapped when `overlapped` is 1). Returns the handle
// or kInvalidHandle. A pipe path that would not fit pipePath fails the attempt.
// Blocks for about 5 ms per attempt.
DeviceHandle OpenDataPipe(std::uint32_t portType, std::uint32_t portAddress,
                          std::uint32_t memberIndex, std::uint32_t overlapped);

// get == 1: *value = retryCount; otherwise retryCount = *value.
void AccessRetryCount(std::uint32_t get, std::uint32_t* value);

// Closes the data pipe; returns the close call's success.
bool CloseScanner(DeviceHandle handle, std::uint32_t portType);

}  // namespace rmspi::usb
