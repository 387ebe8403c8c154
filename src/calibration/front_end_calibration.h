// The front-end and exposure calibration: offsets, gain codes and exposure stops searched
// on short captures of the calibration target.
#pragma once

#include <cstdint>

#include "protocol/control_exchange.h"

namespace rmspi::calibration {

using protocol::DeviceHandle;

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

// Runs the calibration at `yOrigin600` with captures of `lines600` lines: offset search at
// gain code 2, coarse exposure at gain code 2, gain search (repeating the offset search at
// every gain; 21 passes at most), fine exposure. Reads the calibration keys of the settings file first and
// stores RAWDATA and FACTOR in the state record. On success the six front-end outputs
// receive the offsets and gain codes (each clamped to 1..63) and the result is 1; when a
// capture fails the front-end outputs are left alone and the result is 0. The exposure
// outputs receive the exposure stops as they stand either way; calibrationExposure holds
// start 4 and those stops afterwards.
// Host's thread, while no acquisition thread runs.
std::uint32_t CalibrateFrontEnd(DeviceHandle device, std::uint16_t yOrigin600,
                                std::uint16_t lines600, std::uint8_t& redOffset,
                                std::uint8_t& redGain, std::uint8_t& greenOffset,
                                std::uint8_t& greenGain, std::uint8_t& blueOffset,
                                std::uint8_t& blueGain, std::uint16_t& exposureRed,
                                std::uint16_t& exposureGreen, std::uint16_t& exposureBlue);

}  // namespace rmspi::calibration
