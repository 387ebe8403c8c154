// ReadScannedData's delivery: the host's lines converted from a scan's ring.
#include "pipeline/delivery.h"

#include <algorithm>

#include "diagnostics/session_log.h"

namespace rmspi::pipeline {

namespace {

// A line the thread read before it failed is still there for the host: the next one to
// convert (past the lead-in lines when they are still to come) has been handed over whole
// (red is the last of a line's planes; one-plane scans use red alone).
bool lineWaiting(const ScanRun& run) {
    const std::uint32_t line = std::max<std::uint32_t>(run.readLineIndex, kLeadInLines);
    if (line >= run.lineCount || run.lineRing == nullptr) return false;
    return run.redSlotEmpty[line % kRingSlots].load(std::memory_order_acquire) == 0;
}

// Converts one line into `destination`, refusing a line the scan will never deliver: the
// thread reads lineCount lines, so a converter waiting for a later one would wait for ever.
LineResult convertLine(ScanRun& run, LineConverter convert, std::uint8_t* destination) {
    if (run.readLineIndex >= run.lineCount) return LineResult::Failed;
    return convert(run, destination);
}

}  // namespace

int deliverLines(ScanRun& run, LineConverter convert, RmspiReadScannedData& record,
                 std::atomic<std::uint32_t>& epoch) {
    // Called from the progress routine of another delivery, this one takes that one's next
    // lines and sets the colour order: the other must not go on as if it had not.
    epoch.fetch_add(1, std::memory_order_acq_rel);
    record.status = StatusOk;
    if (record.colourOrder == 0) {
        run.redPos = 0;
        run.greenPos = 1;
        run.bluePos = 2;
    } else {
        run.redPos = 2;
        run.greenPos = 1;
        run.bluePos = 0;
    }
    record.linesDelivered = 0;
    if ((run.acquisitionFailed.load(std::memory_order_acquire) != 0 && !lineWaiting(run)) ||
        convert == nullptr) {
        record.status = StatusAcquisitionFailed;
        return 0;
    }

    const std::uint16_t wanted = record.linesWanted;
    std::uint8_t* const buffer = record.buffer;
    if (wanted != 0 && buffer == nullptr) {
        record.status = StatusAcquisitionFailed;
        return 1;
    }
    const std::uint32_t lineBytes = run.plan().bytesPerLine;
    std::uint16_t delivered = 0;
    for (std::uint32_t i = 0; i < wanted; ++i) {
        if (run.linesToDeliver() == 0) {
            // Every line GetParameters promised has been delivered; the one more the scan
            // reads is not part of the image.
            record.status = StatusAcquisitionFailed;
            return 1;
        }
        // The lead-in lines land on the host's first line, which the next step overwrites.
        while (run.firstRead()) {
            if (convertLine(run, convert, buffer) != LineResult::Delivered) {
                record.status = StatusAcquisitionFailed;
                return 1;
            }
        }
        // A stopped scan, like a failed one, delivers no line it did not write.
        if (convertLine(run, convert, buffer + i * lineBytes) != LineResult::Delivered) {
            record.status = StatusAcquisitionFailed;
            return 1;
        }
        record.linesDelivered = ++delivered;
        if (i % kProgressInterval == 0 && run.progressCallback != nullptr) {
            const std::uint32_t before = epoch.load(std::memory_order_acquire);
            const std::int32_t goOn = run.progressCallback(delivered);
            diagnostics::Event("progress").number("delivered", delivered).signedNumber("answer", goOn).submit();
            // The routine stopped the scan, set new parameters, started another or read
            // lines itself: the scan this call was reading is gone or has moved on, so it
            // ends with what it has delivered.
            if (epoch.load(std::memory_order_acquire) != before) {
                record.status = StatusAcquisitionFailed;
                return 1;
            }
            if (goOn == 0) {
                record.status = StatusCancelled;
                return 1;
            }
        }
    }
    return 1;
}

}  // namespace rmspi::pipeline
