// The scanner's real kernel driver as a backend of the kernel-driver seam, for the selector.
#include "usb/driver/win32/win32_driver.h"

#include <windows.h>

#include <atomic>
#include <cassert>
#include <new>

#include "platform/never_destroyed.h"
#include "platform/platform.h"
#include "usb/driver/win32/device_interfaces.h"
#include "usb/driver/win32/overlapped_io.h"

namespace rmspi::usb {

namespace {

using win32::toHandle;
using win32::unusable;

}  // namespace

std::atomic<std::uint32_t> ioControlLimitMs{kIoControlLimitMs};

namespace {

// What a read in flight keeps in its record's backend storage: the system's overlapped record,
// which must stay at one address until the read has completed.
struct NativeRead {
    OVERLAPPED overlapped;
};
static_assert(sizeof(NativeRead) <= sizeof(OverlappedRead::nativeRecord));
static_assert(alignof(NativeRead) <= alignof(OverlappedRead));

// The read's overlapped record, or null for a record whose latest read was never started.
OVERLAPPED* startedRead(OverlappedRead& read) {
    auto* native = static_cast<NativeRead*>(read.backendData);
    return native != nullptr ? &native->overlapped : nullptr;
}

HANDLE eventOf(OverlappedRead& read) { return static_cast<HANDLE>(read.event.nativeHandle()); }

// "A device which does not exist was specified": what a gone device's calls may fail with.
// Some headers (mingw-w64's) leave it out.
constexpr DWORD kNoSuchDevice = 433;

// Why the system failed a call, as the seam tells it: a device that is gone (unplugged, or
// the handle names none), a cancelled request, or any other failure.
IoStatus failureOf(DWORD error) {
    switch (error) {
        case ERROR_OPERATION_ABORTED:
            return IoStatus::Cancelled;
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case kNoSuchDevice:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_COMMAND:
            return IoStatus::NoDevice;
        default:
            return IoStatus::Failed;
    }
}

class Win32Driver final : public KernelDriver {
public:
    EnumStatus interfacePath(std::uint32_t member, std::string& path) override {
        return win32::presentInterfacePath(win32::kScannerInterfaceClass, member, path);
    }

    DeviceHandle open(const std::string& path, bool overlapped) override {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        return win32::toDeviceHandle(file);
    }

    bool close(DeviceHandle handle) override {
        if (unusable(handle)) return false;
        // Reads still in flight end cancelled (their events are set), whichever thread started
        // them; their owners take the results as usual.
        (void)win32::cancelIo(toHandle(handle), nullptr);
        return CloseHandle(toHandle(handle)) != FALSE;
    }

    IoStatus ioControl(DeviceHandle handle, std::uint32_t code, const void* in,
                       std::uint32_t inLength, void* out, std::uint32_t outLength,
                       std::uint32_t* bytesReturned) override {
        if (bytesReturned != nullptr) *bytesReturned = 0;
        if (unusable(handle)) return IoStatus::NoDevice;
        // The data pipe is opened for overlapped I/O, and on such a handle the system wants an
        // overlapped record with an event for every request; the call is made synchronous by
        // waiting for that event here.
        platform::Event done(true, false);
        HANDLE event = static_cast<HANDLE>(done.nativeHandle());
        if (event == nullptr) return IoStatus::Failed;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        HANDLE file = toHandle(handle);
        DWORD returned = 0;
        if (DeviceIoControl(file, code, const_cast<void*>(in), inLength, out, outLength,
                            &returned, &overlapped)) {
            if (bytesReturned != nullptr) *bytesReturned = returned;
            return IoStatus::Ok;
        }
        if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) return failureOf(error);

        bool inTime = WaitForSingleObject(
            event, ioControlLimitMs.load(std::memory_order_relaxed)) == WAIT_OBJECT_0;
        if (!inTime) inTime = !win32::pending(overlapped);  // finished as the wait gave up
        if (!inTime) (void)win32::cancelAndComplete(file, overlapped, event);
        // Complete by now, except behind a driver that holds a cancelled request: then this
        // waits, since the record on this stack and `out` are the system's until it is done.
        const bool ok = GetOverlappedResult(file, &overlapped, &returned, TRUE) != FALSE;
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!inTime) return IoStatus::Failed;
        if (!ok) return failureOf(error);
        if (bytesReturned != nullptr) *bytesReturned = returned;
        return IoStatus::Ok;
    }

    IoStatus startRead(DeviceHandle handle, void* buffer, std::uint32_t length,
                       OverlappedRead& read) override {
        // Starting a record's read again while the system still owns its overlapped record
        // would corrupt the read in flight.
        assert(startedRead(read) == nullptr || !win32::pending(*startedRead(read)));
        read.completed.store(0, std::memory_order_relaxed);
        read.transferred = 0;
        read.status = IoStatus::Failed;
        read.backendData = nullptr;
        read.event.reset();
        // Without its event the read's completion could be neither waited for nor cancelled.
        HANDLE event = eventOf(read);
        if (unusable(handle)) return IoStatus::NoDevice;
        if (event == nullptr) return IoStatus::Failed;

        auto* native = new (read.nativeRecord) NativeRead{};
        native->overlapped.hEvent = event;
        // No byte count here: for an overlapped read it is taken from the result.
        if (!ReadFile(toHandle(handle), buffer, length, nullptr, &native->overlapped)) {
            if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) {
                // Refused: nothing is in flight, and the record must not read as signalled.
                read.event.reset();
                return failureOf(error);
            }
        }
        // Started (perhaps already complete): the system signals the event when it is done.
        read.backendData = native;
        return IoStatus::Ok;
    }

    void cancelRead(DeviceHandle handle, OverlappedRead& read) override {
        OVERLAPPED* overlapped = startedRead(read);
        if (overlapped == nullptr) return;  // nothing in flight
        // Only a driver that keeps a cancelled read beyond the cancel limit makes this return
        // first; the waiting overlappedResult every caller takes next then holds the buffer
        // back until the driver lets go of it.
        (void)win32::cancelAndComplete(toHandle(handle), *overlapped, eventOf(read));
    }

    IoStatus overlappedResult(DeviceHandle handle, OverlappedRead& read,
                              std::uint32_t* transferred, bool wait) override {
        if (transferred != nullptr) *transferred = 0;
        OVERLAPPED* overlapped = startedRead(read);
        // A read that was never started is never waited for: nothing would complete it.
        if (overlapped == nullptr) return IoStatus::Failed;
        if (!wait && win32::pending(*overlapped)) return IoStatus::Failed;
        DWORD count = 0;
        const bool ok = GetOverlappedResult(toHandle(handle), overlapped, &count,
                                            wait ? TRUE : FALSE) != FALSE;
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && error == ERROR_IO_INCOMPLETE) return IoStatus::Failed;
        read.transferred = count;
        read.status = ok ? IoStatus::Ok : failureOf(error);
        read.completed.store(1, std::memory_order_release);
        if (transferred != nullptr) *transferred = count;
        return read.status;
    }
};

}  // namespace

KernelDriver& win32KernelDriver() {
    // Never destroyed: an acquisition thread may still be reading while the process exits and
    // static objects are torn down.
    static platform::NeverDestroyed<Win32Driver> driver;
    return driver.get();
}


}  // namespace rmspi::usb
