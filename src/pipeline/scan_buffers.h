// The per-scan buffers: the line ring and the per-pixel correction tables.
#pragma once

#include <array>
#include <cstdint>

#include "state/scanner_state.h"

namespace rmspi::pipeline {

using LutTable = std::array<std::uint8_t*, kMaxRawLinePixels>;
using SlotTable = std::array<std::uint8_t*, kRingSlots>;

// Creates the 3 x 5120 per-pixel tables as identities and the 1,536,000-byte ring, and
// points the slot tables at the planes. Returns the ring, or null when memory runs out
// (tables already created stay in the pointer tables for ReleaseScanBuffers).
// The 15,360 tables are one block of 3,932,160 bytes: red tables 0..5119, then green, then
// blue, 256 bytes each, so redLut[0] is the block's start and owns it. Each entry still
// points at its own table; nobody but this function and ReleaseScanBuffers sets them.
// Buffers of a scan that was never released are taken over (the tables refilled as
// identities), neither leaked nor freed under a thread that may still use them.
std::uint8_t* AllocateScanBuffers(LutTable& redLut, LutTable& greenLut, LutTable& blueLut,
                                  SlotTable& redLines, SlotTable& greenLines,
                                  SlotTable& blueLines);

// Resets the shading numbers beside the tables (redShading, greenShading, blueShading) to
// the identity, as AllocateScanBuffers creates the tables: StartScan calls both together.
void ResetShadingNumbers(ScannerState& state);

// Creates the three 48-bit white-sum arrays of `pixels` zeros (redNorm, greenNorm,
// blueNorm; released by ReleaseScanBuffers), replacing any left from an earlier scan.
// False, with all three null, when memory runs out.
bool AllocateWhiteSums(ScannerState& state, std::uint16_t pixels);

// Releases the ring, the tables (resetting their shading numbers to the identity), the
// library's own gamma table (when it owns it) and the 48-bit white sums, clearing every
// released pointer (the slot tables included) so that a second call releases nothing. A
// host gamma table is never freed, but its address is forgotten too: the host may free it
// once the scan has stopped, so gammaTable is null until the next SetParameters. Call only when no acquisition thread runs.
// The ring and the table block are kept for the next AllocateScanBuffers of the session
// rather than given back to the heap (see SpareBlock).
void ReleaseScanBuffers(ScannerState& state);

}  // namespace rmspi::pipeline
