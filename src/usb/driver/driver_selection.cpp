// Which kernel-driver backend the library talks to, and the test hook that replaces it.
#include <atomic>

#include "platform/platform.h"
#include "usb/driver/virtual_driver.h"
#include "usb/kernel_driver.h"
#if defined(_WIN32)
#include "usb/driver/win32/win32_driver.h"
#endif

namespace rmspi::usb {

namespace {

std::atomic<KernelDriver*> driverOverride{nullptr};

#if defined(_WIN32)
// The virtual scanner when RMSPI_VIRTUAL_SCANNER is set (to anything, even nothing), else the
// scanner's kernel driver. Decided once per process: handles of one backend mean nothing to
// the other.
KernelDriver& chosenBackend() {
    static KernelDriver& chosen = platform::environmentVariable("RMSPI_VIRTUAL_SCANNER")
                                      ? virtualKernelDriver()
                                      : win32KernelDriver();
    return chosen;
}
#else
// POSIX has no kernel driver of the scanner: the virtual scanner stands in for it.
KernelDriver& chosenBackend() { return virtualKernelDriver(); }
#endif

}  // namespace

KernelDriver& kernelDriver() {
    if (KernelDriver* chosen = driverOverride.load(std::memory_order_acquire)) return *chosen;
    return chosenBackend();
}

namespace testing {

void setKernelDriver(KernelDriver* driver) {
    driverOverride.store(driver, std::memory_order_release);
}

}  // namespace testing

}  // namespace rmspi::usb
