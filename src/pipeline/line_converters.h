// Host line converters: correction tables, gamma, packing per colour mode.
#pragma once

#include <cstdint>

namespace rmspi::pipeline {

// Each fills one host line from the ring slot of scanner.readLineIndex and empties the slot.
// Returns 1 when it has finished with a line (also after a stop request) and 0 when the
// acquisition has failed or there is no line ring. Host's thread only.
// While the slot is not filled the converter blocks until several lines are ready (eight, or
// up to the scan's last line, lineCount - 1), looking at the stop request and the failure
// flag at least every 100 ms, and at the slot again after each wait. A stop request leaves lineart and grey lines
// untouched; the colour converters deliver the slot, taking zeros for any plane whose slot
// was not handed over (the acquisition thread may be writing it), and empty it.
// A missing gamma table converts as the identity; missing 48-bit white sums as sums of 0.
//
// These compute each correction entry from the shading numbers beside the tables
// (ShadingNumbers, several pixels at a time) instead of reading the tables: the same bytes
// as the table-indexed reference converters below, as long as the tables hold what the
// numbers say (the shading calibration fills both, StartScan and StopScan reset both).
int ConvertLineartLine(std::uint8_t* hostLine);
int ConvertGreyLine(std::uint8_t* hostLine);
int ConvertColour24Line(std::uint8_t* hostLine);
int ConvertColour48Line(std::uint8_t* hostLine);

// The reference converters: every raw byte through its pixel's table, as the correction was first defined; the
// same hand-over as the converters above.
int ConvertLineartLineReference(std::uint8_t* hostLine);
int ConvertGreyLineReference(std::uint8_t* hostLine);
int ConvertColour24LineReference(std::uint8_t* hostLine);
int ConvertColour48LineReference(std::uint8_t* hostLine);

}  // namespace rmspi::pipeline
