// The per-scan buffers: the line ring and the per-pixel correction tables.
#pragma once

#include <array>
#include <cstdint>

#include "api/scanner_state.h"

namespace rmspi::pipeline {

using LutTable = std::array<std::uint8_t*, kMaxRawLinePixels>;
using SlotTable = std::array<std::uint8_t*, kRingSlots>;

// Creates the 3 x 5120 per-pixel tables as identities and the 1,536,000-byte ring, and
// points the slot tables at the planes. Returns the ring, or null when memory runs out
// (tables already created stay in the pointer tables for ReleaseScanBuffers).
std::uint8_t* AllocateScanBuffers(LutTable& redLut, LutTable& greenLut, LutTable& blueLut,
                                  SlotTable& redLines, SlotTable& greenLines,
                                  SlotTable& blueLines);

// Releases the ring, the tables, the library's own gamma table (when it owns it) and the
// 48-bit white sums, clearing every released pointer so that a second call releases nothing.
void ReleaseScanBuffers(ScannerState& state);

}  // namespace rmspi::pipeline
