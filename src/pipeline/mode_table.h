// The per-mode pipeline selection: what SetParameters installs for each colour mode.
#pragma once

#include <cstdint>

#include "state/scanner_state.h"

namespace rmspi::pipeline {

struct ModePipeline {
    std::uint16_t colourMode;        // host mode: 0 lineart, 1 grey, 2 colour 24, 10 colour 48
    std::uint16_t colourCode;        // 2: one plane (green); 4: three planes
    std::uint16_t hostBitsPerPixel;  // bytesPerLine = pixelsPerLine x this / 8
    std::uint16_t pixelMultiple;     // pixelsPerLine and width600 are raised to a multiple
    LineConverter lineConverter;
    AcquisitionRoutine acquisitionRoutine;
};

// The selection of `colourMode`, or null for a mode the library does not offer.
const ModePipeline* findModePipeline(std::uint16_t colourMode);

}  // namespace rmspi::pipeline
