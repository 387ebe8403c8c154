// A raw scan for tests: what StartScan does, less the settings file and the calibration.
#include "support/raw_scan.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "api/scan_stop.h"
#include "pipeline/acquisition.h"
#include "pipeline/delivery.h"
#include "pipeline/mode_table.h"
#include "pipeline/scan_setup.h"
#include "protocol/command_set.h"
#include "state/operation_result.h"

namespace rmspi::test {

namespace {

constexpr std::uint16_t kColourMode48 = 10;
// A white strip reading 255 in each of the 256 lines that the white sums cover.
constexpr std::uint32_t kFullWhiteSum = 256u * 255u;

bool fillFullWhiteSums(ScanRun& run) {
    if (!run.whiteSums.allocate(run.rawLinePixels)) return false;
    const std::size_t count = std::max<std::size_t>(run.rawLinePixels, 1);
    for (int colour = 0; colour < 3; ++colour)
        std::fill_n(run.whiteSums.of(colour), count, kFullWhiteSum);
    return true;
}

}  // namespace

bool startRawScan(RmspiProgressRoutine progress) {
    std::shared_ptr<ScanRun> run;
    {
        std::lock_guard lock(scanner.mutex);
        if (scanner.starting || (scanner.run && scanner.run->threadExists())) return false;
        if (!scanner.planArmed || !scanner.plan) return false;
        try {
            run = std::make_shared<ScanRun>(scanner.plan, scanner.session.lastResult);
        } catch (const std::bad_alloc&) {
            return false;
        }
        scanner.run = run;
        scanner.markDeliveryReplaced();
    }
    const Session& s = scanner.session;
    run->deviceHandle = s.deviceHandle;
    run->portType = s.portType;
    run->progressCallback = progress;
    run->scanOptions = run->plan().scanOptions;
    if (!run->allocateBuffers()) return false;
    run->leftAdd = kRawLeftAdd;
    run->topAdd = kRawTopAdd;
    const auto startX = static_cast<std::uint16_t>(run->plan().originX600 + run->leftAdd);
    if (!pipeline::setUpLineSelection(*run)) return false;
    if (run->plan().colourMode == kColourMode48 && !fillFullWhiteSums(*run)) return false;

    const protocol::CommandTarget target = s.target(&run->cancel);
    const std::uint16_t startY = pipeline::scanStartY(*run, s.serviceScanMode != 0);
    OperationResult::record(
        protocol::ProcessCommandSetScanWindowN(target, pipeline::scanWindow(*run, startX, startY, false)));
    const bool started = protocol::ProcessCommandSetStartScan(target);
    OperationResult::record(started);
    run->readLineIndex = 0;
    run->plainRead = s.plainReadMode.load(std::memory_order_acquire) != 0;
    run->servicePause = run->plainRead && s.plainReadPhase.load(std::memory_order_relaxed) == 0;
    const pipeline::ModePipeline* mode = pipeline::findModePipeline(run->plan().colourMode);
    run->acquisitionRoutine = mode != nullptr ? mode->acquisitionRoutine : nullptr;
    // As with StartScan, the thread runs even when the start command failed; the host stops
    // the scan, and the thread's bounded waits end it.
    (void)pipeline::startAcquisitionThread(*run);
    return started;
}

int readRawLines(RmspiReadScannedData* record) {
    if (record == nullptr) return 0;
    return ReadScannedData(record);
}

bool stopRawScan() { return api::stopScanRun(false); }

const ScanPlan& currentPlan() {
    static const ScanPlan none;
    // The plan a test reads is the one it set; nothing replaces it under the test.
    const std::shared_ptr<const ScanPlan> plan = scanner.currentPlan();
    return plan ? *plan : none;
}

std::shared_ptr<ScanRun> currentRun() { return scanner.currentRun(); }

}  // namespace rmspi::test
