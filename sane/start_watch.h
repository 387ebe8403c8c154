// A cancel while StartScan calibrates: the library ends the calibration when StopScan is
// called from another thread, which a signal handler must not do itself. A helper thread
// waits for the cancel during the start and calls StopScan for whoever raised it.
#pragma once

#include <atomic>
#include <thread>

#include "rmspi_host.hpp"

namespace rmspi::sane {

class StartWatch {
public:
    // Starts the helper; when no thread can be had, a cancel waits for StartScan's end.
    explicit StartWatch(const host::Exports& library);
    // Ends the watch: afterwards no StopScan comes from the helper.
    ~StartWatch() { end(); }
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;

    // StartScan has returned: the helper leaves, having stopped the scan if a cancel came
    // first. The caller then owes StopScan as after any StartScan.
    void end();

private:
    void watch();

    const host::Exports& library_;
    std::atomic<bool> ended_{false};
    std::thread helper_;
};

}  // namespace rmspi::sane
