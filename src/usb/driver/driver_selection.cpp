// Which kernel-driver backend the library talks to.
#include <atomic>

#include "diagnostics/session_log.h"
#include "platform/platform.h"
#include "usb/driver/recording_driver.h"
#include "usb/driver/replay_driver.h"
#include "usb/driver/virtual_driver.h"
#include "usb/kernel_driver.h"
#if defined(_WIN32)
#include "usb/driver/win32/win32_driver.h"
#endif

namespace rmspi::usb {

std::atomic<KernelDriver*> replacedKernelDriver{nullptr};

namespace {

// RMSPI_REPLAY=FILE: the session log at FILE played back instead of any device. Decided once
// per process, as the backend is.
KernelDriver* replayBackend() {
    static KernelDriver* chosen = [] {
        const auto path = platform::environmentVariable("RMSPI_REPLAY");
        return path && !path->empty() ? &replayKernelDriver(*path) : nullptr;
    }();
    return chosen;
}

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

// The backend the calls go to, unrecorded.
KernelDriver& backend() {
    if (KernelDriver* chosen = replacedKernelDriver.load(std::memory_order_acquire)) return *chosen;
    if (KernelDriver* replay = replayBackend()) return *replay;
    return chosenBackend();
}

}  // namespace

KernelDriver& kernelDriver() {
    // With a session log running every call passes through its recorder.
    if (diagnostics::logging()) return recordingKernelDriver(backend);
    return backend();
}


}  // namespace rmspi::usb
