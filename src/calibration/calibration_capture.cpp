// Calibration captures: short scans of a few lines read straight from the data pipe into
// colour planes, and the front-end setting with the scanner's gain-code mapping.
#include "calibration/calibration_capture.h"

#include <cstring>
#include <memory>
#include <new>

#include "diagnostics/session_log.h"
#include "platform/platform.h"
#include "protocol/scan_window.h"
#include "state/scanner_state.h"
#include "state/spare_block.h"
#include "usb/timed_read.h"
#include "usb/work_cancel.h"

namespace rmspi::calibration {

ExposureWords calibrationExposure = kInitialCalibrationExposure;

namespace {

constexpr std::uint16_t kBaseResolution = 600;
constexpr std::uint8_t kColourOrder = 5;     // blue, green, red raw lines per line
constexpr std::uint16_t kThreeColours = 4;
constexpr std::uint16_t kSampleBits = 8;
constexpr std::uint16_t kWindowVariant = 1;  // what a capture hands the window command
constexpr std::uint32_t kPortField = 4;

constexpr std::uint8_t kEntryBlue = 1;
constexpr std::uint8_t kEntryGreen = 2;
constexpr std::uint8_t kEntryRed = 3;

// Working storage of one capture: the line-selection table, a raw line and a line of pixel
// triples, one block kept between captures (a capture is short, and a fresh block would have
// its pages mapped in again every time). Not cleared: the line selection writes the entries
// it uses and every read fills the buffer it lands in.
constexpr std::size_t kTableBytes = kLineSelectionEntries * sizeof(std::uint16_t);
constexpr std::size_t kLineBytes = kMaxRawLinePixels;
constexpr std::size_t kPixelBytes = 3 * kMaxRawLinePixels;
SpareBlock spareStorage(kTableBytes + kLineBytes + kPixelBytes);

class CaptureStorage {
public:
    CaptureStorage() : block_(spareStorage.take()) {}
    ~CaptureStorage() { spareStorage.give(block_); }
    CaptureStorage(const CaptureStorage&) = delete;
    CaptureStorage& operator=(const CaptureStorage&) = delete;

    bool allocated() const { return block_ != nullptr; }
    std::uint16_t* table() const { return reinterpret_cast<std::uint16_t*>(block_); }
    std::uint8_t* line() const { return block_ + kTableBytes; }
    std::uint8_t* pixels() const { return block_ + kTableBytes + kLineBytes; }

private:
    std::uint8_t* block_;
};

// Copies `length` bytes to line `line` of `plane`, refusing a line the plane has no room for.
bool placeLine(std::span<std::uint8_t> plane, std::uint32_t line, std::uint32_t length,
               const std::uint8_t* bytes) {
    const std::size_t start = static_cast<std::size_t>(line) * length;
    if (start + length > plane.size()) return false;
    std::memcpy(plane.data() + start, bytes, length);
    return true;
}

// The interleaved form: `pixels` blue-green-red triples make line `line` of all three planes.
bool placeTriples(std::span<std::uint8_t> red, std::span<std::uint8_t> green,
                  std::span<std::uint8_t> blue, std::uint32_t line, std::uint32_t pixels,
                  const std::uint8_t* triples) {
    const std::size_t start = static_cast<std::size_t>(line) * pixels;
    if (start + pixels > red.size() || start + pixels > green.size() ||
        start + pixels > blue.size())
        return false;
    for (std::uint32_t p = 0; p < pixels; ++p) {
        blue[start + p] = triples[3 * p];
        green[start + p] = triples[3 * p + 1];
        red[start + p] = triples[3 * p + 2];
    }
    return true;
}

}  // namespace

std::uint8_t mapGainCode(std::uint8_t gainCode) {
    if (gainCode <= 31) return gainCode;
    if (gainCode <= 51) return static_cast<std::uint8_t>(gainCode + 12);
    return 63;
}

bool SetFrontEnd(WindowHandle ownerWindow, std::int32_t reportMode, DeviceHandle device,
                 std::uint32_t portType, std::uint8_t redOffset, std::uint8_t redGain,
                 std::uint8_t greenOffset, std::uint8_t greenGain, std::uint8_t blueOffset,
                 std::uint8_t blueGain) {
    return protocol::ProcessCommandSetAFEGain(ownerWindow, reportMode, device, portType,
                                              redOffset, mapGainCode(redGain), greenOffset,
                                              mapGainCode(greenGain), blueOffset,
                                              mapGainCode(blueGain));
}

std::uint32_t CaptureCalibrationLines(
    DeviceHandle device, std::uint16_t yOrigin600, std::uint16_t lines600,
    std::span<std::uint8_t> redPlane, std::span<std::uint8_t> greenPlane,
    std::span<std::uint8_t> bluePlane, std::uint8_t redOffset, std::uint8_t redGain,
    std::uint8_t greenOffset, std::uint8_t greenGain, std::uint8_t blueOffset,
    std::uint8_t blueGain, std::uint16_t xResolution, std::uint16_t yResolution,
    std::uint16_t& capturedPixels, std::uint16_t& capturedLines, std::uint16_t xOrigin600,
    std::uint8_t dark, std::uint8_t windowFlags, std::uint8_t interleaved,
    std::uint16_t width600) {
    const diagnostics::CalibrationReads calibrationReads;
    scanner.captureOk = 1;
    std::uint16_t sensorPixels = 0;
    std::uint16_t spannedLines = 0;
    std::uint16_t linePixels = 0;
    std::uint16_t lineCount = 0;
    const auto finish = [&](std::uint32_t ok) {
        scanner.captureOk = ok;
        capturedPixels = linePixels;
        capturedLines = lineCount;
        return ok;
    };

    CaptureStorage storage;
    if (!storage.allocated()) return finish(0);
    if (!protocol::BuildLineSelectionTable(kColourOrder, 0, kThreeColours, kBaseResolution,
                                           kBaseResolution, xResolution, yResolution, width600,
                                           lines600, &sensorPixels, &spannedLines, &linePixels,
                                           &lineCount, storage.table()) ||
        linePixels > kMaxRawLinePixels)
        return finish(0);

    (void)protocol::ProcessCommandSetScanWindowN(
        nullptr, 0, device, scanner.portType, xOrigin600, yOrigin600, sensorPixels, lines600,
        xResolution, linePixels, lineCount, kThreeColours, kSampleBits, 0, 0, 0, 0, kPortField,
        1, 0, windowFlags & 1u, (windowFlags >> 1) & 1u, (windowFlags >> 2) & 1u, 0, 0,
        dark & 1u, 0, 0, yResolution, 0, kWindowVariant);
    const ExposureWords& e = calibrationExposure;
    (void)protocol::ProcessCommandSetExposureTime(nullptr, 0, device, scanner.portType, e[0],
                                                  e[1], e[2], e[3], e[4], e[5]);
    (void)SetFrontEnd(nullptr, 0, device, scanner.portType, redOffset, redGain, greenOffset,
                      greenGain, blueOffset, blueGain);
    (void)protocol::ProcessCommandSetStartScan(nullptr, 0, device, scanner.portType);
    (void)protocol::WaitScannerReady(nullptr, device, scanner.portType);

    const std::uint32_t reads = interleaved != 0 ? lineCount : 3u * lineCount;
    const std::uint32_t length = interleaved != 0 ? 3u * linePixels : linePixels;
    std::uint8_t* const buffer = interleaved != 0 ? storage.pixels() : storage.line();
    for (std::uint32_t k = 0; k < reads; ++k) {
        if (!usb::readWithin(device, buffer, length, kCaptureReadTimeoutMs).complete(length))
            return finish(0);
        scanner.captureOk = 1;
        bool placed = true;
        if (interleaved != 0) {
            placed = placeTriples(redPlane, greenPlane, bluePlane, k, linePixels, buffer);
        } else {
            std::uint16_t line = 0;
            std::uint8_t colour = 0;
            protocol::GetLineSelectionEntry(static_cast<std::uint16_t>(k), storage.table(),
                                            &line, &colour);
            switch (colour) {
            case kEntryRed: placed = placeLine(redPlane, line, length, buffer); break;
            case kEntryGreen: placed = placeLine(greenPlane, line, length, buffer); break;
            case kEntryBlue: placed = placeLine(bluePlane, line, length, buffer); break;
            default: break;  // no raw line is placed for this entry
            }
        }
        if (!placed) return finish(0);
    }
    (void)usb::pauseUnlessCancelled(kCaptureEndPauseMs);
    (void)protocol::ProcessCommandSetEndScan(nullptr, 0, device, scanner.portType);
    return finish(1);
}

}  // namespace rmspi::calibration
