// A cancel while StartScan calibrates: the library ends the calibration when StopScan is
// called from another thread, which a signal handler must not do itself. A helper thread
// waits for the cancel during the start and calls StopScan for whoever raised it.
#include "start_watch.h"

#include <system_error>

#include "cancel_request.h"
#include "debug.h"

namespace rmspi::sane {

StartWatch::StartWatch(const host::Exports& library) : library_(library) {
    try {
        helper_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        debug(kDebugInfo, "no thread to watch for a cancel: a cancel takes effect once the scanner has started");
    }
}

void StartWatch::watch() {
    waitForCancelOrWake();
    // Woken by the end of the start, StartScan is over: the host's thread stops the scan.
    if (ended_.load(std::memory_order_acquire) || !cancelRequested()) return;
    RmspiStatusRecord record{};
    library_.stopScan(&record);
}

void StartWatch::end() {
    if (!helper_.joinable()) return;
    ended_.store(true, std::memory_order_release);
    wakeCancelWaiter();
    helper_.join();
}

}  // namespace rmspi::sane
