// The white sums of 48-bit colour: the calibration strip read through the scan's own tables.
#include "calibration/white_reference.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <numeric>

#include "calibration/scan_program.h"
#include "diagnostics/session_log.h"
#include "protocol/scan_window.h"
#include "state/operation_result.h"
#include "usb/transfer.h"

namespace rmspi::calibration {

namespace {

constexpr std::uint16_t kBaseResolution = 600;
constexpr std::uint8_t kColourOrder = 5;
constexpr std::uint16_t kExtraWindowLines = 10;
constexpr std::uint32_t kLinesPerTransfer = 32;
// The longest pass, in strip lines; shorter ones (down to a transfer) when the strip ends
// sooner.
constexpr std::uint16_t kLongestPassLines = 128;
constexpr std::uint32_t kPortField = 4;
constexpr std::array<std::uint32_t, 3> kGammaBase{0, 256, 512};  // red, green, blue
// The ranks of a pixel's 256 values that its white level is the mean of: the lowest and
// highest fifth are left out, as in the shading calibration, so that dust on the strip does not
// darken the white of the pixels under it.
constexpr std::uint32_t kTrimLow = kWhiteSumLines * 20 / 100;
constexpr std::uint32_t kTrimHigh = kWhiteSumLines * 80 / 100;
constexpr std::uint32_t kTrimmedCount = kTrimHigh - kTrimLow + 1;

// Strip lines a pass reads from kStartY: the longest of 128, 64 and 32 that ends before the
// document begins (TOPADD), so that no page row enters the white reference.
std::uint16_t passLines(const WhiteReferenceRequest& request) {
    const std::int32_t strip = static_cast<std::int32_t>(request.topAdd) - request.kStartY;
    std::uint16_t lines = kLongestPassLines;
    while (lines > kLinesPerTransfer && lines > strip) lines /= 2;
    return lines;
}

// One colour's white sums from its samples: per pixel, the trimmed mean of the gamma values
// of its 256 readings through its correction table, times 256 (so that a clean strip gives
// exactly the plain sum). `line(j)` is reading j of this colour, one byte per pixel.
template <typename LineOf>
void whiteSumsOf(const std::uint16_t* gammaTable, const TableArray& tables, int colour,
                 std::uint32_t pixels, LineOf line, std::uint32_t* sums) {
    const std::uint16_t* gamma = gammaTable + kGammaBase[colour];
    // Corrected values in the order of their gamma values: a host's curve need not rise.
    std::array<std::uint8_t, 256> byGamma;
    std::iota(byGamma.begin(), byGamma.end(), 0);
    // Ties in value order; std::sort, unlike std::stable_sort, takes no memory.
    std::sort(byGamma.begin(), byGamma.end(), [gamma](std::uint8_t a, std::uint8_t b) {
        return gamma[a] != gamma[b] ? gamma[a] < gamma[b] : a < b;
    });
    std::array<std::uint16_t, 256> count;
    for (std::uint32_t p = 0; p < pixels; ++p) {
        count.fill(0);
        const std::uint8_t* table = tables[p];
        for (std::uint32_t j = 0; j < kWhiteSumLines; ++j) ++count[table[line(j)[p]]];
        std::uint64_t trimmed = 0;
        std::uint32_t rank = 0;
        for (std::uint8_t v : byGamma) {
            const std::uint32_t n = count[v];
            if (n == 0) continue;
            const std::uint32_t first = std::max(rank, kTrimLow);
            const std::uint32_t last = std::min(rank + n - 1, kTrimHigh);
            if (first <= last) trimmed += std::uint64_t{last - first + 1} * gamma[v];
            rank += n;
            if (rank > kTrimHigh) break;
        }
        sums[p] = static_cast<std::uint32_t>(trimmed * kWhiteSumLines / kTrimmedCount);
    }
}

}  // namespace

bool PrepareColour48(const protocol::CommandTarget& target, const WhiteReferenceRequest& request,
                     const std::uint16_t* gamma, const CorrectionTables& tables, WhiteSums& sums) {
    OperationResult result(0);
    const std::uint16_t lines600 = passLines(request);
    protocol::LineSelection selection;
    // The builder's result is not looked at: a refused window leaves the sizes at 0, and the
    // device judges the window.
    std::unique_ptr<std::uint16_t[]> table(new (std::nothrow) std::uint16_t[kLineSelectionEntries]);
    if (table) {
        const protocol::LineSelectionRequest lines{kColourOrder,        0,
                                                   request.colourCode,  kBaseResolution,
                                                   kBaseResolution,     request.resolutionX,
                                                   kBaseResolution,     request.width600,
                                                   lines600};
        (void)protocol::BuildLineSelectionTable(lines, selection, table.get());
    }
    const std::uint16_t pixels = selection.linePixels;
    if (!table || pixels == 0 || pixels > kMaxRawLinePixels || gamma == nullptr ||
        !sums.allocate(pixels)) {
        result.store(false);
        return false;
    }
    // Every reading is kept until the passes are done: the trimmed mean needs all 256 of a
    // pixel. Reading j (blue, green, red lines of `pixels` bytes) at j x 3 x pixels.
    const std::size_t lineBytes = std::size_t{pixels} * 3;
    const std::size_t transferBytes = lineBytes * kLinesPerTransfer;
    std::unique_ptr<std::uint8_t[]> samples(
        new (std::nothrow) std::uint8_t[lineBytes * kWhiteSumLines]());
    if (!samples) {
        result.store(false);
        return false;
    }

    ScanProgram program;
    protocol::ScanWindow& window = program.window;
    window.xOrigin600 = request.xOrigin600;
    window.yOrigin600 = request.kStartY;
    window.sensorPixels = selection.sensorPixels;
    window.spannedLines = selection.spannedLines;
    window.xResolution = request.resolutionX;
    window.linePixels = pixels;
    window.lineCount = static_cast<std::uint16_t>(selection.lineCount + kExtraWindowLines);
    window.colourCode = request.colourCode;
    window.bitsPerSample = request.bitsPerSample;
    window.windowFlag = request.windowFlag;
    window.formatField11 = kPortField;
    window.formatBit14 = 1;
    // The adapter's tables divide by the white its lamp gives through clear film: the white
    // reference is read under that lamp too.
    window.adapterLamp = request.adapter ? 1 : 0;
    window.scanOptions = static_cast<std::uint16_t>(request.scanOptions & 0xFF);
    window.yResolution = kBaseResolution;
    window.windowVariant = request.windowVariant;
    program.frontEnd = request.frontEnd;
    program.exposure = request.exposure;
    program.order = SettingsOrder::FrontEndFirst;

    const std::uint32_t transfersPerPass = lines600 / kLinesPerTransfer;
    const std::uint32_t passes = kWhiteSumLines / lines600;
    std::uint8_t* next = samples.get();
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        const ProgramStart started = startProgram(target, program);
        result.store(started.window);
        result.store(started.frontEnd);
        result.store(started.exposure);
        result.store(started.start);
        result.store(protocol::WaitScannerReady(target));
        for (std::uint32_t t = 0; t < transfersPerPass; ++t) {
            const auto length = static_cast<std::uint32_t>(transferBytes);
            if (!usb::readWithin({target.device, next, length, kPreparationReadTimeoutMs,
                                  target.cancel, usb::TransferTag::Calibration})
                     .complete(length)) {
                result.store(false);
                return false;
            }
            next += transferBytes;
        }
        result.store(protocol::ProcessCommandSetEndScan(target));
    }

    for (int colour = 0; colour < 3; ++colour) {
        // Within a reading the lines come blue, green, red.
        const std::size_t at = std::size_t{pixels} * static_cast<std::size_t>(2 - colour);
        const std::uint8_t* base = samples.get() + at;
        whiteSumsOf(gamma, tables.tables(colour), colour, pixels,
                    [base, lineBytes](std::uint32_t j) { return base + j * lineBytes; },
                    sums.of(colour));
    }
    if (diagnostics::logging()) {
        diagnostics::Event event("calibration");
        event.text("phase", "white48").number("ok", 1).number("pixels", pixels);
        const char* names[3] = {"meanRed", "meanGreen", "meanBlue"};
        for (int colour = 0; colour < 3; ++colour) {
            std::uint64_t total = 0;
            for (std::uint16_t x = 0; x < pixels; ++x) total += sums.of(colour)[x];
            event.number(names[colour], total / pixels);
        }
        event.submit();
    }
    return true;
}

}  // namespace rmspi::calibration
