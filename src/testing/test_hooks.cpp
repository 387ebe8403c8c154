// What a test may change in the library beyond its exports: the seams' setters.
#include "testing/test_hooks.h"

#include "api/scan_start.h"
#include "calibration/settings.h"
#include "protocol/control_exchange.h"
#include "usb/bulk_reader.h"
#if defined(_WIN32)
#include "usb/driver/win32/win32_driver.h"
#endif

namespace rmspi::testing {

namespace {
calibration::CalibrationFaults injected;
}  // namespace

void setKernelDriver(usb::KernelDriver* driver) {
    usb::replacedKernelDriver.store(driver, std::memory_order_release);
}

void setBulkReadTimeoutMs(std::uint32_t milliseconds) {
    usb::bulkReadTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

void setBusyLimitMs(std::uint32_t milliseconds) {
    protocol::busyLimitMs.store(milliseconds, std::memory_order_relaxed);
}

#if defined(_WIN32)
void setIoControlLimitMs(std::uint32_t milliseconds) {
    usb::ioControlLimitMs.store(milliseconds, std::memory_order_relaxed);
}
#endif

void setSettingsFilePath(const std::string& path) { calibration::replaceSettingsFilePath(path); }

void setCalibrationFaults(const calibration::CalibrationFaults& faults) {
    // Set before StartScan, on the host's thread: the calibration copies them as it starts.
    injected = faults;
    api::injectCalibrationFaults(&injected);
}

}  // namespace rmspi::testing
