// Host line converters: correction tables, gamma, packing per colour mode.
#pragma once

#include <cstdint>

#include "state/scan_run.h"

namespace rmspi::pipeline {

// What a converter did with the line it was asked for.
enum class LineResult {
    Delivered,  // the host line is written and the slot emptied
    Stopped,    // the scan was stopped: nothing written, nothing taken
    Failed,     // the line will never come (the acquisition failed or ended before it, or
                // no thread reads for this process): nothing written
};

// Each fills one host line from the ring slot of run.readLineIndex, empties the slot and
// moves readLineIndex on. While the slot is not filled the converter blocks until several
// lines are ready (eight, or up to the scan's last line, lineCount - 1), woken by the thread,
// or by a stop or a failure. The delivery's thread only.
//
// These compute each correction entry from the shading numbers beside the tables
// (ShadingNumbers, several pixels at a time) instead of reading the tables: the same bytes
// as the table-indexed reference converters below, as long as the tables hold what the
// numbers say (the shading calibration fills both, a run's tables start as identities).
LineResult ConvertLineartLine(ScanRun& run, std::uint8_t* hostLine);
LineResult ConvertGreyLine(ScanRun& run, std::uint8_t* hostLine);
LineResult ConvertColour24Line(ScanRun& run, std::uint8_t* hostLine);
LineResult ConvertColour48Line(ScanRun& run, std::uint8_t* hostLine);

// The reference converters: every raw byte through its pixel's table, as the correction was
// first defined; the same hand-over as the converters above.
LineResult ConvertLineartLineReference(ScanRun& run, std::uint8_t* hostLine);
LineResult ConvertGreyLineReference(ScanRun& run, std::uint8_t* hostLine);
LineResult ConvertColour24LineReference(ScanRun& run, std::uint8_t* hostLine);
LineResult ConvertColour48LineReference(ScanRun& run, std::uint8_t* hostLine);

}  // namespace rmspi::pipeline
