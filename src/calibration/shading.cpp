// Shading calibration: per-pixel correction tables from white (and dark) captures of the
// calibration target.
#include "calibration/shading.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "calibration/calibration_capture.h"
#include "calibration/calibration_faults.h"

namespace rmspi::calibration {

namespace {

constexpr std::uint16_t kTableEntries = 256;
// Below this the transparency white level is not believed, and 255 is taken instead.
constexpr float kLowestTransparencyWhite = 120.0f;
// Window flags of the shading captures: white (plus 2 with the adapter), and dark.
constexpr std::uint8_t kWhiteFlags = 1;
constexpr std::uint8_t kAdapterFlag = 2;
constexpr std::uint8_t kDarkFlags = 6;

enum Colour { kRed = 0, kGreen = 1, kBlue = 2 };

std::uint32_t plainMean(const std::uint8_t* plane, std::uint16_t pixelCount,
                        std::uint16_t lineCount, std::uint16_t pixel) {
    if (lineCount == 0) return 0;
    std::uint32_t sum = 0;
    for (std::uint32_t n = 0; n < lineCount; ++n) sum += plane[n * std::size_t{pixelCount} + pixel];
    return sum / lineCount;
}

// A pixel's level as the calibration takes it: the trimmed mean (or, as an injected fault,
// the plain mean) of the pixel the tables of `pixel` are computed from.
std::uint32_t levelOf(const std::uint8_t* plane, std::uint16_t pixelCount, std::uint16_t lineCount,
                      std::uint16_t pixel) {
    const testing::CalibrationFaults& faults = testing::calibrationFaults();
    if (faults.shiftTables && pixel + 1 < pixelCount) ++pixel;
    return faults.plainMean ? plainMean(plane, pixelCount, lineCount, pixel)
                            : TrimmedMean(plane, pixelCount, lineCount, pixel);
}

std::uint8_t truncatedEntry(float t) {
    // NaN (0 / 0 with a factor of 0) gives 0, as does anything below 0.
    if (!(t > 0.0f)) return 0;
    if (t > 255.0f) return 255;
    return static_cast<std::uint8_t>(static_cast<int>(t));
}

// The six planes of one shading calibration.
struct ShadingPlanes {
    std::array<std::unique_ptr<std::uint8_t[]>, 3> white;
    std::array<std::unique_ptr<std::uint8_t[]>, 3> dark;

    bool allocate() {
        for (auto* set : {&white, &dark})
            for (auto& plane : *set) plane.reset(new (std::nothrow) std::uint8_t[kShadingPlaneBytes]());
        const auto present = [](const auto& plane) { return plane != nullptr; };
        return std::all_of(white.begin(), white.end(), present) &&
               std::all_of(dark.begin(), dark.end(), present);
    }
    static std::span<std::uint8_t> span(const std::unique_ptr<std::uint8_t[]>& plane) {
        return {plane.get(), kShadingPlaneBytes};
    }
};

}  // namespace

void SortSamples(std::span<std::uint16_t> samples) { std::sort(samples.begin(), samples.end()); }

std::uint32_t TrimmedMean(const std::uint8_t* plane, std::uint16_t pixelCount,
                          std::uint16_t lineCount, std::uint16_t pixel) {
    if (lineCount == 0 || lineCount > kMaxShadingLines) return 0;
    std::array<std::uint16_t, kMaxShadingLines> samples{};
    for (std::uint32_t n = 0; n < lineCount; ++n)
        samples[n] = plane[n * std::size_t{pixelCount} + pixel];
    SortSamples(std::span(samples.data(), lineCount));
    const std::uint32_t lo = lineCount * 20u / 100u;
    const std::uint32_t hi = lineCount * 80u / 100u;
    std::uint32_t sum = 0;
    for (std::uint32_t i = lo; i <= hi; ++i) sum += samples[i];
    return sum / (hi - lo + 1);
}

void fillFlatbedTable(std::uint32_t white, std::uint32_t dark, std::uint8_t* table) {
    const auto span = static_cast<std::int32_t>(white) - static_cast<std::int32_t>(dark);
    if (span == 0) {
        for (std::uint32_t v = 0; v < kTableEntries; ++v) table[v] = static_cast<std::uint8_t>(v);
        return;
    }
    const float divisor = static_cast<float>(span);
    const auto d = static_cast<std::int32_t>(dark);
    for (std::int32_t v = 0; v < kTableEntries; ++v) {
        const float t = static_cast<float>(v - d) * 255.0f / divisor + 0.5f;
        table[v] = truncatedEntry(t);
    }
}

void fillTransparencyTable(std::uint32_t white, std::uint16_t factor, std::uint8_t* table) {
    float w = static_cast<float>(white);
    if (w < kLowestTransparencyWhite) w = 255.0f;
    const float f = static_cast<float>(factor) / 100.0f;
    const float divisor = w * f;
    for (std::uint32_t v = 0; v < kTableEntries; ++v) {
        const float t = static_cast<float>(v) * 255.0f / divisor;
        table[v] = truncatedEntry(t);
    }
}

void ComputeFlatbedTable(const std::uint8_t* whitePlane, const std::uint8_t* darkPlane,
                         std::uint16_t pixelCount, std::uint16_t lineCount, TableArray& tables) {
    for (std::uint16_t x = 0; x < pixelCount; ++x)
        fillFlatbedTable(levelOf(whitePlane, pixelCount, lineCount, x),
                         levelOf(darkPlane, pixelCount, lineCount, x), tables[x]);
}

void ComputeTransparencyTable(const std::uint8_t* whitePlane, std::uint16_t pixelCount,
                              std::uint16_t lineCount, TableArray& tables) {
    for (std::uint16_t x = 0; x < pixelCount; ++x)
        fillTransparencyTable(levelOf(whitePlane, pixelCount, lineCount, x), scanner.shadingFactor,
                              tables[x]);
}

std::uint32_t CalibrateShading(DeviceHandle device, std::uint16_t yOrigin600,
                               std::uint16_t lines600, std::uint8_t redOffset,
                               std::uint8_t redGain, std::uint8_t greenOffset,
                               std::uint8_t greenGain, std::uint8_t blueOffset,
                               std::uint8_t blueGain, TableArray& redLut, TableArray& greenLut,
                               TableArray& blueLut, std::uint16_t resolutionX,
                               std::uint16_t resolutionY, std::uint16_t xOrigin600,
                               std::uint8_t scanOptions, std::uint16_t width600,
                               std::uint8_t useTransparencyAdapter) {
    ShadingPlanes planes;
    if (!planes.allocate()) {
        scanner.captureOk = 0;
        return 0;
    }
    const bool adapter = useTransparencyAdapter != 0;
    std::uint16_t pixels = 0;
    std::uint16_t lines = 0;
    const auto capture = [&](auto& set, bool dark, std::uint8_t flags) {
        return CaptureCalibrationLines(
                   device, yOrigin600, lines600, ShadingPlanes::span(set[kRed]),
                   ShadingPlanes::span(set[kGreen]), ShadingPlanes::span(set[kBlue]), redOffset,
                   redGain, greenOffset, greenGain, blueOffset, blueGain, resolutionX,
                   resolutionY, pixels, lines, xOrigin600, dark ? 1 : 0, flags, scanOptions,
                   width600) != 0;
    };
    if (!capture(planes.white, false, adapter ? kWhiteFlags | kAdapterFlag : kWhiteFlags))
        return 0;
    const testing::CalibrationFaults& faults = testing::calibrationFaults();
    if (!adapter && !faults.skipDarkCapture && !capture(planes.dark, true, kDarkFlags)) return 0;
    if (lines > kMaxShadingLines) {
        // More samples per pixel than the trimmed mean takes: no table can be trusted.
        scanner.captureOk = 0;
        return 0;
    }
    if (scanner.rawDataMode != 0 || faults.skipShading) return scanner.captureOk;

    // Each colour's tables from its own planes (or, as an injected fault, red and blue
    // from each other's).
    const std::array<TableArray*, 3> tables{&redLut, &greenLut, &blueLut};
    for (int c = kRed; c <= kBlue; ++c) {
        const int source = faults.swapTableColours && c != kGreen ? kBlue - c : c;
        if (adapter)
            ComputeTransparencyTable(planes.white[source].get(), pixels, lines, *tables[c]);
        else
            ComputeFlatbedTable(planes.white[source].get(), planes.dark[source].get(), pixels,
                                lines, *tables[c]);
    }
    return scanner.captureOk;
}

}  // namespace rmspi::calibration
