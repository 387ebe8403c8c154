// Overlapped I/O on the scanner's handles: handle mapping, cancellation, and the one place where
// a cancelled request is waited for until the system no longer touches its memory.
#include "usb/driver/win32/overlapped_io.h"

namespace rmspi::usb::win32 {

namespace {

// Between renewals of a cancel, so that a request the driver queued only after an earlier
// cancel is caught within this time.
constexpr DWORD kCancelRenewMs = 1000;

}  // namespace

bool cancelIo(HANDLE file, OVERLAPPED* overlapped) {
    // CancelIoEx, not CancelIo: the reads of a scan are cancelled one at a time, and a close
    // on the host's thread must reach the reads the acquisition thread started. Every system
    // the library supports has it.
    return CancelIoEx(file, overlapped) != FALSE;
}

bool pending(const OVERLAPPED& overlapped) {
    // The system writes Internal when the request completes, from another context, so every
    // look must reach memory.
    const auto& status = reinterpret_cast<const volatile ULONG_PTR&>(overlapped.Internal);
    return status == static_cast<ULONG_PTR>(STATUS_PENDING);
}

bool cancelAndComplete(HANDLE file, OVERLAPPED& overlapped, HANDLE event) {
    if (!pending(overlapped)) return true;
    (void)cancelIo(file, &overlapped);
    DWORD waited = 0;
    while (pending(overlapped)) {
        if (waited >= kCancelLimitMs) return false;
        const DWORD result = WaitForSingleObject(event, kCancelRenewMs);
        // The system sets the event only after it has written the status. Any other result
        // means a broken event, whose every further wait would fail at once: give up rather
        // than spin.
        if (result != WAIT_TIMEOUT) return !pending(overlapped);
        waited += kCancelRenewMs;
        (void)cancelIo(file, &overlapped);
    }
    return true;
}

}  // namespace rmspi::usb::win32
