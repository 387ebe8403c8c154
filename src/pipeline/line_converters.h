// Host line converters: correction tables, gamma, packing per colour mode.
#pragma once

#include <cstdint>

namespace rmspi::pipeline {

// Each fills one host line from the ring slot of scanner.readLineIndex and empties the slot.
// Returns 1 when it has finished with a line (also after a stop request) and 0 when the
// acquisition has failed. Host's thread only.
int ConvertLineartLine(std::uint8_t* hostLine);
int ConvertGreyLine(std::uint8_t* hostLine);
int ConvertColour24Line(std::uint8_t* hostLine);
int ConvertColour48Line(std::uint8_t* hostLine);

}  // namespace rmspi::pipeline
