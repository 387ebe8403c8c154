// StartScan: what to calibrate, then a scan run made from the armed plan and started.
#include "api/scan_start.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "calibration/front_end_calibration.h"
#include "calibration/scan_program.h"
#include "calibration/settings.h"
#include "calibration/shading.h"
#include "calibration/white_reference.h"
#include "pipeline/acquisition.h"
#include "pipeline/mode_table.h"
#include "pipeline/scan_setup.h"
#include "protocol/command_set.h"
#include "state/operation_result.h"
#include "state/scanner_state.h"

namespace rmspi::api {

namespace {

constexpr std::uint16_t kFrontEndLines600 = 2;
constexpr std::uint16_t kShadingLines600 = 40;
// 40 lines at 150 dpi are 10 samples per pixel.
constexpr std::uint16_t kLeastShadingYResolution = 150;
constexpr std::uint16_t kShadingSkippedMode = 1;
constexpr std::uint16_t kColourMode48 = 10;
constexpr std::uint8_t kCodeAdapterPosition = 116;
// The adapter needs this long to reach its position before the window is programmed.
constexpr std::uint32_t kAdapterSettleMs = 1000;
constexpr std::uint32_t kAdapterScanOption = 2;

std::atomic<const calibration::CalibrationFaults*> injectedFaults{nullptr};

calibration::CalibrationFaults faults() {
    const calibration::CalibrationFaults* injected = injectedFaults.load(std::memory_order_acquire);
    return injected != nullptr ? *injected : calibration::CalibrationFaults{};
}

// The geometry keys of the settings file, read afresh by every StartScan.
void readGeometrySettings(ScanRun& run) {
    const std::string path = calibration::SettingsFilePath();
    const auto read = [&path](const calibration::SettingKey& key) {
        return static_cast<std::uint16_t>(calibration::ReadSetting(path, key));
    };
    run.leftAdd = read(calibration::kLeftAdd);
    run.topAdd = read(calibration::kTopAdd);
    run.kStartY = read(calibration::kKStartY);
    run.taLeftAdd = read(calibration::kTaLeftAdd);
    run.taTopAdd = read(calibration::kTaTopAdd);
    run.taKStartY = read(calibration::kTaKStartY);
}

// A front-end run at `yOrigin600`: what it found goes to the session (the exposure, and what
// every later capture sends, whatever became of the run; the front end when it succeeded).
bool calibrateFrontEnd(Session& session, const protocol::CommandTarget& target,
                       std::uint16_t yOrigin600) {
    const calibration::FrontEndResult run =
        calibration::CalibrateFrontEnd(target, {yOrigin600, kFrontEndLines600, faults()});
    session.rawDataMode = run.rawDataMode;
    session.shadingFactor = run.shadingFactor;
    session.captureExposure = run.exposure;
    session.frontEnd.exposure = run.exposure;
    if (run.ok) session.frontEnd.frontEnd = run.frontEnd;
    return run.ok;
}

// The flatbed run's values, kept apart from the live ones that an adapter run overwrites.
void keepFlatbedCalibration(Session& session) {
    session.flatbedCalibration = session.frontEnd;
    session.flatbedCalibrationKept = true;
}

// A flatbed scan runs on the flatbed's own values, also after an adapter scan (successful or
// not) has left the adapter's in the live fields; its shading captures as well, which take
// their exposure from the calibration's.
void useFlatbedCalibration(Session& session) {
    if (!session.flatbedCalibrationKept) return;
    session.frontEnd = session.flatbedCalibration;
    session.captureExposure = session.flatbedCalibration.exposure;
}

// The shading capture's vertical resolution: the scan's, but never so low that the capture's
// 40 strip lines give fewer than 10 samples per pixel; with fewer, a speck of dust on one
// sampled line survives the trimmed mean and streaks the image. The tables belong to the
// scan's pixels, which the horizontal resolution alone decides.
std::uint16_t shadingYResolution(const ScanPlan& plan) {
    return std::max(plan.resolutionY, kLeastShadingYResolution);
}

bool calibrateShading(const Session& session, const protocol::CommandTarget& target,
                      ScanRun& run, std::uint16_t startX) {
    const ScanPlan& plan = run.plan();
    calibration::ShadingRequest request;
    request.yOrigin600 = run.kStartY;
    request.lines600 = kShadingLines600;
    request.xOrigin600 = startX;
    request.width600 = plan.width600;
    request.resolutionX = plan.resolutionX;
    request.resolutionY = shadingYResolution(plan);
    request.frontEnd = session.frontEnd.frontEnd;
    request.exposure = session.captureExposure;
    request.adapter = plan.useTransparencyAdapter != 0;
    request.interleaved = (run.scanOptions & 0xFF) != 0;
    request.shadingFactor = session.shadingFactor;
    request.rawDataMode = session.rawDataMode != 0;
    request.faults = faults();
    return calibration::CalibrateShading(target, request, run.tables);
}

bool prepareColour48(const Session& session, const protocol::CommandTarget& target, ScanRun& run,
                     std::uint16_t startX) {
    const ScanPlan& plan = run.plan();
    calibration::WhiteReferenceRequest request;
    request.xOrigin600 = startX;
    request.kStartY = run.kStartY;
    request.topAdd = run.topAdd;
    request.width600 = plan.width600;
    request.resolutionX = plan.resolutionX;
    request.colourCode = plan.colourCode;
    request.bitsPerSample = plan.bitsPerSample;
    request.windowFlag = plan.windowFlag;
    request.windowVariant = plan.windowVariant;
    request.scanOptions = run.scanOptions;
    request.adapter = plan.useTransparencyAdapter != 0;
    request.frontEnd = session.frontEnd.frontEnd;
    request.exposure = session.frontEnd.exposure;
    return calibration::PrepareColour48(target, request, plan.gammaTable, run.tables,
                                        run.whiteSums);
}

// Sends the adapter to where the transparency's window begins: the window's top corrected
// by TATOPADD, less the adapter's calibration position, the shading capture and the
// lead-in; a position above the adapter's start is sent as 0. Its result is not looked at.
void positionAdapter(const protocol::CommandTarget& target, const ScanRun& run) {
    const std::int32_t wide = static_cast<std::int32_t>(run.plan().originY600) + run.taTopAdd -
                              run.taKStartY - kShadingLines600 - run.leadIn600;
    const auto position = static_cast<std::int16_t>(static_cast<std::uint16_t>(wide));
    const std::uint16_t sent = position < 0 ? 0 : static_cast<std::uint16_t>(position);
    std::array<std::uint8_t, protocol::kBlockSize> block{};
    block[0] = static_cast<std::uint8_t>(sent & 0xFF);
    block[1] = static_cast<std::uint8_t>(sent >> 8);
    (void)protocol::ProcessCommandSendUserCommand(target, kCodeAdapterPosition, block, block);
    (void)run.cancel.pause(kAdapterSettleMs);
}

// A start that stops before its thread runs leaves no acquisition behind: a ReadScannedData
// that comes anyway answers at once instead of waiting for lines no thread will deliver.
std::int32_t stopBeforeThread(ScanRun& run) {
    run.acquisitionFailed.store(1, std::memory_order_release);
    run.abandonSlots();
    return 0;
}

// Where the scan's window starts across (600 dpi): its left edge, moved by the source's x
// offset of the settings file.
std::uint16_t scanStartX(const ScanRun& run) {
    const bool adapter = run.plan().useTransparencyAdapter != 0;
    return static_cast<std::uint16_t>(run.plan().originX600 + (adapter ? run.taLeftAdd : run.leftAdd));
}

// What a scan needs calibrated before it starts: the front end and exposure when they are due
// (the first scan, after a firmware load, on every scan once TestEntry was called), the
// adapter's own at the adapter's position on every adapter scan (a flatbed scan takes the
// flatbed's own values back instead), the shading tables (unless a service mode skips them)
// and, in 48-bit colour, the white sums. False when a step failed or the start was cancelled.
bool calibrate(Session& session, const protocol::CommandTarget& target, ScanRun& run) {
    // Without a calibration run now, the last device operation of an earlier call decides.
    OperationResult result = OperationResult::ofLatestExport();
    if (session.calibrationDue != 0 || session.forceCalibration.load(std::memory_order_relaxed) != 0) {
        // A failed run leaves the calibration due, so that the next scan runs it again
        // instead of scanning with a failed run's values.
        if (result.store(calibrateFrontEnd(session, target, run.kStartY))) {
            session.calibrationDue = 0;
            keepFlatbedCalibration(session);
        }
    }
    if (result.value() == 0) return false;

    if (run.plan().useTransparencyAdapter != 0) {
        const bool atFlatbed = faults().adapterAtFlatbedPosition;
        if (!result.store(calibrateFrontEnd(session, target, atFlatbed ? run.kStartY : run.taKStartY)))
            return false;
    } else {
        useFlatbedCalibration(session);
    }
    if (session.serviceScanMode != kShadingSkippedMode &&
        !result.store(calibrateShading(session, target, run, scanStartX(run))))
        return false;
    return run.plan().colourMode != kColourMode48 ||
           prepareColour48(session, target, run, scanStartX(run));
}

// Programs the scan (the adapter sent to its position first) and starts it and its thread:
// the window, the front end and the exposure are judged by the device, the start command's
// answer decides.
bool startRun(const Session& session, const protocol::CommandTarget& target, ScanRun& run) {
    const bool adapter = run.plan().useTransparencyAdapter != 0;
    const std::uint16_t startY = pipeline::scanStartY(run, session.serviceScanMode != 0);
    if (adapter) {
        positionAdapter(target, run);
        run.scanOptions |= kAdapterScanOption;
    }
    calibration::ScanProgram program;
    program.window = pipeline::scanWindow(run, scanStartX(run), startY, adapter);
    program.frontEnd = session.frontEnd.frontEnd;
    program.exposure = session.frontEnd.exposure;
    program.order = calibration::SettingsOrder::FrontEndFirst;
    const calibration::ProgramStart answers = calibration::startProgram(target, program);
    OperationResult::record(answers.window);
    OperationResult::record(answers.frontEnd);
    OperationResult::record(answers.exposure);
    OperationResult::record(answers.start);
    run.readLineIndex = 0;

    // The service mode is fixed for the scan: decided once here, not per line.
    run.plainRead = session.plainReadMode.load(std::memory_order_acquire) != 0;
    run.servicePause =
        run.plainRead && session.plainReadPhase.load(std::memory_order_relaxed) == 0;
    const pipeline::ModePipeline* mode = pipeline::findModePipeline(run.plan().colourMode);
    run.acquisitionRoutine = mode != nullptr ? mode->acquisitionRoutine : nullptr;
    // The thread runs even when the start failed: the host stops the scan, and the thread's
    // bounded waits end it.
    (void)pipeline::startAcquisitionThread(run);
    return answers.start;
}

// The policy: what to calibrate, then the run.
std::int32_t runStart(ScanRun& run, RmspiStartScan& record) {
    Session& session = scanner.session;
    const protocol::CommandTarget target = session.target(&run.cancel);
    run.deviceHandle = session.deviceHandle;
    run.portType = session.portType;
    run.scanOptions = run.plan().scanOptions;
    run.progressCallback = record.progress;
    if (!run.allocateBuffers()) {
        record.status = StatusNoMemory;
        return stopBeforeThread(run);
    }
    readGeometrySettings(run);
    if (!calibrate(session, target, run)) return stopBeforeThread(run);
    if (!pipeline::setUpLineSelection(run)) {
        record.status = StatusNoMemory;
        return stopBeforeThread(run);
    }
    return startRun(session, target, run) ? 1 : 0;
}

}  // namespace

void injectCalibrationFaults(const calibration::CalibrationFaults* faults) {
    injectedFaults.store(faults, std::memory_order_release);
}

// StartScan as the host sees it: a StopScan from another thread while it runs cancels it.
// The calibration then ends at its next device exchange and StartScan answers 0 with status
// 42; a cancel that comes after the scan has started stops the scan's thread again, so that
// the host's cancel is never lost. Either way the host's StopScan ends the scan, as after any
// failed start, and the next scan calibrates what this one left unfinished.
std::int32_t startScan(RmspiStartScan& record) {
    record.status = StatusScanStarting;
    std::shared_ptr<ScanRun> run;
    {
        std::lock_guard lock(scanner.mutex);
        // A scan whose thread still runs owns its ring and tables (call StopScan first); a
        // stopped one has no plan to start from until the next SetParameters.
        if (scanner.starting || (scanner.run && scanner.run->threadExists())) {
            record.status = StatusScanRunning;
            return 0;
        }
        if (!scanner.planArmed || !scanner.plan) {
            record.status = StatusParametersNeeded;
            return 0;
        }
        try {
            run = std::make_shared<ScanRun>(scanner.plan, scanner.session.lastResult);
        } catch (const std::bad_alloc&) {
            record.status = StatusNoMemory;
            return 0;
        }
        // A run left by a start that never got its thread goes; a delivery that still holds
        // it releases it.
        scanner.run = run;
        scanner.starting = true;
        scanner.markDeliveryReplaced();
    }
    // Whatever becomes of the start (a failed allocation deep in the calibration included),
    // it is no longer under way when this call answers.
    std::int32_t result = 0;
    try {
        result = runStart(*run, record);
    } catch (...) {
        result = 0;
    }
    bool cancelled = false;
    {
        std::lock_guard lock(scanner.mutex);
        scanner.starting = false;
        cancelled = run->cancel.cancelled();
    }
    if (cancelled) {
        if (result != 0 || run->threadExists()) {
            run->requestStop();
            run->joinThread();
        }
        (void)stopBeforeThread(*run);
        record.status = StatusCancelled;
        result = 0;
    }
    return result;
}

}  // namespace rmspi::api
