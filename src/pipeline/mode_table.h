// The per-mode pipeline selection: what a scan of each colour mode runs.
#pragma once

#include <cstdint>

#include "pipeline/line_converters.h"
#include "state/scan_run.h"

namespace rmspi::pipeline {

// Host line converter of a mode (see line_converters.h).
using LineConverter = LineResult (*)(ScanRun& run, std::uint8_t* hostLine);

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
