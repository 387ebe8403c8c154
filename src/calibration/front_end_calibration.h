// The front-end and exposure calibration: offsets, gain codes and exposure stops searched
// on short captures of the calibration target.
#pragma once

#include <cstdint>

#include "calibration/calibration_faults.h"
#include "protocol/command_set.h"
#include "protocol/front_end.h"

namespace rmspi::calibration {

// Width of the lines MeasureLevels looks at, and of every front-end calibration capture.
inline constexpr std::uint16_t kLevelLinePixels = 5120;
// Pixels per block of MeasureLevels.
inline constexpr std::uint32_t kLevelBlockPixels = 5;
// Exposure stop ceiling of the coarse exposure search.
inline constexpr std::uint16_t kCoarseExposureCeiling = 343;
// Highest gain code the gain search goes to.
inline constexpr std::uint16_t kMaxSearchGainCode = 20;

struct Levels {
    std::uint16_t darkLevel = 255;  // smallest 5-pixel block average of the dark plane
    std::uint16_t whiteLevel = 0;   // largest 5-pixel block average of the white plane
};

// Levels of one colour from planes of `lineCount` lines of 5120 bytes (line n at n x 5120):
// the first 5 x (pixelCount / 5) pixels of every line in blocks of five, each block's
// average over all lines truncated. Needs 1 or more lines and 5..5120 pixels (others give
// the start values 255 and 0).
Levels MeasureLevels(const std::uint8_t* whitePlane, const std::uint8_t* darkPlane,
                     std::uint16_t lineCount, std::uint16_t pixelCount);

// What a front-end calibration run is asked for: its position (`yOrigin600`), the lines of
// its captures (`lines600`), the exposure its first capture sends before the run sets its own
// (the session's capture exposure), and the faults a test injected (none otherwise).
struct FrontEndRequest {
    std::uint16_t yOrigin600 = 0;
    std::uint16_t lines600 = 2;
    CalibrationFaults faults;
};

// What a run found. `frontEnd` (offsets and gain codes, each clamped to 1..63) is valid when
// `ok`; `exposure` holds start 4 and the stops as they stand either way, and it is what every
// later capture of the session sends. `rawDataMode` and `shadingFactor` are the settings the
// run read (RAWDATA, FACTOR).
struct FrontEndResult {
    bool ok = false;
    protocol::FrontEnd frontEnd;
    protocol::Exposure exposure;
    std::uint16_t rawDataMode = 0;
    std::uint16_t shadingFactor = 100;
};

// Runs the calibration: offset search at gain code 2, coarse exposure at gain code 2, gain
// search (repeating the offset search at every gain; 21 passes at most), fine exposure. Reads
// the calibration keys of the settings file first. A failed (or cancelled) capture ends the
// run with ok false. Host's thread, while no acquisition thread runs.
FrontEndResult CalibrateFrontEnd(const protocol::CommandTarget& target,
                                 const FrontEndRequest& request);

}  // namespace rmspi::calibration
