// The scan exports StartScan, ReadScannedData and StopScan: calibrate, program and start a
// scan, deliver its lines, end it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "api/call_log.h"
#include "api/export_guard.h"
#include "calibration/calibration_capture.h"
#include "calibration/calibration_faults.h"
#include "calibration/front_end_calibration.h"
#include "calibration/settings.h"
#include "calibration/shading.h"
#include "pipeline/colour48_preparation.h"
#include "pipeline/raw_scan.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "rmspi.h"
#include "state/operation_result.h"
#include "state/scanner_state.h"
#include "usb/work_cancel.h"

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
constexpr std::uint16_t kExposureStart = 4;

// The geometry keys of the settings file, read afresh by every StartScan.
void readGeometrySettings() {
    const std::string path = calibration::SettingsFilePath();
    const auto read = [&path](const calibration::SettingKey& key) {
        return static_cast<std::uint16_t>(calibration::ReadSetting(path, key));
    };
    scanner.leftAdd = read(calibration::kLeftAdd);
    scanner.topAdd = read(calibration::kTopAdd);
    scanner.kStartY = read(calibration::kKStartY);
    scanner.taLeftAdd = read(calibration::kTaLeftAdd);
    scanner.taTopAdd = read(calibration::kTaTopAdd);
    scanner.taKStartY = read(calibration::kTaKStartY);
}

bool calibrateFrontEnd(std::uint16_t yOrigin600) {
    auto& afe = scanner.afeSettings;
    return calibration::CalibrateFrontEnd(scanner.deviceHandle, yOrigin600, kFrontEndLines600,
                                          afe[0], afe[1], afe[2], afe[3], afe[4], afe[5],
                                          scanner.exposureRed, scanner.exposureGreen,
                                          scanner.exposureBlue) != 0;
}

// The flatbed run's values, kept apart from the live ones that an adapter run overwrites.
void keepFlatbedCalibration() {
    scanner.flatbedCalibration = {scanner.afeSettings, scanner.exposureRed, scanner.exposureGreen,
                                  scanner.exposureBlue};
    scanner.flatbedCalibrationKept = true;
}

// A flatbed scan runs on the flatbed's own values, also after an adapter scan (successful or
// not) has left the adapter's in the live fields; its shading captures as well, which take
// their exposure from the calibration's exposure words.
void useFlatbedCalibration() {
    if (!scanner.flatbedCalibrationKept) return;
    const FrontEndValues& kept = scanner.flatbedCalibration;
    scanner.afeSettings = kept.afe;
    scanner.exposureRed = kept.exposureRed;
    scanner.exposureGreen = kept.exposureGreen;
    scanner.exposureBlue = kept.exposureBlue;
    calibration::calibrationExposure = {kExposureStart, kept.exposureRed, kExposureStart,
                                        kept.exposureGreen, kExposureStart, kept.exposureBlue};
}

// The shading capture's vertical resolution: the scan's, but never so low that the capture's
// 40 strip lines give fewer than 10 samples per pixel; with fewer, a speck of dust on one
// sampled line survives the trimmed mean and streaks the image. The tables belong to the
// scan's pixels, which the horizontal resolution alone decides.
std::uint16_t shadingYResolution() {
    return std::max(scanner.resolutionY, kLeastShadingYResolution);
}

bool calibrateShading(std::uint16_t startX) {
    const auto& afe = scanner.afeSettings;
    return calibration::CalibrateShading(
               scanner.deviceHandle, scanner.kStartY, kShadingLines600, afe[0], afe[1], afe[2],
               afe[3], afe[4], afe[5], scanner.redLut, scanner.greenLut, scanner.blueLut,
               scanner.resolutionX, shadingYResolution(), startX,
               static_cast<std::uint8_t>(scanner.scanOptions & 0xFF), scanner.width600,
               scanner.useTransparencyAdapter) != 0;
}

// Sends the adapter to where the transparency's window begins: the window's top corrected
// by TATOPADD, less the adapter's calibration position, the shading capture and the
// lead-in; a position above the adapter's start is sent as 0. Its result is not looked at.
void positionAdapter() {
    const std::int32_t wide = static_cast<std::int32_t>(scanner.originY600) + scanner.taTopAdd -
                              scanner.taKStartY - kShadingLines600 - scanner.leadIn600;
    const auto position = static_cast<std::int16_t>(static_cast<std::uint16_t>(wide));
    const std::uint16_t sent = position < 0 ? 0 : static_cast<std::uint16_t>(position);
    std::array<std::uint8_t, protocol::kBlockSize> block{};
    block[0] = static_cast<std::uint8_t>(sent & 0xFF);
    block[1] = static_cast<std::uint8_t>(sent >> 8);
    (void)protocol::ProcessCommandSendUserCommand(nullptr, 0, scanner.deviceHandle,
                                                  scanner.portType, kCodeAdapterPosition,
                                                  block.data(), protocol::kBlockSize,
                                                  block.data(), protocol::kBlockSize);
    (void)usb::pauseUnlessCancelled(kAdapterSettleMs);
}

// A start that stops before its thread runs leaves no acquisition behind. Marking it failed
// makes a ReadScannedData that comes anyway answer at once, instead of waiting for lines
// that no thread will ever deliver. The next StartScan clears the mark again.
std::int32_t stopBeforeThread() {
    scanner.acquisitionFailed.store(1, std::memory_order_release);
    return 0;
}

std::int32_t startScan(RmspiStartScan& record) {
    record.status = StatusScanStarting;
    // A scan whose thread still runs owns the ring and the tables; a stopped one has lost
    // its gamma table and slot flags until the next SetParameters.
    if (pipeline::acquisitionThreadExists()) {
        record.status = StatusScanRunning;
        return 0;
    }
    if (!pipeline::scanParametersSet()) {
        record.status = StatusParametersNeeded;
        return 0;
    }
    scanner.progressCallback = record.progress;
    if (!pipeline::prepareScanBuffers()) {
        record.status = StatusNoMemory;
        return stopBeforeThread();
    }
    readGeometrySettings();
    scanner.acquisitionFailed.store(0, std::memory_order_release);

    // Without a calibration run now, the last device operation of an earlier call decides.
    OperationResult result = OperationResult::ofLatestExport();
    if (scanner.calibrationDue != 0 || scanner.forceCalibration.load(std::memory_order_relaxed) != 0) {
        // A failed run leaves the calibration due, so that the next scan runs it again
        // instead of scanning with a failed run's values.
        if (result.store(calibrateFrontEnd(scanner.kStartY))) {
            scanner.calibrationDue = 0;
            keepFlatbedCalibration();
        }
    }
    if (result.value() == 0) return stopBeforeThread();

    const bool adapter = scanner.useTransparencyAdapter != 0;
    if (adapter) {
        const bool atFlatbed = calibration::testing::calibrationFaults().adapterAtFlatbedPosition;
        if (!result.store(calibrateFrontEnd(atFlatbed ? scanner.kStartY : scanner.taKStartY)))
            return stopBeforeThread();
    } else {
        useFlatbedCalibration();
    }
    const auto startX = static_cast<std::uint16_t>(
        scanner.originX600 + (adapter ? scanner.taLeftAdd : scanner.leftAdd));
    if (scanner.serviceScanMode != kShadingSkippedMode && !result.store(calibrateShading(startX)))
        return stopBeforeThread();
    if (scanner.colourMode == kColourMode48 && !pipeline::PrepareColour48(startX))
        return stopBeforeThread();

    pipeline::setUpLineSelection();
    const std::uint16_t startY = pipeline::scanStartY();
    std::uint8_t taFlag = 0;
    if (adapter) {
        positionAdapter();
        scanner.scanOptions |= kAdapterScanOption;
        taFlag = 1;
    }
    // Window, front end and exposure are judged by the device: only the start decides.
    (void)pipeline::programScanWindow(startX, startY, taFlag);
    const auto& afe = scanner.afeSettings;
    result.store(calibration::SetFrontEnd(nullptr, 0, scanner.deviceHandle, scanner.portType,
                                          afe[0], afe[1], afe[2], afe[3], afe[4], afe[5]));
    result.store(protocol::ProcessCommandSetExposureTime(
        nullptr, 0, scanner.deviceHandle, scanner.portType, kExposureStart, scanner.exposureRed,
        kExposureStart, scanner.exposureGreen, kExposureStart, scanner.exposureBlue));
    const bool started = pipeline::startScanner();
    // The thread runs even when the start failed: the host stops the scan, and the thread's
    // bounded waits end it.
    (void)pipeline::startAcquisitionThread();
    return started ? 1 : 0;
}

// StartScan as the host sees it: a StopScan from another thread while it runs cancels it.
// The calibration then ends at its next device exchange and StartScan answers 0 with status
// 42; a cancel that comes after the scan has started stops the scan's thread again, so that
// the host's cancel is never lost. Either way the host's StopScan ends the scan, as after any
// failed start, and the next scan calibrates what this one left unfinished.
std::int32_t startScanUnlessCancelled(RmspiStartScan& record) {
    struct Armed {
        bool armed = usb::armCancel();
        bool cancelled() {
            const bool was = armed && usb::disarmCancel();
            armed = false;
            return was;
        }
        ~Armed() { (void)cancelled(); }
    } cancel;
    std::int32_t result = startScan(record);
    if (cancel.cancelled()) {
        if (result != 0) pipeline::stopAcquisition();
        record.status = StatusCancelled;
        result = 0;
    }
    return result;
}

// One delivery at a time: lines are taken from one ring in one order, so a second host
// thread's ReadScannedData while another delivers is refused (result 0, status 47, nothing
// taken) instead of sharing lines between the two or handing one over twice. A call from the
// delivery's own progress routine is part of that delivery and goes on.
std::atomic<bool> delivering{false};
thread_local int deliveringHere = 0;

std::int32_t readScannedDataAlone(RmspiReadScannedData& record) {
    if (deliveringHere == 0 && delivering.exchange(true, std::memory_order_acq_rel)) {
        record.status = StatusScanRunning;
        record.linesDelivered = 0;
        return 0;
    }
    struct Depth {
        Depth() { ++deliveringHere; }
        ~Depth() {
            if (--deliveringHere == 0) delivering.store(false, std::memory_order_release);
        }
    } depth;
    return pipeline::deliverLines(&record);
}

std::int32_t stopScan(RmspiStatusRecord& record) {
    record.status = StatusOk;
    // StartScan runs on another thread: this is its cancel (above); the stop itself is the
    // host's StopScan after StartScan has answered.
    if (usb::requestCancel()) return 1;
    pipeline::stopAcquisition();
    return pipeline::endScan() ? 1 : 0;
}

}  // namespace

}  // namespace rmspi::api

extern "C" RMSPI_API std::int32_t RMSPI_CALL StartScan(RmspiStartScan* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("StartScan", record,
                                     [record] { return rmspi::api::startScanUnlessCancelled(*record); });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL ReadScannedData(RmspiReadScannedData* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("ReadScannedData", record,
                                     [record] { return rmspi::api::readScannedDataAlone(*record); });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL StopScan(RmspiStatusRecord* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("StopScan", record, [record] { return rmspi::api::stopScan(*record); });
}
