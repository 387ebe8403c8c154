// Stopping the current scan run: StopScan's stop, and _Open's and _Close's.
#pragma once

namespace rmspi::api {

// Stops the current scan as StopScan does: takes the run from the state, stops its thread
// (the transfers in flight are cancelled) and joins it, waits (bounded) for a delivery on
// another thread to leave, disarms the plan until the next SetParameters, and sends the
// end-scan command, whose result it returns. With `onlyWithThread`, does nothing (and
// returns false) unless the run's acquisition thread exists.
bool stopScanRun(bool onlyWithThread);

}  // namespace rmspi::api
