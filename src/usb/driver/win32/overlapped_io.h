// Overlapped I/O on the scanner's handles: handle mapping, cancellation, and the one place where
// a cancelled request is waited for until the system no longer touches its memory.
#pragma once

#include <windows.h>

#include <cstdint>

#include "usb/kernel_driver.h"

namespace rmspi::usb::win32 {

// A device handle is the system's HANDLE carried as an integer. INVALID_HANDLE_VALUE is all
// ones, which is kInvalidHandle, so a failed CreateFile maps onto "not open" unchanged.
inline HANDLE toHandle(DeviceHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline DeviceHandle toDeviceHandle(HANDLE handle) { return reinterpret_cast<DeviceHandle>(handle); }

// True for a value that cannot name an open file. The all-ones value is also the pseudo
// handle of the current process, which CloseHandle accepts silently, so it is refused here
// rather than passed on; 0 is never returned by CreateFile.
inline bool unusable(DeviceHandle handle) { return handle == kInvalidHandle || handle == 0; }

// Asks the system to cancel the request of `overlapped` on `file`, whichever thread started it;
// with `overlapped` null, every request in flight on `file`. False when the system found
// nothing to cancel. The cancelled requests complete asynchronously, with their events set.
bool cancelIo(HANDLE file, OVERLAPPED* overlapped);

// True while the system still owns `overlapped` (its request has not completed).
bool pending(const OVERLAPPED& overlapped);

// Cancels the request of `overlapped` if it is still pending and waits for the completion that
// the cancel brings, renewing the cancel now and then (a driver may have queued the request
// only after the first one). `event` is the request's manual-reset completion event. Returns
// true once the request has completed; false only when a driver kept a cancelled request
// beyond kCancelLimitMs, which Windows treats as a driver fault: the request's memory then
// still belongs to the system, and the caller must take the result with a waiting
// GetOverlappedResult before reusing it.
inline constexpr std::uint32_t kCancelLimitMs = 30000;
bool cancelAndComplete(HANDLE file, OVERLAPPED& overlapped, HANDLE event);

}  // namespace rmspi::usb::win32
