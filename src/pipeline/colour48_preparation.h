// The white sums of 48-bit colour: the calibration strip read through the scan's own tables.
#pragma once

#include <cstdint>

namespace rmspi::pipeline {

// Lines of the strip each white sum covers: two passes of four transfers of 32 lines.
inline constexpr std::uint32_t kWhiteSumLines = 256;
// A transfer of the preparation that has not completed after this long fails it.
inline constexpr std::uint32_t kPreparationReadTimeoutMs = 12000;

// Scans the calibration strip (y origin kStartY, x origin `startX`, the scan's x resolution
// and width, 128 lines at 600 dpi) twice with the scan's front end and exposure, and adds up
// per pixel and colour the gamma values of the 256 lines read through the scan's correction
// tables into redNorm, greenNorm and blueNorm (allocated here, one 32-bit sum per pixel of
// the preparation's raw line, which is the scan's rawLinePixels). Leaves the line-selection
// fields of the state record describing its own window. Command results go to lastResult
// untested. Returns false, with lastResult 0, when memory runs out or a transfer comes back
// late (12 s; it is cancelled) or short: sums from such data would be wrong for the whole
// scan. Host's thread, inside StartScan, while no acquisition thread runs.
bool PrepareColour48(std::uint16_t startX);

}  // namespace rmspi::pipeline
