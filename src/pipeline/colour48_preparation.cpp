// The white sums of 48-bit colour: the calibration strip read through the scan's own tables.
#include "pipeline/colour48_preparation.h"

#include <memory>
#include <new>

#include "calibration/calibration_capture.h"
#include "pipeline/scan_buffers.h"
#include "protocol/command_set.h"
#include "protocol/scan_window.h"
#include "state/operation_result.h"
#include "state/scanner_state.h"
#include "usb/timed_read.h"

namespace rmspi::pipeline {

namespace {

// Builds the per-pixel white sums that 48-bit samples are later divided by. PrepareColour48 has
// the line-selection table fill in the window sizes, allocates the sums, then makes two passes,
// each setting window, front end and exposure before starting the scan. addTransfer folds each
// 32-line transfer into the shared scanner state, so the correction tables and gamma table must
// already be in place.
constexpr std::uint16_t kBaseResolution = 600;
constexpr std::uint8_t kColourOrder = 5;
constexpr std::uint16_t kPreparationLines600 = 128;
constexpr std::uint16_t kExtraWindowLines = 10;
// Passes, transfers and lines multiply to 2 x 4 x 32 = 256 readings per pixel, the count
// kWhiteSumLines states. scaleOne multiplies a gamma value by 256 before dividing by the sum, so
// changing one of these alone would shift the brightness of the samples.
constexpr int kPasses = 2;
constexpr int kTransfersPerPass = 4;
constexpr std::uint32_t kLinesPerTransfer = 32;
// The gamma table holds 256 entries per colour, red first: a corrected green value of 10 reads
// entry 266, a blue one entry 522.
constexpr std::uint32_t kGreenGammaBase = 256;
constexpr std::uint32_t kBlueGammaBase = 512;
constexpr std::uint32_t kPortField = 4;
constexpr std::uint16_t kExposureStart = 4;

// Adds the 32 lines of one transfer (each blue, green, red, `pixels` bytes) to the sums.
void addTransfer(const std::uint8_t* transfer, std::uint32_t pixels) {
    const std::uint16_t* gamma = scanner.gammaTable;
    for (std::uint32_t k = 0; k < kLinesPerTransfer; ++k) {
        const std::uint8_t* blue = transfer + 3 * pixels * k;
        const std::uint8_t* green = blue + pixels;
        const std::uint8_t* red = green + pixels;
        for (std::uint32_t p = 0; p < pixels; ++p) {
            // Each reading goes through its own pixel's table before gamma. 256 readings of at
            // most 65535 add up to 16776960, below 2^24, so the converters can turn a sum into a
            // float exactly.
            scanner.blueNorm[p] += gamma[kBlueGammaBase + scanner.blueLut[p][blue[p]]];
            scanner.greenNorm[p] += gamma[kGreenGammaBase + scanner.greenLut[p][green[p]]];
            scanner.redNorm[p] += gamma[scanner.redLut[p][red[p]]];
        }
    }
}

}  // namespace

bool PrepareColour48(std::uint16_t startX) {
    OperationResult result(0);
    std::uint16_t pixels = 0;
    std::uint16_t lines = 0;
    // The builder's result is not looked at: a refused window leaves the sizes as they were,
    // and the device judges the window.
    (void)protocol::BuildLineSelectionTable(
        kColourOrder, 0, scanner.colourCode, kBaseResolution, kBaseResolution,
        scanner.resolutionX, kBaseResolution, scanner.width600, kPreparationLines600,
        &scanner.windowSensorPixels, &scanner.windowMotorLines, &pixels, &lines,
        scanner.lineSelectionTable.data());
    // The allocation stands last because it needs a checked width; pixels still at 0 means no
    // window was worked out.
    if (pixels == 0 || pixels > kMaxRawLinePixels || scanner.gammaTable == nullptr ||
        !AllocateWhiteSums(scanner, pixels)) {
        result.store(false);
        return false;
    }
    const std::size_t transferBytes = std::size_t{pixels} * 3 * kLinesPerTransfer;
    std::unique_ptr<std::uint8_t[]> transfer(new (std::nothrow) std::uint8_t[transferBytes]());
    if (!transfer) {
        result.store(false);
        return false;
    }

    const usb::DeviceHandle device = scanner.deviceHandle;
    const std::uint32_t port = scanner.portType;
    for (int pass = 0; pass < kPasses; ++pass) {
        // The window is longer than what is read: with lines at 128 it spans 138, while the four
        // transfers take 128.
        result.store(protocol::ProcessCommandSetScanWindowN(
            nullptr, 0, device, port, startX, scanner.kStartY, scanner.windowSensorPixels,
            scanner.windowMotorLines, scanner.resolutionX, pixels,
            static_cast<std::uint16_t>(lines + kExtraWindowLines), scanner.colourCode,
            scanner.bitsPerSample, 0, 0, 0, scanner.windowFlag, kPortField, 1, 0, 0, 0, 0, 0, 0,
            0, 0, static_cast<std::uint16_t>(scanner.scanOptions & 0xFF), kBaseResolution, 0,
            scanner.windowVariant));
        const auto& afe = scanner.afeSettings;
        result.store(calibration::SetFrontEnd(nullptr, 0, device, port, afe[0], afe[1], afe[2],
                                              afe[3], afe[4], afe[5]));
        result.store(protocol::ProcessCommandSetExposureTime(
            nullptr, 0, device, port, kExposureStart, scanner.exposureRed, kExposureStart,
            scanner.exposureGreen, kExposureStart, scanner.exposureBlue));
        result.store(protocol::ProcessCommandSetStartScan(nullptr, 0, device, port));
        result.store(protocol::WaitScannerReady(nullptr, device, port));
        for (int t = 0; t < kTransfersPerPass; ++t) {
            const auto length = static_cast<std::uint32_t>(transferBytes);
            // The buffer is reused, so a short transfer would leave older bytes in its tail to be
            // summed again. After a failure the sums hold only part of the readings.
            if (!usb::readWithin(device, transfer.get(), length, kPreparationReadTimeoutMs)
                     .complete(length)) {
                result.store(false);
                return false;
            }
            addTransfer(transfer.get(), pixels);
        }
        result.store(protocol::ProcessCommandSetEndScan(nullptr, 0, device, port));
    }
    return true;
}

}  // namespace rmspi::pipeline
