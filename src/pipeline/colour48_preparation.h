// The white sums of 48-bit colour: the calibration strip read through the scan's own tables.
#pragma once

#include <cstdint>

namespace rmspi::pipeline {

// Readings of the strip each white sum stands for: 256 lines, in passes of 128, 64 or 32.
inline constexpr std::uint32_t kWhiteSumLines = 256;
// A transfer of the preparation that has not completed after this long fails it.
inline constexpr std::uint32_t kPreparationReadTimeoutMs = 12000;

// Reads the calibration strip (y origin kStartY, x origin `startX`, the scan's x resolution
// and width, at 600 dpi) with the scan's front end and exposure, under the scan's lamp (the
// adapter's for adapter scans), in passes of the longest of 128, 64 and 32 lines that ends
// before the document begins (TOPADD), until 256 lines are read; transfers of 32 lines.
// Per pixel and colour, the white sum is 256 times the trimmed mean (ranks 51 to 204 of 256)
// of the gamma values of its readings through the scan's correction tables: the plain sum
// for a clean strip, untouched by a speck of dust on a fifth of the readings or less. The
// sums go to redNorm, greenNorm and blueNorm (allocated here, one 32-bit sum per pixel of the
// preparation's raw line, which is the scan's rawLinePixels). Leaves the line-selection
// fields of the state record describing its own window. Command results go to lastResult
// untested. Returns false, with lastResult 0, when memory runs out or a transfer comes back
// late (12 s; it is cancelled) or short: sums from such data would be wrong for the whole
// scan. Host's thread, inside StartScan, while no acquisition thread runs.
bool PrepareColour48(std::uint16_t startX);

}  // namespace rmspi::pipeline
