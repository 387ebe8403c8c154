// Pixel and line selection of a window, and the scan window request (code 32).
#include "protocol/scan_window.h"

#include <cstdint>

namespace rmspi::protocol {

namespace {

// Reduces a window given in base units to the pixels and lines kept at the requested resolution,
// and packs window settings into the scan window request. Both axes are thinned by an accumulator
// that gains the resolution at each base step and takes a step whenever it reaches the base.
// BuildLineSelectionTable validates the window, sizes a line through selectedLinePixels and writes
// the entries that GetLineSelectionEntry splits. Its four results have namesakes in ScanWindow,
// whose encode and decode share one byte layout. ProcessCommandSetScanWindowN encodes into
// requestBlock and runs the command under one lock.
constexpr std::uint8_t kCodeSetScanWindow = 32;
constexpr std::uint32_t kScanWindowRequestLength = 26;
// Any other colour code is handled as one colour, in the selection as well as in encode and
// decode.
constexpr std::uint16_t kThreeColours = 4;

// Colour codes of line-selection entries, in the order the scanner delivers a colour line.
constexpr std::uint16_t kEntryBlue = 1;
constexpr std::uint16_t kEntryGreen = 2;
constexpr std::uint16_t kEntryRed = 3;
constexpr unsigned kEntryColourShift = 14;
constexpr std::uint16_t kEntryLineMask = 0x3FFF;

// Sample format bits of the format word for 8 bits per sample (bit 7 set, bits 3, 4, 6
// clear). No other depth is ever requested; any other depth sends no format bits.
constexpr std::uint16_t kFormat8Bit = 0x0080;

// Width in base pixels as the selection sees it: raised to a multiple of 4. Computed wide,
// so that a width near 65535 is refused instead of wrapping to a small one.
std::uint32_t roundedWidth(std::uint32_t width) {
    // Widths 14397 to 14400 all give 14400, the largest accepted; 14401 gives 14404 and is
    // refused. 65535 gives 65536, which 16 bits would turn into 0.
    return (width + 3u) & ~3u;
}

// Low byte first. Bits above 15 are dropped without notice, so the caller has to keep the value
// within 16 bits.
void putWord(Block& request, std::uint32_t offset, std::uint32_t value) {
    request[offset] = static_cast<std::uint8_t>(value & 0xFF);
    request[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

std::uint32_t bit(std::uint16_t value, unsigned position) {
    return static_cast<std::uint32_t>(value & 1u) << position;
}

}  // namespace

// With base 600, resolution 300 and width 1000, the even base pixels give 500 and the forced last
// one makes 501; rounding gives 502, then 512.
std::uint32_t selectedLinePixels(std::uint16_t baseX, std::uint16_t xResolution,
                                 std::uint32_t width) {
    const std::uint32_t roundedW = roundedWidth(width);
    // Starting one step short of the base makes the first addition reach it, so base pixel 0 is
    // always taken. A resolution above the base would wrap this unsigned difference.
    std::uint32_t accumulator = static_cast<std::uint32_t>(baseX) - xResolution;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < roundedW; ++i) {
        accumulator += xResolution;
        if (accumulator >= baseX) {
            ++count;
            accumulator -= baseX;
        } else if (i == roundedW - 1) {
            ++count;  // the last base pixel is always taken
        }
    }
    count += count & 1u;
    count = (count + 63u) & ~63u;
    return count;
}

bool BuildLineSelectionTable(const LineSelectionRequest& request, LineSelection& selection,
                             std::uint16_t* table) {
    const std::uint16_t baseX = request.baseX;
    const std::uint16_t baseY = request.baseY;
    const std::uint16_t xResolution = request.xResolution;
    const std::uint16_t yResolution = request.yResolution;
    const std::uint16_t width = request.width;
    const std::uint16_t height = request.height;
    // These checks come before any arithmetic: the accumulators below rely on a resolution of
    // 1..base, both to start without wrapping and to take at most one pixel or line per step.
    if (xResolution == 0 || xResolution > baseX) return false;
    if (yResolution == 0 || yResolution > baseY) return false;
    if (roundedWidth(width) > kMaxWindowBase || height > kMaxWindowBase) return false;

    const std::uint32_t pixels = selectedLinePixels(baseX, xResolution, width);

    // Sensor span: base pixels walked until `pixels` have been taken, the last one forced.
    std::uint32_t span = 0;
    if (pixels != 0) {
        std::uint32_t accumulator = static_cast<std::uint32_t>(baseX) - xResolution;
        std::uint32_t taken = 0;
        // Walks on past the window when rounding has added pixels. In the 300 of 600 example,
        // pixel 511 is taken at step 1021 and the last is forced at step 1022, so the span is 1022
        // for a window of 1000.
        while (taken < pixels) {
            accumulator += xResolution;
            ++span;
            if (accumulator >= baseX) {
                ++taken;
                accumulator -= baseX;
            } else if (taken == pixels - 1u) {
                ++taken;
            }
        }
    }

    // Vertical selection: no line is forced.
    std::uint32_t lines = 0;
    std::uint32_t accumulator = static_cast<std::uint32_t>(baseY) - yResolution;
    for (std::uint32_t j = 0; j < height; ++j) {
        accumulator += yResolution;
        if (accumulator >= baseY) {
            ++lines;
            accumulator -= baseY;
        }
    }

    // Clears three entries per line whatever the colour code, so `table` needs that room even in
    // one-colour scans, where only the first third is then filled.
    for (std::uint32_t i = 0; i < 3 * lines; ++i) table[i] = 0;
    if (request.colourCode == kThreeColours) {
        for (std::uint32_t k = 0; k < lines; ++k) {
            // The height limit of 14400 keeps k below 16384, so the mask never cuts a line number.
            const auto line = static_cast<std::uint16_t>(k & kEntryLineMask);
            table[3 * k] = static_cast<std::uint16_t>(kEntryBlue << kEntryColourShift | line);
            table[3 * k + 1] = static_cast<std::uint16_t>(kEntryGreen << kEntryColourShift | line);
            table[3 * k + 2] = static_cast<std::uint16_t>(kEntryRed << kEntryColourShift | line);
        }
    } else {
        for (std::uint32_t k = 0; k < lines; ++k) {
            const auto line = static_cast<std::uint16_t>(k & kEntryLineMask);
            table[k] = static_cast<std::uint16_t>(kEntryGreen << kEntryColourShift | line);
        }
    }

    selection.sensorPixels = static_cast<std::uint16_t>(span);
    selection.spannedLines = height;
    selection.linePixels = static_cast<std::uint16_t>(pixels);
    selection.lineCount = static_cast<std::uint16_t>(lines);
    return true;
}

// The table carries no length, so `index` must lie within the entries the selection filled: 3 x
// lineCount for three colours, lineCount for one. The result is always true.
bool GetLineSelectionEntry(std::uint16_t index, const std::uint16_t* table,
                           std::uint16_t* lineNumber, std::uint8_t* colour) {
    const std::uint16_t entry = table[index];
    *lineNumber = static_cast<std::uint16_t>(entry & kEntryLineMask);
    *colour = static_cast<std::uint8_t>(entry >> kEntryColourShift);
    return true;
}

// Bytes 0 and 1 are left as they were.
void ScanWindow::encode(Block& request) const {
    const std::uint32_t colours = colourCode == kThreeColours ? 3u : 1u;
    const std::uint32_t lineBytes = static_cast<std::uint32_t>(linePixels) * bitsPerSample / 8u;

    std::uint32_t format = colourCode & 0x7u;
    if (bitsPerSample == 8) format |= kFormat8Bit;
    format |= bit(formatBit5, 5) | bit(formatBit8, 8) | bit(formatBit9, 9) | bit(windowFlag, 10);
    format |= static_cast<std::uint32_t>(formatField11 & 0x7u) << 11;
    format |= bit(formatBit14, 14) | bit(formatBit15, 15);
    const std::uint32_t byte20 = bit(byte20Bit0, 0) | bit(adapterLamp, 1) | bit(targetLamp, 2) |
                                 bit(byte20Bit3, 3) | (byte20High & 0xFu) << 4;
    const std::uint32_t byte21 = bit(dark, 0) | bit(byte21Bit1, 1) | (scanOptions & 0x3Fu) << 2;

    putWord(request, 2, yOrigin600);
    putWord(request, 4, spannedLines);
    putWord(request, 6, xOrigin600);
    putWord(request, 8, sensorPixels);
    putWord(request, 10, format);
    putWord(request, 12, xResolution);
    // Bytes of a whole line, all colours together, in units of 64. At 8 bits, 512 pixels in three
    // colours give 1536 / 64 = 24; the selection's multiples of 64 pixels divide without
    // remainder.
    putWord(request, 14, lineBytes * colours / 64u);
    putWord(request, 16, lineBytes);
    putWord(request, 18, static_cast<std::uint32_t>(lineCount) * colours);
    request[20] = static_cast<std::uint8_t>(byte20);
    request[21] = static_cast<std::uint8_t>(byte21);
    putWord(request, 22, yResolution);
    putWord(request, 24, tailWord);
}

ScanWindow ScanWindow::decode(const Block& request) {
    const auto word = [&request](std::size_t at) {
        return static_cast<std::uint16_t>(request[at] | request[at + 1] << 8);
    };
    const auto flag = [](std::uint32_t value, unsigned position) {
        return static_cast<std::uint16_t>(value >> position & 1u);
    };
    ScanWindow w;
    const std::uint16_t format = word(10);
    w.yOrigin600 = word(2);
    w.spannedLines = word(4);
    w.xOrigin600 = word(6);
    w.sensorPixels = word(8);
    w.colourCode = format & 0x7u;
    // 0xD8 covers bits 3, 4, 6 and 7, so the depth reads as 8 only when bit 7 alone of these is
    // set. Otherwise it is 0, meaning unknown.
    w.bitsPerSample = (format & 0xD8u) == kFormat8Bit ? 8 : 0;
    w.formatBit5 = flag(format, 5);
    w.formatBit8 = flag(format, 8);
    w.formatBit9 = flag(format, 9);
    w.windowFlag = flag(format, 10);
    w.formatField11 = static_cast<std::uint16_t>(format >> 11 & 0x7u);
    w.formatBit14 = flag(format, 14);
    w.formatBit15 = flag(format, 15);
    w.xResolution = word(12);
    // Needs colourCode, read above: a count of 300 is 100 lines in three colours but 300 in one.
    const std::uint32_t colours = w.colourCode == kThreeColours ? 3u : 1u;
    const std::uint16_t lineBytes = word(16);
    // At 8 bits a pixel is one byte, so the byte count is the pixel count. At an unknown depth it
    // cannot be converted and stays 0.
    w.linePixels = w.bitsPerSample == 8 ? lineBytes : 0;
    w.lineCount = static_cast<std::uint16_t>(word(18) / colours);
    w.byte20Bit0 = flag(request[20], 0);
    w.adapterLamp = flag(request[20], 1);
    w.targetLamp = flag(request[20], 2);
    w.byte20Bit3 = flag(request[20], 3);
    w.byte20High = static_cast<std::uint16_t>(request[20] >> 4);
    w.dark = flag(request[21], 0);
    w.byte21Bit1 = flag(request[21], 1);
    w.scanOptions = static_cast<std::uint16_t>(request[21] >> 2);
    w.yResolution = word(22);
    w.tailWord = word(24);
    return w;
}

bool ProcessCommandSetScanWindowN(const CommandTarget& target, const ScanWindow& window) {
    // Taken before encoding and held until RunCommand returns, so that no other holder of this
    // lock can overwrite the request between the two steps.
    auto lock = lockCommands();
    window.encode(requestBlock);
    return RunCommand(target, kCodeSetScanWindow, kScanWindowRequestLength,
                      "ProcessCommandSetScanWindowN() Fail!");
}

}  // namespace rmspi::protocol
