// The library's one process-wide state record and the limits of its buffers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "rmspi.h"
#include "usb/kernel_driver.h"

namespace rmspi {

inline constexpr int kRingSlots = 100;              // lines per plane in the line ring
inline constexpr int kMaxRawLinePixels = 5120;      // pixels (bytes) of one raw line at most
inline constexpr std::uint32_t kRingBytes = 3u * kRingSlots * kMaxRawLinePixels;  // 1,536,000
inline constexpr std::uint32_t kPlaneBytes = kRingSlots * kMaxRawLinePixels;      // 512,000
inline constexpr std::uint32_t kLineSelectionEntries = 131072;
inline constexpr int kGammaEntries = 768;
inline constexpr int kMaxDevices = 128;

// Host line converter: fills one host line, returns nonzero when it has finished with a line
// and 0 when the acquisition has failed. Runs on the host's thread.
using LineConverter = int (*)(std::uint8_t* hostLine);
// Acquisition thread routine; its argument is not used.
using AcquisitionRoutine = void (*)(void* unused);

// Slot flags: 1 empty (free for the acquisition thread), 0 filled (waits for conversion).
// Every transition has one writer; stores are release, loads acquire.
using SlotFlags = std::array<std::atomic<std::int32_t>, kRingSlots>;

// Added to the flatbed form of a correction entry in place of the table formula's 0.5: the scale is
// rounded to single precision, so a product that should be exactly k + 0.5 may come out a
// hair below it. Any value from 0.5 + 2^-17 to 0.5 + 2^-9 gives every table entry exactly
// for levels 0..255 (the exhaustive test in shading_test proves it); this is their middle.
inline constexpr float kFlatbedHalf = 0.5f + 1.0f / 4096.0f;

// The numbers the correction tables of one colour were computed from by the shading calibration, per pixel,
// so that a converter can compute an entry instead of looking it up in a table of its own.
// Entry v of pixel p's table, in single precision with each operation rounded, clamped to
// 0..255 (NaN to 0) and truncated, is
//   flatbed form:      (v - dark[p]) x factor[p] + kFlatbedHalf, factor the scale 255 / (W - D)
//   transparency form: (v - dark[p]) x 255 / factor[p],          factor the divisor (W - D) x F
// The identity is dark 0 with factor 1 in the flatbed form and 255 in the transparency form.
// They are reset to the flatbed identity whenever the tables are created as identities,
// filled beside the tables by the shading calibration and reset again when the tables are
// released.
struct ShadingNumbers {
    bool transparency = false;
    std::array<float, kMaxRawLinePixels> dark{};
    std::array<float, kMaxRawLinePixels> factor{};

    ShadingNumbers() { resetToIdentity(); }
    void resetToIdentity() {
        transparency = false;
        dark.fill(0.0f);
        factor.fill(1.0f);
    }
};

// The front end and exposure stops of one calibration run, as a scan sends them.
struct FrontEndValues {
    std::array<std::uint8_t, 6> afe{};  // red offset, red gain, green ..., blue ...
    std::uint16_t exposureRed = 0;
    std::uint16_t exposureGreen = 0;
    std::uint16_t exposureBlue = 0;
};

struct ScannerState {
    ScannerState() = default;
    ScannerState(const ScannerState&) = delete;
    ScannerState& operator=(const ScannerState&) = delete;
    // The library is unloaded, or the host's process exits, with a scan still running: the
    // acquisition thread is told to stop and waited for, so that no thread is left running
    // in code that is about to go away. Every wait of that thread is bounded and looks at
    // the stop request, so this ends.
    ~ScannerState();

    // Connection and service.
    usb::DeviceHandle deviceHandle = usb::kInvalidHandle;
    std::uint32_t portType = 4;
    std::uint32_t openRetryCount = 1;
    std::atomic<std::int32_t> lastResult{0};  // shared with the acquisition thread
    // The result of the latest device operation an export ran: what an export that runs none
    // answers with, so that it never hands the host the acquisition thread's value (see
    // OperationResult). Atomic: a host may call the service and status exports from a thread
    // of its own while another of its threads scans.
    std::atomic<std::int32_t> exportResult{0};
    std::uint32_t calibrationDue = 1;
    // Set by the service entry, which a host may call from another thread during a scan.
    std::atomic<std::uint8_t> forceCalibration{0};
    std::uint16_t serviceScanMode = 0;
    // Set by the service entry at any time, read by the acquisition thread.
    std::atomic<std::uint32_t> plainReadMode{0};
    std::atomic<std::int16_t> plainReadPhase{0};
    std::array<std::uint8_t, 64> deviceReply{};
    std::array<std::uint8_t, 96> deviceInfoText{};
    std::array<std::uint32_t, kMaxDevices> deviceIndexList{};
    std::uint32_t deviceIndexCount = 0;  // entries of deviceIndexList filled by the last listing

    // Calibration values and settings.
    std::array<std::uint8_t, 6> afeSettings{0x20, 0x02, 0x20, 0x02, 0x20, 0x02};
    std::uint32_t captureOk = 1;
    std::uint16_t shadingFactor = 100;
    std::uint16_t rawDataMode = 0;
    std::uint16_t exposureRed = 0;
    std::uint16_t exposureGreen = 0;
    std::uint16_t exposureBlue = 0;
    // The flatbed's own values from its latest successful calibration run. The adapter's run
    // writes its values over the ones above; a flatbed scan after it takes these back, so
    // that it never scans with the adapter's lamp settings.
    FrontEndValues flatbedCalibration;
    bool flatbedCalibrationKept = false;
    std::uint16_t kStartY = 0;
    std::uint16_t leftAdd = 0;
    std::uint16_t topAdd = 0;
    std::uint16_t taLeftAdd = 0;
    std::uint16_t taTopAdd = 0;
    std::uint16_t taKStartY = 0;
    std::uint8_t useTransparencyAdapter = 0;
    std::uint32_t scanOptions = 0;

    // Geometry and mode (600-dpi units unless named otherwise).
    std::uint16_t originX600 = 0;
    std::uint16_t originY600 = 0;
    std::uint16_t width600 = 0;
    std::uint16_t height600 = 0;
    std::uint16_t resolutionX = 0;
    std::uint16_t resolutionY = 0;
    std::uint16_t pixelsPerLine = 0;
    std::uint16_t imageLines = 0;
    std::uint16_t bytesPerLine = 0;
    std::uint16_t rawLinePixels = 0;
    std::uint16_t lineCount = 0;
    std::uint16_t leadIn600 = 0;
    std::uint16_t windowSensorPixels = 0;
    std::uint16_t windowMotorLines = 0;
    std::uint8_t colourLineOffset = 0;
    std::uint16_t colourMode = 0;
    std::uint16_t colourCode = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t threshold = 0;
    std::uint16_t windowFlag = 0;
    std::uint16_t windowVariant = 0;
    std::uint8_t parametersSetFlag = 0;

    // Pipeline.
    std::array<std::uint16_t, kLineSelectionEntries> lineSelectionTable{};
    std::uint8_t* lineRing = nullptr;
    std::array<std::uint8_t*, kRingSlots> redLines{};
    std::array<std::uint8_t*, kRingSlots> greenLines{};
    std::array<std::uint8_t*, kRingSlots> blueLines{};
    SlotFlags redSlotEmpty{};
    SlotFlags greenSlotEmpty{};
    SlotFlags blueSlotEmpty{};
    std::array<std::uint8_t*, kMaxRawLinePixels> redLut{};
    std::array<std::uint8_t*, kMaxRawLinePixels> greenLut{};
    std::array<std::uint8_t*, kMaxRawLinePixels> blueLut{};
    // What the tables above were computed from, for the fast converters.
    ShadingNumbers redShading;
    ShadingNumbers greenShading;
    ShadingNumbers blueShading;
    std::uint16_t readLineIndex = 0;
    const std::uint16_t* gammaTable = nullptr;
    std::uint32_t ownsGammaTable = 0;
    std::int32_t redPos = 0;
    std::int32_t greenPos = 1;
    std::int32_t bluePos = 2;
    // 48-bit white sums, one per raw line pixel: 32 bits, so that the sum of 256 readings of
    // a host gamma table's 16-bit values cannot wrap.
    std::uint32_t* redNorm = nullptr;
    std::uint32_t* greenNorm = nullptr;
    std::uint32_t* blueNorm = nullptr;
    LineConverter lineConverter = nullptr;
    AcquisitionRoutine acquisitionRoutine = nullptr;
    platform::Thread threadHandle;
    std::uint32_t threadId = 0;
    std::atomic<std::int32_t> stopRequested{0};
    std::atomic<std::int32_t> acquisitionFailed{0};
    // Set by the acquisition thread as it ends (every line read, stopped or failed): from then
    // on no slot is filled again, so a converter must not wait for one.
    std::atomic<std::int32_t> acquisitionEnded{0};
    std::uint32_t firstRead = 0;
    // Lines of the scan still owed to the host: imageLines (what GetParameters promised) when
    // the scan starts. The scan reads one line more than that, which is never delivered.
    std::uint16_t linesToDeliver = 0;
    // Changes whenever what a delivery reads is replaced or moved on under it: by
    // SetParameters, by a scan's start and stop, and by every delivery. A delivery compares it
    // across its call of the host's progress routine, which may call the exports.
    // Atomic: a StopScan from another host thread moves it on while a delivery runs.
    std::atomic<std::uint32_t> deliveryEpoch{0};
    RmspiProgressRoutine progressCallback = nullptr;
};

// The one instance, alive from load to unload, never reset as a whole.
extern ScannerState scanner;

}  // namespace rmspi
