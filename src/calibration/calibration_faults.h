// Calibration mistakes a test can inject, to see that each one shows in a scan.
#pragma once

namespace rmspi::calibration {

// Each flag makes the calibration wrong in one way; all clear (the only value the library
// itself ever passes) is the correct calibration. Given to the calibration as a parameter;
// a test build sets the session's through the test hooks.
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

}  // namespace rmspi::calibration
