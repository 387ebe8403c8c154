// The library's one process-wide state: the session, the current scan plan and the current
// scan run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "state/scan_plan.h"
#include "state/scan_run.h"
#include "state/session.h"

namespace rmspi {

// What the ABI's one state holds, each part with its own lifetime: the session (load to
// unload), the plan (SetParameters to the next; immutable, replaced whole) and the run
// (StartScan until StopScan and the last delivery let go of it).
struct ScannerState {
    ScannerState();
    ScannerState(const ScannerState&) = delete;
    ScannerState& operator=(const ScannerState&) = delete;
    ~ScannerState();

    Session session;

    // Guards the four fields below: held briefly by whoever looks at or replaces them, and no
    // other lock is taken while it is held (no device operation, no stop of a run), so that
    // a thread sees one plan and one run at a time and a fork() never meets it held.
    mutable platform::RecursiveMutex mutex;
    // The latest SetParameters' plan (GetParameters answers from it), and whether a StartScan
    // may use it: a StopScan disarms it until the next SetParameters.
    std::shared_ptr<const ScanPlan> plan;
    bool planArmed = false;
    // The latest StartScan's run, until StopScan takes it; `starting` while that StartScan has
    // not yet answered (a StopScan from another thread then cancels it).
    std::shared_ptr<ScanRun> run;
    bool starting = false;

    // Moves on whenever what a delivery reads is replaced or moved on under it: by
    // SetParameters, by a scan's start and stop, and by every delivery. A delivery compares it
    // across its call of the host's progress routine, which may call the exports.
    std::atomic<std::uint32_t> deliveryEpoch{0};

    std::shared_ptr<const ScanPlan> currentPlan() const;
    std::shared_ptr<ScanRun> currentRun() const;
    void markDeliveryReplaced() { deliveryEpoch.fetch_add(1, std::memory_order_acq_rel); }
};

// The one instance, alive from load to unload.
extern ScannerState scanner;

}  // namespace rmspi
