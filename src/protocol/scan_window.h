// Pixel and line selection for a window, and the scan window command that programs it.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/command_set.h"

namespace rmspi::protocol {

// Largest window side, in base pixels or base lines, that the selection accepts.
inline constexpr std::uint16_t kMaxWindowBase = 14400;

// What a line selection is asked for: a window `width` x `height` in base units (600 dpi) at
// the given resolutions, one colour (colour code 2) or three (4). The colour order and the
// colour line delay are carried as the callers pass them; the selection does not use them.
struct LineSelectionRequest {
    std::uint8_t colourOrder = 5;  // blue, green, red raw lines per line
    std::uint8_t colourLineDelay = 0;
    std::uint16_t colourCode = 4;
    std::uint16_t baseX = 600;
    std::uint16_t baseY = 600;
    std::uint16_t xResolution = 600;
    std::uint16_t yResolution = 600;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// What the selection gives: the pixel count of each raw line, the sensor pixels and base
// lines it spans, and the selected line count.
struct LineSelection {
    std::uint16_t sensorPixels = 0;
    std::uint16_t spannedLines = 0;
    std::uint16_t linePixels = 0;
    std::uint16_t lineCount = 0;
};

// Computes the selection and fills `table` (room for 3 x lineCount entries) with one entry per
// raw line in delivery order: bits 0..13 line number, bits 14..15 colour code (1 blue,
// 2 green, 3 red; 2 in one-colour scans). Returns false, writing nothing, when it refuses the
// window (a resolution of 0 or above the base, a width above 14400 once raised to a multiple
// of 4, a height above 14400).
bool BuildLineSelectionTable(const LineSelectionRequest& request, LineSelection& selection,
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

// The scan window request (code 32): every field the request carries, by name. A value goes
// out as its field's bits take it (a flag by its bit 0, a field by its low bits), exactly as
// given; encode() is the one place that knows where each lands, and decode() reads a request
// back into the fields it carries (the derived byte counts included).
struct ScanWindow {
    std::uint16_t xOrigin600 = 0;    // bytes 6, 7: first sensor pixel
    std::uint16_t yOrigin600 = 0;    // bytes 2, 3: first motor line
    std::uint16_t sensorPixels = 0;  // bytes 8, 9
    std::uint16_t spannedLines = 0;  // bytes 4, 5
    std::uint16_t xResolution = 0;   // bytes 12, 13
    std::uint16_t linePixels = 0;    // with bitsPerSample: bytes 16, 17 and 14, 15
    std::uint16_t lineCount = 0;     // lines of each colour: bytes 18, 19 count all colours
    std::uint16_t colourCode = 0;    // format bits 0..2 (2 one colour, 4 three)
    std::uint16_t bitsPerSample = 8; // 8 sets format bit 7
    // The format word's other bits.
    std::uint16_t formatBit5 = 0;
    std::uint16_t formatBit8 = 0;
    std::uint16_t formatBit9 = 0;
    std::uint16_t windowFlag = 0;     // bit 10: the host's window flag
    std::uint16_t formatField11 = 0;  // bits 11..13: the port type
    std::uint16_t formatBit14 = 0;
    std::uint16_t formatBit15 = 0;
    // Byte 20.
    std::uint16_t byte20Bit0 = 0;
    std::uint16_t adapterLamp = 0;  // bit 1: the transparency adapter's lamp
    std::uint16_t targetLamp = 0;   // bit 2: the lamp of the calibration target under it
    std::uint16_t byte20Bit3 = 0;   // scans send the parameters-set flag here
    std::uint16_t byte20High = 0;   // bits 4..7
    // Byte 21.
    std::uint16_t dark = 0;         // bit 0: lamp off
    std::uint16_t byte21Bit1 = 0;
    std::uint16_t scanOptions = 0;  // bits 2..7
    std::uint16_t yResolution = 0;  // bytes 22, 23
    std::uint16_t tailWord = 0;     // bytes 24, 25
    // Selects a sample layout only at depths other than 8 bits per sample: not on the wire.
    std::uint16_t windowVariant = 0;

    // Writes request bytes 2..25.
    void encode(Block& request) const;
    // The fields a request carries (windowVariant 0, a flag 0 or 1, a field its bits);
    // linePixels and lineCount recovered from the byte counts.
    static ScanWindow decode(const Block& request);
};

// Code 32, request length 26: `window` encoded into the request.
bool ProcessCommandSetScanWindowN(const CommandTarget& target, const ScanWindow& window);

}  // namespace rmspi::protocol
