// Overlapped I/O on the scanner's handles: handle mapping, cancellation, and the one place where
// a cancelled request is waited for until the system no longer touches its memory.
#include "usb/driver/win32/overlapped_io.h"

namespace rmspi::usb::win32 {

namespace {

// Between renewals of a cancel, so that a request the driver queued only after an earlier
// cancel is caught within this time.
constexpr DWORD kCancelRenewMs = 1000;

using CancelIoExFunction = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);

// CancelIoEx exists from Vista on. It is looked up rather than imported so that the library
// still loads where it is missing; CancelIo serves there.
CancelIoExFunction cancelIoEx() {
    static const CancelIoExFunction function = [] {
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        FARPROC address = kernel != nullptr ? GetProcAddress(kernel, "CancelIoEx") : nullptr;
        // Through the generic function pointer type: the address is of exactly this type.
        return reinterpret_cast<CancelIoExFunction>(reinterpret_cast<void (*)()>(address));
    }();
    return function;
}

}  // namespace

bool cancelIo(HANDLE file, OVERLAPPED* overlapped) {
    if (CancelIoExFunction cancel = cancelIoEx()) return cancel(file, overlapped) != FALSE;
    return CancelIo(file) != FALSE;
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
