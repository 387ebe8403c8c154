// StartScan: what to calibrate, then a scan run made from the armed plan and started.
#pragma once

#include <cstdint>

#include "calibration/calibration_faults.h"
#include "rmspi.h"

namespace rmspi::api {

// StartScan's body: status 43, the scan started (nonzero) or refused (0 with status 46 or 47),
// out of memory (25), failed (43) or cancelled by a StopScan from another thread (42).
std::int32_t startScan(RmspiStartScan& record);

// The calibration faults StartScan hands to the calibration: none, unless a test build set
// some through the test hooks (the pointer is null otherwise).
void injectCalibrationFaults(const calibration::CalibrationFaults* faults);

}  // namespace rmspi::api
