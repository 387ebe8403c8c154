// The per-mode pipeline selection: converter, acquisition routine and line layout per mode.
#include "pipeline/mode_table.h"

#include <array>

#include "pipeline/acquisition.h"
#include "pipeline/line_converters.h"

namespace rmspi::pipeline {

namespace {

constexpr std::array<ModePipeline, 4> kModes{{
    {RmspiModeLineart, 2, 1, 8, ConvertLineartLine, AcquireMonoLines},
    {RmspiModeGrey8, 2, 8, 1, ConvertGreyLine, AcquireMonoLines},
    {RmspiModeColour24, 4, 24, 1, ConvertColour24Line, AcquireColourLines},
    {RmspiModeColour48, 4, 48, 1, ConvertColour48Line, AcquireColourLines},
}};

}  // namespace

const ModePipeline* findModePipeline(std::uint16_t colourMode) {
    for (const ModePipeline& mode : kModes)
        if (mode.colourMode == colourMode) return &mode;
    return nullptr;
}

}  // namespace rmspi::pipeline
