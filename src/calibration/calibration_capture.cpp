// Calibration captures: short scans of a few lines read straight from the data pipe into
// colour planes.
#include "calibration/calibration_capture.h"

#include <cstring>
#include <memory>
#include <new>

#include "calibration/scan_program.h"
#include "platform/platform.h"
#include "protocol/scan_window.h"
#include "state/scan_limits.h"
#include "state/spare_block.h"

namespace rmspi::calibration {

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

CaptureResult CaptureCalibrationLines(const protocol::CommandTarget& target,
                                      const CaptureRequest& request, const CapturePlanes& planes) {
    CaptureResult result;
    CaptureStorage storage;
    if (!storage.allocated()) return result;
    protocol::LineSelection selection;
    const protocol::LineSelectionRequest lines{kColourOrder,         0,
                                               kThreeColours,        kBaseResolution,
                                               kBaseResolution,      request.xResolution,
                                               request.yResolution,  request.width600,
                                               request.lines600};
    if (!protocol::BuildLineSelectionTable(lines, selection, storage.table())) return result;
    result.pixels = selection.linePixels;
    result.lines = selection.lineCount;
    if (selection.linePixels > kMaxRawLinePixels) return result;
    const std::uint16_t linePixels = selection.linePixels;
    const std::uint16_t lineCount = selection.lineCount;

    ScanProgram program;
    protocol::ScanWindow& window = program.window;
    window.xOrigin600 = request.xOrigin600;
    window.yOrigin600 = request.yOrigin600;
    window.sensorPixels = selection.sensorPixels;
    window.spannedLines = request.lines600;
    window.xResolution = request.xResolution;
    window.linePixels = linePixels;
    window.lineCount = lineCount;
    window.colourCode = kThreeColours;
    window.bitsPerSample = kSampleBits;
    window.formatField11 = kPortField;
    window.formatBit14 = 1;
    window.byte20Bit0 = request.windowFlags & 1u;
    window.adapterLamp = (request.windowFlags >> 1) & 1u;
    window.targetLamp = (request.windowFlags >> 2) & 1u;
    window.dark = request.dark ? 1 : 0;
    window.yResolution = request.yResolution;
    window.windowVariant = kWindowVariant;
    program.frontEnd = request.frontEnd;
    program.exposure = request.exposure;
    program.order = SettingsOrder::ExposureFirst;
    // The device judges the window and the settings: only the reads decide.
    (void)startProgram(target, program);
    (void)protocol::WaitScannerReady(target);

    const std::uint32_t reads = request.interleaved ? lineCount : 3u * lineCount;
    const std::uint32_t length = request.interleaved ? 3u * linePixels : linePixels;
    std::uint8_t* const buffer = request.interleaved ? storage.pixels() : storage.line();
    // One transfer, reused for every read of the capture.
    usb::Transfer transfer;
    for (std::uint32_t k = 0; k < reads; ++k) {
        if (transfer.submit({target.device, buffer, length, kCaptureReadTimeoutMs, target.cancel,
                             usb::TransferTag::Calibration}))
            (void)transfer.finish();
        if (!transfer.complete()) {
            result.readStatus = transfer.status() == usb::TransferStatus::Completed
                                    ? usb::TransferStatus::Failed
                                    : transfer.status();
            return result;
        }
        bool placed = true;
        if (request.interleaved) {
            placed = placeTriples(planes.red, planes.green, planes.blue, k, linePixels, buffer);
        } else {
            std::uint16_t line = 0;
            std::uint8_t colour = 0;
            protocol::GetLineSelectionEntry(static_cast<std::uint16_t>(k), storage.table(),
                                            &line, &colour);
            switch (colour) {
            case kEntryRed: placed = placeLine(planes.red, line, length, buffer); break;
            case kEntryGreen: placed = placeLine(planes.green, line, length, buffer); break;
            case kEntryBlue: placed = placeLine(planes.blue, line, length, buffer); break;
            default: break;  // no raw line is placed for this entry
            }
        }
        if (!placed) return result;
    }
    if (target.cancel != nullptr)
        (void)target.cancel->pause(kCaptureEndPauseMs);
    else
        platform::sleepMs(kCaptureEndPauseMs);
    (void)protocol::ProcessCommandSetEndScan(target);
    result.ok = true;
    return result;
}

}  // namespace rmspi::calibration
