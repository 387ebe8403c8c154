// Kernel-driver backend that reaches the virtual scanner (always on POSIX; on Windows when asked).
#include <atomic>
#include <mutex>

#include "platform/never_destroyed.h"
#include "platform/platform.h"
#include "usb/driver/virtual_driver.h"
#include "usb/kernel_driver.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::usb {

namespace {

// Runs with the virtual scanner's lock held, on whichever thread completes the read: it only
// fills the record and signals it.
void completeRead(void* context, std::uint32_t transferred, vscan::ReadEnd end) {
    auto& read = *static_cast<OverlappedRead*>(context);
    read.transferred = transferred;
    read.status = end == vscan::ReadEnd::Done        ? IoStatus::Ok
                  : end == vscan::ReadEnd::Cancelled ? IoStatus::Cancelled
                                                     : IoStatus::NoDevice;
    read.completed.store(1, std::memory_order_release);
    read.event.set();
}

vscan::Handle toModel(DeviceHandle handle) {
    return handle == kInvalidHandle ? vscan::kNoHandle : static_cast<vscan::Handle>(handle);
}

class VirtualDriver final : public KernelDriver {
public:
    EnumStatus interfacePath(std::uint32_t member, std::string& path) override {
        ensureConfigured();
        return vscan::interfacePath(member, path) == vscan::ListResult::Ok ? EnumStatus::Ok
                                                                            : EnumStatus::NoMoreItems;
    }

    DeviceHandle open(const std::string& path, bool overlapped) override {
        ensureConfigured();
        const vscan::Handle handle = vscan::open(path, overlapped);
        return handle == vscan::kNoHandle ? kInvalidHandle : static_cast<DeviceHandle>(handle);
    }

    bool close(DeviceHandle handle) override { return vscan::close(toModel(handle)); }

    IoStatus ioControl(DeviceHandle handle, std::uint32_t code, const void* in,
                       std::uint32_t inLength, void* out, std::uint32_t outLength,
                       std::uint32_t* bytesReturned) override {
        std::uint32_t returned = 0;
        const bool ok = vscan::ioControl(toModel(handle), code, in, inLength, out, outLength, &returned);
        if (bytesReturned != nullptr) *bytesReturned = returned;
        return failedAs(ok, handle);
    }

    IoStatus startRead(DeviceHandle handle, void* buffer, std::uint32_t length,
                       OverlappedRead& read) override {
        // As a new overlapped operation does: the record reads "not completed" from here on.
        read.completed.store(0, std::memory_order_relaxed);
        read.transferred = 0;
        read.status = IoStatus::Failed;
        read.event.reset();
        return failedAs(vscan::startRead(toModel(handle), buffer, length, completeRead, &read),
                        handle);
    }

    void cancelRead(DeviceHandle handle, OverlappedRead& read) override {
        vscan::cancelRead(toModel(handle), &read);
    }

    IoStatus overlappedResult(DeviceHandle, OverlappedRead& read, std::uint32_t* transferred,
                              bool wait) override {
        if (read.completed.load(std::memory_order_acquire) == 0) {
            // Never wait for a read that is not in flight (never started, or refused): nothing
            // would ever complete it. A read that completed meanwhile has its event set.
            const bool waitable = wait && (vscan::readInFlight(&read) ||
                                           read.completed.load(std::memory_order_acquire) != 0);
            if (!waitable) {
                if (transferred != nullptr) *transferred = 0;
                return IoStatus::Failed;
            }
            read.event.wait(platform::kInfinite);
        }
        if (transferred != nullptr) *transferred = read.transferred;
        return read.status;
    }

private:
    // A failed call on a handle whose device is gone failed for that reason.
    static IoStatus failedAs(bool ok, DeviceHandle handle) {
        if (ok) return IoStatus::Ok;
        return vscan::deviceGone(toModel(handle)) ? IoStatus::NoDevice : IoStatus::Failed;
    }

    static void ensureConfigured() {
        static std::once_flag once;
        std::call_once(once, [] {
            vscan::configureOnce(platform::environmentVariable("RMSPI_VIRTUAL_SCANNER"));
        });
    }
};

}  // namespace

KernelDriver& virtualKernelDriver() {
    // Never destroyed: an acquisition thread may still be reading while the process exits
    // and static objects are torn down.
    static platform::NeverDestroyed<VirtualDriver> driver;
    return driver.get();
}

}  // namespace rmspi::usb
