// The scan-parameter exports SetParameters and GetParameters.
#include <algorithm>
#include <cstdint>
#include <new>

#include <memory>
#include <mutex>

#include "api/call_log.h"
#include "api/export_guard.h"
#include "api/firmware_check.h"
#include "calibration/settings.h"
#include "pipeline/mode_table.h"
#include "protocol/firmware_download.h"
#include "protocol/scan_window.h"
#include "rmspi.h"
#include "state/operation_result.h"
#include "state/scanner_state.h"

namespace rmspi::api {

namespace {

constexpr std::uint32_t kHostUnitsPerInch = 300;
constexpr std::uint16_t kBaseResolution = 600;
constexpr std::uint32_t kSampleBits = 8;
// Pixels of the sensor, in base pixels from its first.
constexpr std::uint32_t kSensorPixels = 5184;

// StartScan adds a lead-in of up to 120 base lines (ten lines below 75 dpi) to height600
// before it builds the line-selection table, which takes at most 14400 base lines.
constexpr std::uint32_t kMaxLeadIn600 = 120;
constexpr std::uint32_t kMaxHeight600 = protocol::kMaxWindowBase - kMaxLeadIn600;

// Resolutions the scanner offers; anything else is snapped down to the next one (below 75
// to 50).
std::uint16_t snapResolution(std::uint16_t dpi) {
    if (dpi >= 600) return 600;
    if (dpi >= 300) return 300;
    if (dpi >= 150) return 150;
    if (dpi >= 75) return 75;
    return 50;
}

std::uint32_t roundUp(std::uint32_t value, std::uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Widest host width (1/300 inch) up to `width` whose raw line fits the ring's 5120-pixel
// slots and the per-pixel tables, whose base width the line-selection table accepts, and
// which ends on the sensor (`sensorRoom` base pixels from the window's start). The raw line
// grows with the width, so the widest fitting one is found by halving.
std::uint32_t fittingWidth(std::uint32_t width, std::uint16_t resolution,
                           std::uint32_t pixelMultiple, std::uint32_t sensorRoom) {
    const auto fits = [&](std::uint32_t hostWidth) {
        const std::uint32_t width600 = roundUp(2 * hostWidth, pixelMultiple);
        return 2 * hostWidth <= sensorRoom && roundUp(width600, 4) <= protocol::kMaxWindowBase &&
               protocol::selectedLinePixels(kBaseResolution, resolution, width600) <=
                   kMaxRawLinePixels;
    };
    if (fits(width)) return width;
    std::uint32_t low = 0;       // fits
    std::uint32_t high = width;  // does not fit
    while (high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

// Base pixels of the sensor from the window's left edge on: the scan starts at the edge plus
// the x offset of the settings file for its source (read afresh; StartScan reads it again).
std::uint32_t sensorRoom(std::uint32_t originX600, bool adapter) {
    const std::uint32_t offset = calibration::ReadSetting(
        calibration::SettingsFilePath(), adapter ? calibration::kTaLeftAdd : calibration::kLeftAdd);
    const std::uint32_t start = originX600 + (offset & 0xFFFF);
    return start < kSensorPixels ? kSensorPixels - start : 0;
}

bool adapterSource(const RmspiScanParameters& record) {
    return record.source == 1 || record.source == 2;
}

// Tallest host height up to `height` whose base height leaves room for the lead-in.
std::uint32_t fittingHeight(std::uint32_t height) {
    return std::min(height, (kMaxHeight600 - 1) / 2);
}

// The geometry fields and the scan window carry 600-dpi values in 16 bits. Width and height
// are clipped before they are doubled, so their fields always hold them; the window's left
// and top edges are not, and an edge whose double does not fit would wrap round to a place
// near the bed's corner and be scanned there.
constexpr std::uint32_t kMaxField600 = 0xFFFF;
static_assert(protocol::kMaxWindowBase <= kMaxField600, "width600 is clipped to its field");
static_assert(2 * ((kMaxHeight600 - 1) / 2) + 1 <= kMaxField600, "height600 is clipped to its field");

bool originFits(const RmspiScanParameters& record) {
    return 2u * record.left <= kMaxField600 && 2u * record.top <= kMaxField600;
}

enum class FirmwareCheck { Ready, NoScanner, OpenFailed };

// The firmware check before every parameter setting: the driver flag 'U' says our firmware
// was loaded into this scanner; then it is probed and downloaded again when it does not run.
// Any other flag (an unreadable one included: the scanner may have been unplugged) means the
// scanner has to be found and opened again and the firmware loaded.
FirmwareCheck checkFirmware(OperationResult& result) {
    Session& session = scanner.session;
    std::uint8_t flag = 0;
    result.store(readDriverFlag(session.deviceHandle, &flag));
    if (flag == protocol::kFirmwareLoadedFlag) {
        bool running = false;
        result.store(probeFirmware(session.deviceHandle, &running));
        if (!running) {
            result.store(downloadFirmware(session.deviceHandle));
            session.calibrationDue = 1;
        }
        return FirmwareCheck::Ready;
    }
    switch (openFirstListedScanner()) {
        case ReconnectOutcome::NoScanner: return FirmwareCheck::NoScanner;
        case ReconnectOutcome::OpenFailed: return FirmwareCheck::OpenFailed;
        case ReconnectOutcome::Opened: break;
    }
    // The flag write's result replaces the download's: a failed download alone does not fail
    // the call (the next firmware check finds the firmware missing and loads it again).
    result.store(downloadFirmware(session.deviceHandle));
    result.store(writeDriverFlag(session.deviceHandle, protocol::kFirmwareLoadedFlag));
    session.calibrationDue = 1;
    return FirmwareCheck::Ready;
}

// The plan's gamma table: the host's, or the library's identity table held in the plan.
void installGammaTable(ScanPlan& plan, const std::uint16_t* hostTable) {
    if (hostTable != nullptr) {
        plan.gammaTable = hostTable;
        return;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        plan.ownGammaTable[i] = static_cast<std::uint16_t>(i);
        plan.ownGammaTable[256 + i] = static_cast<std::uint16_t>(i);
        plan.ownGammaTable[512 + i] = static_cast<std::uint16_t>(i);
    }
    plan.gammaTable = plan.ownGammaTable.data();
}

// Window, resolution and mode fields from the record. Host units are 1/300 inch, the
// geometry fields 600-dpi units; every field is 16 bits, as the scan window carries them.
void setGeometry(RmspiScanParameters& record, const pipeline::ModePipeline& mode, ScanPlan& plan) {
    const std::uint16_t left = record.left;
    const std::uint16_t top = record.top;
    // Both fit (checked before).
    plan.originX600 = static_cast<std::uint16_t>(left * 600u / kHostUnitsPerInch);
    plan.originY600 = static_cast<std::uint16_t>(top * 600u / kHostUnitsPerInch);

    // Every parameter setting marks the parameters set and starts without scan options.
    plan.parametersSetFlag = 1;
    plan.scanOptions = 0;
    const std::uint16_t resolution = snapResolution(record.resolution);
    record.resolution = resolution;
    plan.threshold = record.threshold;
    plan.windowFlag = record.windowFlag;

    // Edges are in order (checked before); a window wider or taller than a scan can carry is
    // clipped so that GetParameters reports what the scan really delivers.
    const std::uint32_t width =
        fittingWidth(static_cast<std::uint16_t>(record.right - left), resolution,
                     mode.pixelMultiple, sensorRoom(plan.originX600, adapterSource(record)));
    const std::uint32_t height = fittingHeight(static_cast<std::uint16_t>(record.bottom - top));

    std::uint32_t pixelsPerLine = width * resolution / kHostUnitsPerInch;
    std::uint32_t imageLines = height * resolution / kHostUnitsPerInch;
    if (pixelsPerLine == 0 || imageLines == 0) {
        // An empty window has no image: no pixels and no lines.
        pixelsPerLine = 0;
        imageLines = 0;
    }
    std::uint32_t width600 = 2 * width;
    pixelsPerLine = roundUp(pixelsPerLine, mode.pixelMultiple);
    width600 = roundUp(width600, mode.pixelMultiple);

    plan.resolutionX = resolution;
    plan.resolutionY = resolution;
    plan.pixelsPerLine = static_cast<std::uint16_t>(pixelsPerLine);
    plan.imageLines = static_cast<std::uint16_t>(imageLines);
    plan.width600 = static_cast<std::uint16_t>(width600);
    plan.height600 = static_cast<std::uint16_t>(2 * height + 1);
    plan.colourLineOffset = 0;
    plan.rawLinePixels = static_cast<std::uint16_t>(roundUp(pixelsPerLine, 2));
    plan.lineCount = static_cast<std::uint16_t>(imageLines + 1);

    plan.colourCode = mode.colourCode;
    plan.bytesPerLine =
        static_cast<std::uint16_t>(pixelsPerLine * mode.hostBitsPerPixel / kSampleBits);
    plan.bitsPerSample = kSampleBits;
    plan.windowVariant = 0;
    plan.colourMode = mode.colourMode;

    plan.useTransparencyAdapter = adapterSource(record) ? 1 : 0;
}

// The thread and the delivery hand the ring's slots over by their flags; a new plan while a
// thread still reads (or a StartScan is under way) would pull the geometry from under them:
// refused. Once the thread has ended, nothing is handed over.
bool scanBusy() {
    std::lock_guard lock(scanner.mutex);
    return scanner.starting || (scanner.run && scanner.run->threadRuns());
}

std::int32_t setParameters(RmspiScanParameters& record) {
    if (scanBusy()) {
        record.status = StatusScanRunning;
        return 0;
    }
    // Refused before anything is touched: the device, the state and the record stay as they
    // were, so an earlier selection remains usable.
    const pipeline::ModePipeline* mode = pipeline::findModePipeline(record.colourMode);
    if (mode == nullptr) {
        record.status = StatusInvalidMode;
        return 0;
    }
    if (record.left > record.right || record.top > record.bottom || !originFits(record)) {
        record.status = StatusInvalidWindow;
        return 0;
    }

    // From here on the scan a delivery reads is no longer the one it was (the scanner may
    // even be opened again), whatever becomes of this call.
    scanner.markDeliveryReplaced();
    OperationResult result(0);
    switch (checkFirmware(result)) {
        case FirmwareCheck::NoScanner: record.status = StatusNoDevice; return 0;
        case FirmwareCheck::OpenFailed: return 0;
        case FirmwareCheck::Ready: break;
    }

    std::shared_ptr<ScanPlan> plan;
    try {
        plan = std::make_shared<ScanPlan>();
    } catch (const std::bad_alloc&) {
        record.status = StatusNoMemory;
        return 0;
    }
    installGammaTable(*plan, record.gammaTable);
    record.status = StatusOk;
    setGeometry(record, *mode, *plan);
    {
        std::lock_guard lock(scanner.mutex);
        scanner.plan = std::move(plan);
        scanner.planArmed = true;
    }
    return result.value();
}

std::int32_t getParameters(RmspiScanGeometry& record) {
    record.status = StatusOk;
    // One plan, whatever another thread sets meanwhile.
    const std::shared_ptr<const ScanPlan> plan = scanner.currentPlan();
    const ScanPlan none;
    const ScanPlan& current = plan ? *plan : none;
    record.resolutionX = current.resolutionX;
    record.resolutionY = current.resolutionY;
    record.bytesPerLine = current.bytesPerLine;
    record.imageLines = current.imageLines;
    return 1;
}

}  // namespace

}  // namespace rmspi::api

extern "C" RMSPI_API std::int32_t RMSPI_CALL SetParameters(RmspiScanParameters* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("SetParameters", record,
                                     [record] { return rmspi::api::setParameters(*record); });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL GetParameters(RmspiScanGeometry* record) {
    if (record == nullptr) return 0;
    return rmspi::api::loggedExport("GetParameters", record,
                                     [record] { return rmspi::api::getParameters(*record); });
}
