// Calibration captures: short scans of a few lines read straight from the data pipe into
// colour planes, and the front-end setting with the scanner's gain-code mapping.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/command_set.h"

namespace rmspi::calibration {

using protocol::DeviceHandle;
using protocol::WindowHandle;

// The exposure every capture sends: red start, red stop, green start, green stop, blue
// start, blue stop. The front-end calibration sets it at the start of every run and moves
// the stop words; every later capture (the shading ones included) sends what it left.
// Host's thread only (calibration runs inside StartScan, before the acquisition thread).
using ExposureWords = std::array<std::uint16_t, 6>;
extern ExposureWords calibrationExposure;
inline constexpr ExposureWords kInitialCalibrationExposure{4, 325, 4, 325, 4, 325};

// A read of a capture that has not completed after this long fails the capture.
inline constexpr std::uint32_t kCaptureReadTimeoutMs = 12000;
// Pause between a capture's last read and its end-scan command.
inline constexpr std::uint32_t kCaptureEndPauseMs = 100;

// Maps a gain code onto the front end's gain register (0..31 as they are, 32..51 to 44..63,
// 52 and above to 63), sends the six bytes with the offsets unchanged (red offset, red gain,
// green offset, green gain, blue offset, blue gain) and returns the command's result.
bool SetFrontEnd(WindowHandle ownerWindow, std::int32_t reportMode, DeviceHandle device,
                 std::uint32_t portType, std::uint8_t redOffset, std::uint8_t redGain,
                 std::uint8_t greenOffset, std::uint8_t greenGain, std::uint8_t blueOffset,
                 std::uint8_t blueGain);

// The gain register a gain code is sent as.
std::uint8_t mapGainCode(std::uint8_t gainCode);

// Takes one capture: window (colour code 4, colour order blue-green-red), calibrationExposure,
// the front end, start, ready wait, then 3 x capturedLines reads of capturedPixels bytes
// (capturedLines reads of 3 x capturedPixels blue-green-red byte triples when `interleaved`)
// whose samples land in the planes, line n of a plane at n x capturedPixels, then a 100 ms
// pause and the end-scan command. Sets scanner.captureOk to 1 at the start and after every
// complete read, to 0 when a read is late (12 s; it is cancelled) or short; a failed read
// ends the capture at once without the end-scan command. Returns captureOk. The two outputs
// are written either way.
// The planes are the caller's; a line that would not fit a plane fails the capture instead
// of being written past it, as does a window the line selection refuses, a raw line wider
// than 5120 pixels, or working storage that cannot be had.
// Host's thread, while no acquisition thread runs. Blocks for the capture (bounded by the
// ready wait's limit and 12 s per read).
std::uint32_t CaptureCalibrationLines(
    DeviceHandle device, std::uint16_t yOrigin600, std::uint16_t lines600,
    std::span<std::uint8_t> redPlane, std::span<std::uint8_t> greenPlane,
    std::span<std::uint8_t> bluePlane, std::uint8_t redOffset, std::uint8_t redGain,
    std::uint8_t greenOffset, std::uint8_t greenGain, std::uint8_t blueOffset,
    std::uint8_t blueGain, std::uint16_t xResolution, std::uint16_t yResolution,
    std::uint16_t& capturedPixels, std::uint16_t& capturedLines, std::uint16_t xOrigin600,
    std::uint8_t dark, std::uint8_t windowFlags, std::uint8_t interleaved, std::uint16_t width600);

}  // namespace rmspi::calibration
