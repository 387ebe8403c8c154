// Calibration captures: short scans of a few lines read straight from the data pipe into
// colour planes.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/command_set.h"
#include "protocol/front_end.h"
#include "usb/transfer.h"

namespace rmspi::calibration {

// The exposure a session's captures send until its first front-end calibration run sets its
// own: red start, red stop, green start, ... (start 4, stop 325).
inline constexpr protocol::Exposure kInitialCalibrationExposure =
    protocol::exposureWithStops(325, 325, 325);

// A read of a capture that has not completed after this long fails the capture.
inline constexpr std::uint32_t kCaptureReadTimeoutMs = 12000;
// Pause between a capture's last read and its end-scan command.
inline constexpr std::uint32_t kCaptureEndPauseMs = 100;

// What one capture reads: a window at `xOrigin600`, `yOrigin600` of `width600` base pixels
// and `lines600` base lines, selected at the given resolutions, three colours, blue-green-red
// raw lines (or, `interleaved`, one raw line of pixel triples per line), with the given front
// end (gain codes) and exposure. `windowFlags` are byte 20 bits 0..2 of the window, `dark`
// turns the lamp off.
struct CaptureRequest {
    std::uint16_t xOrigin600 = 0;
    std::uint16_t yOrigin600 = 0;
    std::uint16_t width600 = 0;
    std::uint16_t lines600 = 0;
    std::uint16_t xResolution = 600;
    std::uint16_t yResolution = 600;
    protocol::FrontEnd frontEnd;
    protocol::Exposure exposure = kInitialCalibrationExposure;
    bool dark = false;
    std::uint8_t windowFlags = 0;
    bool interleaved = false;
};

// Where a capture's samples land, line n of a plane at n x pixels. The planes are the
// caller's; a line that would not fit fails the capture instead of being written past it.
struct CapturePlanes {
    std::span<std::uint8_t> red;
    std::span<std::uint8_t> green;
    std::span<std::uint8_t> blue;
};

// How a capture went: `ok` when every read completed whole; the raw line's pixels and the
// selected line count either way (0 when the window was refused); the status of the read that
// failed it (Completed otherwise, or when something else failed it).
struct CaptureResult {
    bool ok = false;
    std::uint16_t pixels = 0;
    std::uint16_t lines = 0;
    usb::TransferStatus readStatus = usb::TransferStatus::Completed;
};

// Takes one capture: window (colour code 4, colour order blue-green-red), the request's
// exposure, its front end, start, ready wait, then 3 x lines reads of pixels bytes (lines
// reads of 3 x pixels blue-green-red byte triples when interleaved), then a 100 ms pause and
// the end-scan command. A failed read (late: 12 s, then cancelled; short; cancelled by the
// target's token) ends the capture at once without the end-scan command. Fails too, without
// sending anything, for a window the line selection refuses, a raw line wider than 5120
// pixels, or working storage that cannot be had.
// Host's thread, while no acquisition thread runs. Blocks for the capture (bounded by the
// ready wait's limit and 12 s per read).
CaptureResult CaptureCalibrationLines(const protocol::CommandTarget& target,
                                      const CaptureRequest& request, const CapturePlanes& planes);

}  // namespace rmspi::calibration
