// The plan of a scan: what SetParameters decided, immutable once made.
#pragma once

#include <array>
#include <cstdint>

#include "state/scan_limits.h"

namespace rmspi {

// Made whole by SetParameters and never changed after: a thread that holds one (GetParameters
// from any thread, a scan made from it) reads one plan, never a mix of two. Geometry in
// 600-dpi units unless named otherwise.
struct ScanPlan {
    std::uint16_t originX600 = 0;
    std::uint16_t originY600 = 0;
    std::uint16_t width600 = 0;
    std::uint16_t height600 = 0;
    std::uint16_t resolutionX = 0;
    std::uint16_t resolutionY = 0;
    std::uint16_t pixelsPerLine = 0;
    std::uint16_t imageLines = 0;
    std::uint16_t bytesPerLine = 0;
    // What the line selection of a scan starts from (StartScan computes the scan's own).
    std::uint16_t rawLinePixels = 0;
    std::uint16_t lineCount = 0;
    std::uint8_t colourLineOffset = 0;
    std::uint16_t colourMode = 0;  // 0 lineart, 1 grey, 2 colour 24, 10 colour 48
    std::uint16_t colourCode = 0;  // 2: one plane (green); 4: three planes
    std::uint16_t bitsPerSample = 0;
    std::uint16_t threshold = 0;
    std::uint16_t windowFlag = 0;
    std::uint16_t windowVariant = 0;
    std::uint8_t parametersSetFlag = 0;
    std::uint8_t useTransparencyAdapter = 0;
    std::uint32_t scanOptions = 0;
    // 768 entries (red, green, blue): the host's table, which the host keeps alive until
    // StopScan, or `ownGammaTable`.
    const std::uint16_t* gammaTable = nullptr;
    std::array<std::uint16_t, kGammaEntries> ownGammaTable{};
};

}  // namespace rmspi
