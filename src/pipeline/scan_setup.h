// The scan's own line selection and window: what StartScan programs after the calibration.
#pragma once

#include <cstdint>

#include "protocol/scan_window.h"
#include "state/scan_run.h"

namespace rmspi::pipeline {

// Lead-in in 600-dpi units for a resolution: ten lines at that resolution.
std::uint16_t leadInForResolution(std::uint16_t resolution);

// Sets the run's lead-in and builds the scan's line selection: line count (the plan's, with
// the lead-in lines), raw line pixels, the window's sensor pixels and motor lines and the
// table. False when memory for the table runs out.
bool setUpLineSelection(ScanRun& run);

// Vertical start of the scan window in 600-dpi units: the window's top plus TOPADD (a signed
// 16-bit offset) less the lead-in, never below 0 and at most 0xFFFF, past the bed (KSTARTY
// for service scans, `serviceScan`).
std::uint16_t scanStartY(const ScanRun& run, bool serviceScan);

// The scan window as a scan uses it: the run's selection, lineCount + 4 lines to deliver,
// starting at `startX`, `startY`, the adapter's lamp with `adapterLamp`.
protocol::ScanWindow scanWindow(const ScanRun& run, std::uint16_t startX, std::uint16_t startY,
                                bool adapterLamp);

}  // namespace rmspi::pipeline
