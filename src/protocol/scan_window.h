// Pixel and line selection for a window, and the scan window command that programs it.
#pragma once

#include <cstdint>

#include "protocol/command_set.h"

namespace rmspi::protocol {

// Largest window side, in base pixels or base lines, that the selection accepts.
inline constexpr std::uint16_t kMaxWindowBase = 14400;

// Computes the pixel count of each raw line, the sensor pixels and base lines it spans, the
// selected line count, and fills `table` (room for 3 x lineCount entries) with one entry per
// raw line in delivery order: bits 0..13 line number, bits 14..15 colour code (1 blue,
// 2 green, 3 red; 2 in one-colour scans). Returns false, writing nothing, when it refuses
// the window (a resolution of 0 or above the base, a width above 14400 once raised to a
// multiple of 4, a height above 14400).
bool BuildLineSelectionTable(std::uint8_t colourOrder, std::uint8_t colourLineDelay,
                             std::uint16_t colourCode, std::uint16_t baseX, std::uint16_t baseY,
                             std::uint16_t xResolution, std::uint16_t yResolution,
                             std::uint16_t width, std::uint16_t height,
                             std::uint16_t* sensorPixels, std::uint16_t* spannedLines,
                             std::uint16_t* linePixels, std::uint16_t* lineCount,
                             std::uint16_t* table);

// The pixel count of each raw line for a window `width` base pixels wide (wider than 16 bits
// allowed): the selected pixels of the width raised to a multiple of 4, the last base pixel
// always taken, made even and raised to a multiple of 64. BuildLineSelectionTable's
// linePixels; SetParameters uses it to keep a window within the ring's 5120-pixel lines.
// xResolution must be 1..baseX.
std::uint32_t selectedLinePixels(std::uint16_t baseX, std::uint16_t xResolution,
                                 std::uint32_t width);

// Splits entry `index` of `table` into its line number (bits 0..13) and colour (14..15).
bool GetLineSelectionEntry(std::uint16_t index, const std::uint16_t* table,
                           std::uint16_t* lineNumber, std::uint8_t* colour);

// Code 32, request length 26. The 27 values after the four leading arguments, in order:
// xOrigin600, yOrigin600, sensorPixels, spannedLines, xResolution, linePixels, lineCount,
// colourCode, bitsPerSample, format bits 5, 8 and 9, windowFlag (bit 10), the three-bit
// field (bits 11..13), format bits 14 and 15, byte 20 bits 0..3, byte 20 high field,
// byte 21 bits 0 and 1, byte 21 high field, yResolution, tail word, windowVariant.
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
    std::uint16_t windowVariant);

}  // namespace rmspi::protocol
