/*
 * Turns the chosen settings into one scan through the library and hands its lines out in strips.
 * `prepare` sends the window and reads the geometry back, `start` begins the scan, `read` fetches
 * lines until the image is used up, and `stop` or `forget` ends it. The flags `prepared_` and
 * `started_` keep that order: `start` refuses without a preparation and `read` without a start.
 * Failures come back as TWAIN conditions.
 */
#include "scan_job.h"

#include <algorithm>
#include <cmath>

#include "rmspi.h"

namespace rmspi::twain {

namespace {

// Rounds to the nearest unit and pins the result to 0..65535, so that narrowing it to 16 bits
// cannot wrap.
std::uint16_t windowUnits(double inches) {
    return static_cast<std::uint16_t>(std::clamp(std::lround(inches * host::kHostUnitsPerInch), 0L, 65535L));
}

// A refusal of SetParameters or StartScan as the application is told it.
TW_UINT16 conditionOf(std::uint16_t status) {
    switch (status) {
        case StatusNoDevice:
        case host::kStatusNotWritten: return TWCC_CHECKDEVICEONLINE;
        case StatusNoMemory: return TWCC_LOWMEMORY;
        case StatusInvalidMode:
        case StatusInvalidWindow: return TWCC_BADVALUE;
        case StatusScanRunning:
        case StatusParametersNeeded: return TWCC_SEQERROR;
        default: return TWCC_OPERATIONERROR;
    }
}

}  // namespace

TW_UINT16 ScanJob::prepare(const ScanSettings& settings) {
    forget();
    Frame frame = settings.frame;
    clipFrame(frame, settings.lightPath);
    RmspiScanParameters record{};
    // Set beforehand so that a call which leaves the record untouched can be told from an answer;
    // `conditionOf` maps it to a device that is not online.
    record.status = host::kStatusNotWritten;
    record.left = windowUnits(frame.left);
    record.top = windowUnits(frame.top);
    record.right = windowUnits(frame.right);
    record.bottom = windowUnits(frame.bottom);
    record.resolution = settings.resolution;
    record.colourMode = libraryMode(settings);
    record.threshold = static_cast<std::uint16_t>(std::lround(settings.threshold));
    record.source = settings.lightPath == TWLP_TRANSMISSIVE ? 1 : 0;
    if (library_.setParameters(&record) == 0 || record.status != StatusOk) return conditionOf(record.status);
    RmspiScanGeometry scan{};
    if (library_.getParameters(&scan) == 0) return TWCC_OPERATIONERROR;
    ImageGeometry g;
    g.mode = record.colourMode;
    g.resolution = scan.resolutionX;
    g.bytesPerLine = scan.bytesPerLine;
    g.lines = scan.imageLines;
    switch (g.mode) {
        case RmspiModeLineart: g.bitsPerPixel = 1; g.samplesPerPixel = 1; g.bitsPerSample = 1; break;
        case RmspiModeGrey8: g.bitsPerPixel = 8; g.samplesPerPixel = 1; g.bitsPerSample = 8; break;
        case RmspiModeColour24: g.bitsPerPixel = 24; g.samplesPerPixel = 3; g.bitsPerSample = 8; break;
        default: g.bitsPerPixel = 48; g.samplesPerPixel = 3; g.bitsPerSample = 16; break;
    }
    // Whole pixels that fit in a line, padding included: 100 bytes give 800 pixels in lineart and
    // 33 in 24-bit colour. The product is taken in 64 bits so that a long line cannot overflow it.
    g.pixels = static_cast<std::uint32_t>(std::uint64_t{g.bytesPerLine} * 8 / g.bitsPerPixel);
    // A window that leaves no pixel gives no image.
    if (g.pixels == 0 || g.lines == 0) return TWCC_BADVALUE;
    geometry_ = g;
    prepared_ = true;
    linesRead_ = 0;
    return TWCC_SUCCESS;
}

TW_UINT16 ScanJob::start() {
    if (!prepared_) return TWCC_SEQERROR;
    if (started_) return TWCC_SUCCESS;
    RmspiStartScan record{};
    started_ = true;  // StopScan follows every StartScan, a failed one too
    if (library_.startScan(&record) == 0) {
        const std::uint16_t status = record.status;
        // Sends the StopScan and drops the preparation, so another try has to go through `prepare`
        // first.
        forget();
        return status == StatusNoMemory ? TW_UINT16{TWCC_LOWMEMORY} : TW_UINT16{TWCC_OPERATIONERROR};
    }
    return TWCC_SUCCESS;
}

// `buffer` must have room for `lines` times `bytesPerLine` bytes. On a failure `delivered` still
// counts the lines that arrived before it.
TW_UINT16 ScanJob::read(std::uint8_t* buffer, std::uint32_t lines, std::uint16_t colourOrder,
                        std::uint32_t& delivered) {
    delivered = 0;
    if (!started_) return TWCC_SEQERROR;
    // Once the image is used up this leaves 0 lines, and the call succeeds with nothing delivered.
    lines = std::min(lines, geometry_.lines - linesRead_);
    while (delivered < lines) {
        RmspiReadScannedData record{};
        record.colourOrder = colourOrder;
        // The record counts lines in 16 bits, so 70000 lines are asked for as 65535 and then 4465.
        record.linesWanted = static_cast<std::uint16_t>(std::min<std::uint32_t>(lines - delivered, 0xFFFF));
        record.buffer = buffer + std::size_t{delivered} * geometry_.bytesPerLine;
        const std::int32_t result = library_.readScannedData(&record);
        const std::uint32_t got = std::min<std::uint32_t>(record.linesDelivered, record.linesWanted);
        delivered += got;
        linesRead_ += got;
        if (result == 0 || record.status != StatusOk || got != record.linesWanted)
            return record.status == StatusNoMemory ? TW_UINT16{TWCC_LOWMEMORY} : TW_UINT16{TWCC_OPERATIONERROR};
    }
    return TWCC_SUCCESS;
}

void ScanJob::stop() {
    if (started_) {
        RmspiStatusRecord record{};
        library_.stopScan(&record);
        started_ = false;
    }
}

void ScanJob::forget() {
    stop();
    prepared_ = false;
    linesRead_ = 0;
}

}  // namespace rmspi::twain
