// A raw scan for tests: what StartScan does, less the settings file, the calibration and the
// front end and exposure, so that the pipeline can be checked against the page itself.
#pragma once

#include <cstdint>
#include <memory>

#include "rmspi.h"
#include "state/scanner_state.h"

namespace rmspi::test {

// Setting defaults the raw scan uses in place of a settings file (600-dpi units).
inline constexpr std::uint16_t kRawLeftAdd = 0;
inline constexpr std::uint16_t kRawTopAdd = 120;

// Starts a scan run from the armed plan as StartScan would: the run becomes the state's
// current run (ReadScannedData and StopScan reach it), its tables stay identities, and in
// 48-bit colour its white sums are those of a strip reading 255 in every line (256 x 255 per
// pixel), so that a sample's 16-bit value is its gamma value / 255. Programs the scan window
// and starts the scanner and the acquisition thread (which runs even when the start command
// failed). Refuses (false, nothing touched) while a scan's thread still exists, and after a
// stop until SetParameters has run again. `progress` is the host's progress routine or null.
// Returns the start command's result, or false when memory runs out.
bool startRawScan(RmspiProgressRoutine progress = nullptr);

// ReadScannedData on the current run (0 and status 29 without one; a null record 0).
int readRawLines(RmspiReadScannedData* record);

// StopScan's stop of the current run: stops its thread, sends the end-scan command, lets the
// run go. Returns the end-scan command's result.
bool stopRawScan();

// What a test looks at: the current plan (an empty one before the first SetParameters), the
// current run (null when none), the session.
const ScanPlan& currentPlan();
std::shared_ptr<ScanRun> currentRun();
inline Session& session() { return scanner.session; }

}  // namespace rmspi::test
