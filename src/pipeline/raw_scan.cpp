// Driving one scan through the pipeline: the pieces of the scan exports, and a raw scan built from them.
#include "pipeline/raw_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "state/operation_result.h"
#include "state/scanner_state.h"
#include "pipeline/scan_buffers.h"
#include "diagnostics/session_log.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "protocol/scan_window.h"

namespace rmspi::pipeline {

namespace {

constexpr std::uint16_t kBaseResolution = 600;
constexpr std::uint8_t kColourOrder = 5;  // blue, green, red raw lines per line
constexpr std::uint16_t kExtraWindowLines = 4;
constexpr std::uint16_t kScanTailWord = 16;
constexpr std::uint16_t kColourMode48 = 10;
// A white strip reading 255 in each of the 256 lines that the white sums cover.
constexpr std::uint32_t kFullWhiteSum = 256u * 255u;
// The progress routine is called on lines 0, 100, 200, ... of a delivery.
constexpr std::uint32_t kProgressInterval = 100;

void wakeAll(SlotFlags& flags) {
    for (auto& flag : flags) platform::wakeByAddress(flag);
}

// The white sums of a perfectly white strip, one per raw line pixel of the scan.
bool fillFullWhiteSums() {
    if (!AllocateWhiteSums(scanner, scanner.rawLinePixels)) return false;
    const std::size_t count = std::max<std::size_t>(scanner.rawLinePixels, 1);
    std::fill_n(scanner.redNorm, count, kFullWhiteSum);
    std::fill_n(scanner.greenNorm, count, kFullWhiteSum);
    std::fill_n(scanner.blueNorm, count, kFullWhiteSum);
    return true;
}

// A line the thread read before it failed is still there for the host: the next one to
// convert (past the lead-in lines when they are still to come) has been handed over whole
// (red is the last of a line's planes; one-plane scans use red alone).
bool lineWaiting() {
    const std::uint32_t line = scanner.readLineIndex + (scanner.firstRead != 0 ? kLeadInLines : 0u);
    if (line >= scanner.lineCount || scanner.lineRing == nullptr) return false;
    return scanner.redSlotEmpty[line % kRingSlots].load(std::memory_order_acquire) == 0;
}

// Converts one line into `destination`, refusing a line the scan will never deliver: the
// thread reads lineCount lines, so a converter waiting for a later one would wait forever.
int convertLine(std::uint8_t* destination) {
    if (scanner.readLineIndex >= scanner.lineCount) return 0;
    return scanner.lineConverter(destination);
}

}  // namespace

std::uint16_t leadInForResolution(std::uint16_t resolution) {
    if (resolution >= 600) return 10;
    if (resolution >= 300) return 20;
    if (resolution >= 150) return 40;
    if (resolution >= 75) return 80;
    return 120;
}

void markDeliveryReplaced() { scanner.deliveryEpoch.fetch_add(1, std::memory_order_acq_rel); }

bool prepareScanBuffers() {
    markDeliveryReplaced();
    scanner.lineRing = AllocateScanBuffers(scanner.redLut, scanner.greenLut, scanner.blueLut,
                                           scanner.redLines, scanner.greenLines,
                                           scanner.blueLines);
    ResetShadingNumbers(scanner);
    if (scanner.lineRing == nullptr) return false;
    std::memset(scanner.lineRing, 0, kRingBytes);
    return true;
}

void setUpLineSelection() {
    scanner.leadIn600 = leadInForResolution(scanner.resolutionX);
    scanner.lineCount = static_cast<std::uint16_t>(scanner.lineCount + kLeadInLines);
    scanner.firstRead = 1;
    scanner.linesToDeliver = scanner.imageLines;
    // A refused window leaves the four fields as they were; the scan window command then
    // carries the earlier values and the device judges them.
    (void)protocol::BuildLineSelectionTable(
        kColourOrder, 0, scanner.colourCode, kBaseResolution, kBaseResolution,
        scanner.resolutionX, scanner.resolutionY, scanner.width600,
        static_cast<std::uint16_t>(scanner.height600 + scanner.leadIn600),
        &scanner.windowSensorPixels, &scanner.windowMotorLines, &scanner.rawLinePixels,
        &scanner.lineCount, scanner.lineSelectionTable.data());
}

std::uint16_t scanStartY() {
    if (scanner.serviceScanMode != 0) return scanner.kStartY;
    // TOPADD is a signed 16-bit offset (a negative one in the settings file moves the window
    // up). The sum is taken wide: a start above the bed's first line is sent as 0, and one
    // past what the window's field holds as its largest value, which lies past the bed, for
    // the device to judge, rather than wrapped round to a line near the strip.
    const std::int32_t wide = static_cast<std::int32_t>(scanner.originY600) +
                              static_cast<std::int16_t>(scanner.topAdd) - scanner.leadIn600;
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(wide, 0, 0xFFFF));
}

bool programScanWindow(std::uint16_t startX, std::uint16_t startY, std::uint8_t taFlag) {
    const bool ok = protocol::ProcessCommandSetScanWindowN(
        nullptr, 0, scanner.deviceHandle, scanner.portType, startX, startY,
        scanner.windowSensorPixels, scanner.windowMotorLines, scanner.resolutionX,
        scanner.rawLinePixels, static_cast<std::uint16_t>(scanner.lineCount + kExtraWindowLines),
        scanner.colourCode, scanner.bitsPerSample, 0, 0, 0, scanner.windowFlag,
        static_cast<std::uint16_t>(scanner.portType), 1, 0, 0, taFlag, 0,
        scanner.parametersSetFlag, 0, 0, 0, static_cast<std::uint16_t>(scanner.scanOptions & 0xFF),
        scanner.resolutionY, kScanTailWord, scanner.windowVariant);
    OperationResult::record(ok);
    return ok;
}

bool startScanner() {
    scanner.stopRequested.store(0, std::memory_order_release);
    const bool ok = protocol::ProcessCommandSetStartScan(nullptr, 0, scanner.deviceHandle,
                                                         scanner.portType);
    OperationResult::record(ok);
    scanner.readLineIndex = 0;
    return ok;
}

bool startAcquisitionThread() {
    // The end of the scan before is not this one's.
    scanner.acquisitionEnded.store(0, std::memory_order_release);
    if (scanner.acquisitionRoutine != nullptr &&
        scanner.threadHandle.start(scanner.acquisitionRoutine, nullptr)) {
        scanner.threadId = scanner.threadHandle.id();
        return true;
    }
    scanner.threadId = 0;
    scanner.acquisitionFailed.store(1, std::memory_order_release);
    return false;
}

bool acquisitionThreadExists() { return scanner.threadHandle.running(); }

bool acquisitionThreadRuns() {
    // A thread that has failed hands nothing over any more, even while it is still closing
    // its reader.
    return acquisitionThreadExists() &&
           scanner.acquisitionEnded.load(std::memory_order_acquire) == 0 &&
           scanner.acquisitionFailed.load(std::memory_order_acquire) == 0;
}

bool scanParametersSet() {
    return scanner.gammaTable != nullptr && scanner.lineConverter != nullptr &&
           scanner.acquisitionRoutine != nullptr;
}

int deliverLines(RmspiReadScannedData* record) {
    if (record == nullptr) return 0;
    // Called from the progress routine of another delivery, this one takes that one's next
    // lines and sets the colour order: the other must not go on as if it had not.
    markDeliveryReplaced();
    record->status = StatusOk;
    if (record->colourOrder == 0) {
        scanner.redPos = 0;
        scanner.greenPos = 1;
        scanner.bluePos = 2;
    } else {
        scanner.redPos = 2;
        scanner.greenPos = 1;
        scanner.bluePos = 0;
    }
    record->linesDelivered = 0;
    if ((scanner.acquisitionFailed.load(std::memory_order_acquire) != 0 && !lineWaiting()) ||
        scanner.lineConverter == nullptr) {
        record->status = StatusAcquisitionFailed;
        return 0;
    }

    const std::uint16_t wanted = record->linesWanted;
    std::uint8_t* const buffer = record->buffer;
    if (wanted != 0 && buffer == nullptr) {
        record->status = StatusAcquisitionFailed;
        return 1;
    }
    const std::uint32_t lineBytes = scanner.bytesPerLine;
    std::uint16_t delivered = 0;
    for (std::uint32_t i = 0; i < wanted; ++i) {
        if (scanner.linesToDeliver == 0) {
            // Every line GetParameters promised has been delivered; the one more the scan
            // reads is not part of the image.
            record->status = StatusAcquisitionFailed;
            return 1;
        }
        if (scanner.firstRead != 0) {
            // The lead-in lines land on the host's first line, which the next step overwrites.
            for (std::uint16_t k = 0; k < kLeadInLines; ++k) (void)convertLine(buffer);
            scanner.firstRead = 0;
        }
        if (convertLine(buffer + i * lineBytes) == 0) {
            record->status = StatusAcquisitionFailed;
            return 1;
        }
        --scanner.linesToDeliver;
        record->linesDelivered = ++delivered;
        if (i % kProgressInterval == 0 && scanner.progressCallback != nullptr) {
            const std::uint32_t epoch = scanner.deliveryEpoch.load(std::memory_order_acquire);
            const std::int32_t goOn = scanner.progressCallback(delivered);
            diagnostics::Event("progress").number("delivered", delivered).signedNumber("answer", goOn).submit();
            // The routine stopped the scan, set new parameters, started another or read
            // lines itself: the ring, the geometry and the converter this call was using are
            // gone or have moved on, so it ends with what it has delivered.
            if (scanner.deliveryEpoch.load(std::memory_order_acquire) != epoch) {
                record->status = StatusAcquisitionFailed;
                return 1;
            }
            if (goOn == 0) {
                record->status = StatusCancelled;
                return 1;
            }
        }
    }
    return 1;
}

void stopAcquisition() {
    markDeliveryReplaced();
    scanner.stopRequested.store(1, std::memory_order_release);
    // Both sides wait on slot flags; waking them lets them see the request now.
    wakeAll(scanner.redSlotEmpty);
    wakeAll(scanner.greenSlotEmpty);
    wakeAll(scanner.blueSlotEmpty);
    if (scanner.threadHandle.running()) {
        // Every wait of the thread is bounded, so waiting on past the first limit ends.
        if (!scanner.threadHandle.join(kThreadStopWaitMs))
            (void)scanner.threadHandle.join(platform::kInfinite);
    }
    scanner.threadId = 0;
}

bool endScan() {
    const bool ok = protocol::ProcessCommandSetEndScan(nullptr, 0, scanner.deviceHandle,
                                                       scanner.portType);
    OperationResult::record(ok);
    ReleaseScanBuffers(scanner);
    return ok;
}

bool startRawScan(RmspiProgressRoutine progress) {
    // A stopped scan's gamma table and slot flags are gone until the next SetParameters.
    if (acquisitionThreadExists() || !scanParametersSet()) return false;
    scanner.progressCallback = progress;
    if (!prepareScanBuffers()) return false;

    scanner.leftAdd = kDefaultLeftAdd;
    scanner.topAdd = kDefaultTopAdd;
    scanner.acquisitionFailed.store(0, std::memory_order_release);
    const auto startX = static_cast<std::uint16_t>(scanner.originX600 + scanner.leftAdd);

    setUpLineSelection();
    if (scanner.colourMode == kColourMode48 && !fillFullWhiteSums()) return false;

    const std::uint16_t startY = scanStartY();
    (void)programScanWindow(startX, startY, 0);
    const bool started = startScanner();
    // As with StartScan, the thread runs even when the start command failed; the host stops
    // the scan, and the thread's bounded waits end it.
    (void)startAcquisitionThread();
    return started;
}

int readRawLines(RmspiReadScannedData* record) { return deliverLines(record); }

bool stopRawScan() {
    stopAcquisition();
    return endScan();
}

}  // namespace rmspi::pipeline
