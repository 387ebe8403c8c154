// Internal test seam: calibration mistakes a test can inject to see that they show in a scan.
#pragma once

namespace rmspi::calibration::testing {

// Each flag makes the calibration wrong in one way; all clear is the correct calibration.
// Reachable only from code linked with the library's core (tests), never from the exports,
// the environment or the settings file. Set them before StartScan, on the host's thread.
struct CalibrationFaults {
    bool skipShading = false;               // the per-pixel tables stay identities
    bool skipDarkCapture = false;           // flatbed tables computed with a dark level of 0
    bool shiftTables = false;               // table x gets pixel x + 1's levels
    bool swapTableColours = false;          // red tables from the blue planes and back
    bool swapRedBlueOffsets = false;        // the front end's red and blue offsets swapped
    bool skipGainPhaseOffsetSearch = false; // the gain search keeps the first offsets
    bool keepStartExposure = false;         // the exposure search's result is thrown away
    bool plainMean = false;                 // shading levels as plain means, not trimmed
    bool adapterAtFlatbedPosition = false;  // the adapter calibrated at the flatbed position
};

CalibrationFaults& calibrationFaults();

}  // namespace rmspi::calibration::testing
