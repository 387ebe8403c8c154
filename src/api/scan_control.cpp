// The scan exports StartScan, ReadScannedData and StopScan: start a scan run (what to
// calibrate, then run it), deliver its lines, stop it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/call_log.h"
#include "api/export_guard.h"
#include "api/scan_start.h"
#include "api/scan_stop.h"
#include "pipeline/delivery.h"
#include "pipeline/mode_table.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "rmspi.h"
#include "state/operation_result.h"
#include "state/scanner_state.h"

namespace rmspi::api {

namespace {

// How long a StopScan from another thread waits for a delivery of the run to leave before it
// leaves the run to that delivery (which releases it when it is done).
constexpr std::uint32_t kDeliveryLeaveWaitMs = 5000;

// One delivery at a time: lines are taken from one ring in one order, so a second host
// thread's ReadScannedData while another delivers is refused (result 0, status 47, nothing
// taken) instead of sharing lines between the two or handing one over twice. A call from the
// delivery's own progress routine is part of that delivery and goes on. The guard holds the
// id of the process whose thread delivers: in a child made by fork() while a thread of the
// parent delivered, that thread does not exist, and the child's own deliveries go on.
std::atomic<std::uint32_t> deliveringProcess{0};
thread_local int deliveringHere = 0;

class DeliveryTurn {
public:
    DeliveryTurn() {
        if (deliveringHere == 0) {
            const std::uint32_t self = platform::processId();
            std::uint32_t holder = 0;
            // A holder of another process is a thread of the parent, which is not here: its
            // turn is taken over.
            while (!deliveringProcess.compare_exchange_weak(holder, self,
                                                            std::memory_order_acq_rel)) {
                if (holder == self) return;  // another thread of this process delivers
            }
        }
        ++deliveringHere;
        taken_ = true;
    }
    ~DeliveryTurn() {
        if (taken_ && --deliveringHere == 0) deliveringProcess.store(0, std::memory_order_release);
    }
    DeliveryTurn(const DeliveryTurn&) = delete;
    DeliveryTurn& operator=(const DeliveryTurn&) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_ = false;
};

std::int32_t readScannedData(RmspiReadScannedData& record) {
    const DeliveryTurn turn;
    if (!turn.taken()) {
        record.status = StatusScanRunning;
        record.linesDelivered = 0;
        return 0;
    }
    // The delivery holds the run while it reads: a StopScan from another thread stops it,
    // but its memory stays until this delivery lets go of it.
    std::shared_ptr<ScanRun> run;
    {
        std::lock_guard lock(scanner.mutex);
        if (!scanner.starting) run = scanner.run;
        // A run delivers only for the plan it was started from: after new parameters (taken
        // once its thread has ended) the host sizes its buffer by them, and no line of the
        // run's own length may land in it. The run has no more lines for this host: a failed
        // one answers as failed, an ended one as read to its end.
        if (run && run->sharedPlan() != scanner.plan) {
            record.status = StatusAcquisitionFailed;
            record.linesDelivered = 0;
            return run->acquisitionFailed.load(std::memory_order_acquire) != 0 ? 0 : 1;
        }
        if (run) run->deliveryEntered();
    }
    if (!run) {
        // No scan to read (none started, or stopped, or its start not yet answered).
        scanner.markDeliveryReplaced();
        record.status = StatusAcquisitionFailed;
        record.linesDelivered = 0;
        return 0;
    }
    struct Leave {
        ScanRun& run;
        ~Leave() { run.deliveryLeft(); }
    } leave{*run};
    const pipeline::ModePipeline* mode = pipeline::findModePipeline(run->plan().colourMode);
    return pipeline::deliverLines(*run, mode != nullptr ? mode->lineConverter : nullptr, record,
                                  scanner.deliveryEpoch);
}

std::int32_t stopScan(RmspiStatusRecord& record) {
    record.status = StatusOk;
    std::shared_ptr<ScanRun> starting;
    {
        std::lock_guard lock(scanner.mutex);
        if (scanner.starting) starting = scanner.run;
    }
    // A StartScan under way on another thread: this is its cancel. The StartScan answers 0
    // with status 42, and the host's StopScan after it is the stop.
    if (starting) {
        (void)starting->cancel.cancel();
        return 1;
    }
    return stopScanRun(false) ? 1 : 0;
}

}  // namespace

bool stopScanRun(bool onlyWithThread) {
    std::shared_ptr<ScanRun> run;
    {
        std::lock_guard lock(scanner.mutex);
        if (onlyWithThread && !(scanner.run && scanner.run->threadExists())) return false;
        run = std::move(scanner.run);
        scanner.run.reset();
        // Until the next SetParameters there is no plan to start a scan from.
        scanner.planArmed = false;
        scanner.markDeliveryReplaced();
    }
    if (run) {
        // No delivery takes the run from here on; one that took it before sees the stop.
        run->requestStop();
        run->joinThread();
        // A delivery on another thread leaves at its next step; one on this thread (the stop
        // comes from its progress routine) leaves when the routine returns.
        if (deliveringHere == 0) (void)run->awaitDeliveriesGone(kDeliveryLeaveWaitMs);
    }
    OperationResult result(0);
    // The run's memory goes with the last user: this call, or a delivery that still holds it.
    return result.store(protocol::ProcessCommandSetEndScan(scanner.session.target()));
}

}  // namespace rmspi::api

extern "C" RMSPI_API std::int32_t RMSPI_CALL StartScan(RmspiStartScan* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("StartScan", record,
                                     [record] { return rmspi::api::startScan(*record); });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL ReadScannedData(RmspiReadScannedData* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("ReadScannedData", record,
                                     [record] { return rmspi::api::readScannedData(*record); });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL StopScan(RmspiStatusRecord* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("StopScan", record, [record] { return rmspi::api::stopScan(*record); });
}
