// Pixel and line selection of a window, and the scan window request (code 32).
#include "protocol/scan_window.h"

#include <cstdint>

namespace rmspi::protocol {

namespace {

constexpr std::uint8_t kCodeSetScanWindow = 32;
constexpr std::uint32_t kScanWindowRequestLength = 26;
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
    return (width + 3u) & ~3u;
}

void putWord(std::uint32_t offset, std::uint32_t value) {
    requestBlock[offset] = static_cast<std::uint8_t>(value & 0xFF);
    requestBlock[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

std::uint32_t bit(std::uint16_t value, unsigned position) {
    return static_cast<std::uint32_t>(value & 1u) << position;
}

}  // namespace

std::uint32_t selectedLinePixels(std::uint16_t baseX, std::uint16_t xResolution,
                                 std::uint32_t width) {
    const std::uint32_t roundedW = roundedWidth(width);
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

bool BuildLineSelectionTable([[maybe_unused]] std::uint8_t colourOrder,
                             [[maybe_unused]] std::uint8_t colourLineDelay,
                             std::uint16_t colourCode, std::uint16_t baseX, std::uint16_t baseY,
                             std::uint16_t xResolution, std::uint16_t yResolution,
                             std::uint16_t width, std::uint16_t height,
                             std::uint16_t* sensorPixels, std::uint16_t* spannedLines,
                             std::uint16_t* linePixels, std::uint16_t* lineCount,
                             std::uint16_t* table) {
    if (xResolution == 0 || xResolution > baseX) return false;
    if (yResolution == 0 || yResolution > baseY) return false;
    if (roundedWidth(width) > kMaxWindowBase || height > kMaxWindowBase) return false;

    const std::uint32_t pixels = selectedLinePixels(baseX, xResolution, width);

    // Sensor span: base pixels walked until `pixels` have been taken, the last one forced.
    std::uint32_t span = 0;
    if (pixels != 0) {
        std::uint32_t accumulator = static_cast<std::uint32_t>(baseX) - xResolution;
        std::uint32_t taken = 0;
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

    for (std::uint32_t i = 0; i < 3 * lines; ++i) table[i] = 0;
    if (colourCode == kThreeColours) {
        for (std::uint32_t k = 0; k < lines; ++k) {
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

    *sensorPixels = static_cast<std::uint16_t>(span);
    *spannedLines = height;
    *linePixels = static_cast<std::uint16_t>(pixels);
    *lineCount = static_cast<std::uint16_t>(lines);
    return true;
}

bool GetLineSelectionEntry(std::uint16_t index, const std::uint16_t* table,
                           std::uint16_t* lineNumber, std::uint8_t* colour) {
    const std::uint16_t entry = table[index];
    *lineNumber = static_cast<std::uint16_t>(entry & kEntryLineMask);
    *colour = static_cast<std::uint8_t>(entry >> kEntryColourShift);
    return true;
}

bool ProcessCommandSetScanWindowN(
    WindowHandle ownerWindow, std::int32_t reportMode, DeviceHandle device,
    std::uint32_t portType, std::uint16_t xOrigin600, std::uint16_t yOrigin600,
    std::uint16_t sensorPixels, std::uint16_t spannedLines, std::uint16_t xResolution,
    std::uint16_t linePixels, std::uint16_t lineCount, std::uint16_t colourCode,
    std::uint16_t bitsPerSample, std::uint16_t formatBit5, std::uint16_t formatBit8,
    std::uint16_t formatBit9, std::uint16_t windowFlag, std::uint16_t formatField11,
    std::uint16_t formatBit14, std::uint16_t formatBit15, std::uint16_t byte20Bit0,
    std::uint16_t byte20Bit1, std::uint16_t byte20Bit2, std::uint16_t byte20Bit3,
    std::uint16_t byte20High, std::uint16_t byte21Bit0, std::uint16_t byte21Bit1,
    std::uint16_t byte21High, std::uint16_t yResolution, std::uint16_t tailWord,
    [[maybe_unused]] std::uint16_t windowVariant) {
    // The variant selects a sample layout only at depths other than 8 bits per sample.
    const std::uint32_t colours = colourCode == kThreeColours ? 3u : 1u;
    const std::uint32_t lineBytes = static_cast<std::uint32_t>(linePixels) * bitsPerSample / 8u;

    std::uint32_t format = colourCode & 0x7u;
    if (bitsPerSample == 8) format |= kFormat8Bit;
    format |= bit(formatBit5, 5) | bit(formatBit8, 8) | bit(formatBit9, 9) | bit(windowFlag, 10);
    format |= static_cast<std::uint32_t>(formatField11 & 0x7u) << 11;
    format |= bit(formatBit14, 14) | bit(formatBit15, 15);
    const std::uint32_t byte20 = bit(byte20Bit0, 0) | bit(byte20Bit1, 1) | bit(byte20Bit2, 2) |
                                 bit(byte20Bit3, 3) | (byte20High & 0xFu) << 4;
    const std::uint32_t byte21 = bit(byte21Bit0, 0) | bit(byte21Bit1, 1) | (byte21High & 0x3Fu) << 2;

    auto lock = lockCommands();
    putWord(2, yOrigin600);
    putWord(4, spannedLines);
    putWord(6, xOrigin600);
    putWord(8, sensorPixels);
    putWord(10, format);
    putWord(12, xResolution);
    putWord(14, lineBytes * colours / 64u);
    putWord(16, lineBytes);
    putWord(18, static_cast<std::uint32_t>(lineCount) * colours);
    requestBlock[20] = static_cast<std::uint8_t>(byte20);
    requestBlock[21] = static_cast<std::uint8_t>(byte21);
    putWord(22, yResolution);
    putWord(24, tailWord);
    return RunCommand(ownerWindow, reportMode, device, portType, kCodeSetScanWindow,
                      kScanWindowRequestLength, "ProcessCommandSetScanWindowN() Fail!");
}

}  // namespace rmspi::protocol
