// Shading calibration: per-pixel correction tables from white (and dark) captures of the
// calibration target.
#include "calibration/shading.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calibration/calibration_capture.h"
#include "diagnostics/session_log.h"
#include "state/spare_block.h"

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

// Sixteen pixels side by side, one byte each: a line of a plane read sixteen pixels at a
// time, so that one comparison sorts the samples of sixteen pixels at once.
using Lanes = std::uint8_t __attribute__((vector_size(16)));
constexpr std::uint32_t kLanes = sizeof(Lanes);

// The comparators of a sorting network for `n` samples (Batcher's odd-even merge sort on the
// next power of two; comparators that reach past `n` are left out, as if the missing samples
// were larger than any). About half the comparisons of a plain exchange sort for 40.
using Comparators = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

Comparators sortingNetwork(std::uint32_t n) {
    Comparators network;
    std::uint32_t size = 1;
    while (size < n) size <<= 1;
    for (std::uint32_t p = 1; p < size; p <<= 1)
        for (std::uint32_t k = p; k >= 1; k >>= 1)
            for (std::uint32_t j = k % p; j + k < size; j += 2 * k)
                for (std::uint32_t i = 0; i < k && i + j + k < size; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
                        network.emplace_back(static_cast<std::uint8_t>(i + j),
                                             static_cast<std::uint8_t>(i + j + k));
    return network;
}

// Trimmed means of the `count` (at most 16) pixels from `first`: their samples sorted
// lane-wise through the network, then ranks lo..hi added up. Equal to TrimmedMean for each
// pixel.
void trimmedMeansOfLanes(const std::uint8_t* plane, std::uint16_t pixelCount,
                         std::uint16_t lineCount, std::uint32_t first, std::uint32_t count,
                         const Comparators& network, std::uint32_t* levels) {
    std::array<Lanes, kMaxShadingLines> samples;
    for (std::uint32_t n = 0; n < lineCount; ++n) {
        samples[n] = Lanes{};
        // A short last group copies only its own pixels: the plane may end right after them.
        std::memcpy(&samples[n], plane + n * std::size_t{pixelCount} + first, count);
    }
    for (const auto& [i, j] : network) {
        const Lanes a = samples[i];
        const Lanes b = samples[j];
        samples[i] = a < b ? a : b;
        samples[j] = a < b ? b : a;
    }
    const std::uint32_t lo = lineCount * 20u / 100u;
    const std::uint32_t hi = lineCount * 80u / 100u;
    for (std::uint32_t lane = 0; lane < count; ++lane) {
        std::uint32_t sum = 0;
        for (std::uint32_t i = lo; i <= hi; ++i) sum += samples[i][lane];
        levels[lane] = sum / (hi - lo + 1);
    }
}

// The level of every pixel of a plane as the calibration takes it: the trimmed mean (or, as
// an injected fault, the plain mean) of the pixel the tables of that pixel are computed from.
using PixelLevels = std::array<std::uint32_t, kMaxRawLinePixels>;

void levelsOf(const std::uint8_t* plane, std::uint16_t pixelCount, std::uint16_t lineCount,
              PixelLevels& levels, const CalibrationFaults& faults) {
    if (lineCount == 0 || lineCount > kMaxShadingLines) {
        levels.fill(0);
    } else if (faults.plainMean) {
        for (std::uint16_t x = 0; x < pixelCount; ++x)
            levels[x] = plainMean(plane, pixelCount, lineCount, x);
    } else {
        const Comparators network = sortingNetwork(lineCount);
        for (std::uint32_t first = 0; first < pixelCount; first += kLanes) {
            const std::uint32_t count = std::min<std::uint32_t>(kLanes, pixelCount - first);
            trimmedMeansOfLanes(plane, pixelCount, lineCount, first, count, network,
                                levels.data() + first);
        }
    }
    if (faults.shiftTables)
        for (std::uint32_t x = 0; x + 1 < pixelCount; ++x) levels[x] = levels[x + 1];
}

std::uint8_t truncatedEntry(float t) {
    // NaN (0 / 0 with a factor of 0) gives 0, as does anything below 0.
    if (!(t > 0.0f)) return 0;
    if (t > 255.0f) return 255;
    return static_cast<std::uint8_t>(static_cast<int>(t));
}

// The six capture planes of the shading calibration, one block kept between the scans of a
// session (a fresh one would have every page mapped in again at each StartScan).
SpareBlock sparePlanes(6 * kShadingPlaneBytes);

// The six planes of one shading calibration: white red, green, blue, then dark. Not cleared:
// a capture fills every line it reads, and the tables use only those.
class ShadingPlanes {
public:
    ShadingPlanes() : block_(sparePlanes.take()) {}
    ~ShadingPlanes() { sparePlanes.give(block_); }
    ShadingPlanes(const ShadingPlanes&) = delete;
    ShadingPlanes& operator=(const ShadingPlanes&) = delete;

    bool allocated() const { return block_ != nullptr; }
    std::uint8_t* white(int colour) const { return plane(colour); }
    std::uint8_t* dark(int colour) const { return plane(3 + colour); }
    static std::span<std::uint8_t> span(std::uint8_t* plane) { return {plane, kShadingPlaneBytes}; }

private:
    std::uint8_t* plane(int index) const { return block_ + index * kShadingPlaneBytes; }
    std::uint8_t* block_;
};

// Fills the tables of pixels 0..pixelCount-1. A table depends only on the pixel's levels,
// and a line's pixels share few of them (levels are whole numbers), so each distinct table
// is computed once and copied to the other pixels that have the same levels.
template <typename KeyOf, typename Fill>
void fillTables(std::uint16_t pixelCount, TableArray& tables, KeyOf keyOf, Fill fill) {
    std::unordered_map<std::uint32_t, const std::uint8_t*> computed;
    computed.reserve(1024);
    for (std::uint32_t x = 0; x < pixelCount; ++x) {
        const auto [entry, added] = computed.try_emplace(keyOf(x), tables[x]);
        if (added)
            fill(x, tables[x]);
        else
            std::memcpy(tables[x], entry->second, kTableEntries);
    }
}

// The shading's outcome in the session log: each colour's white and dark levels over the
// line (lowest, mean, highest of the pixels' trimmed means).
void recordShadingLevels(const ShadingPlanes& planes, bool adapter, std::uint16_t pixels,
                         std::uint16_t lines, const CalibrationFaults& faults) {
    diagnostics::Event event("calibration");
    event.text("phase", "shading")
        .number("ok", 1)
        .number("adapter", adapter ? 1 : 0)
        .number("pixels", pixels)
        .number("lines", lines);
    const std::string colours[3] = {"Red", "Green", "Blue"};
    PixelLevels levels;
    for (int c = kRed; c <= kBlue && pixels > 0; ++c) {
        for (const bool dark : {false, true}) {
            levelsOf(dark ? planes.dark(c) : planes.white(c), pixels, lines, levels, faults);
            const auto* first = levels.data();
            const auto [low, high] = std::minmax_element(first, first + pixels);
            const std::uint64_t total = std::accumulate(first, first + pixels, std::uint64_t{0});
            const std::string name = (dark ? "dark" : "white") + colours[c];
            event.number(name + "Low", *low).number(name + "Mean", total / pixels).number(name + "High", *high);
        }
    }
    event.submit();
}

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
    const float d = static_cast<float>(dark);
    for (std::uint32_t v = 0; v < kTableEntries; ++v) {
        // v - D is exact in single precision; written without branches so that the loop
        // runs several entries at a time.
        float t = (static_cast<float>(v) - d) * 255.0f / divisor + 0.5f;
        t = t > 0.0f ? t : 0.0f;
        t = t < 255.0f ? t : 255.0f;
        table[v] = static_cast<std::uint8_t>(static_cast<std::int32_t>(t));
    }
}

float transparencyDivisor(std::uint32_t white, std::uint32_t dark, std::uint16_t factor) {
    float w = static_cast<float>(white);
    if (w < kLowestTransparencyWhite) w = 255.0f;
    const float f = static_cast<float>(factor) / 100.0f;
    return (w - static_cast<float>(dark)) * f;
}

FlatbedNumbers flatbedNumbers(std::uint32_t white, std::uint32_t dark) {
    if (white == dark) return {0.0f, 1.0f};
    const auto span = static_cast<std::int32_t>(white) - static_cast<std::int32_t>(dark);
    return {static_cast<float>(dark), 255.0f / static_cast<float>(span)};
}

void fillTransparencyTable(std::uint32_t white, std::uint32_t dark, std::uint16_t factor,
                           std::uint8_t* table) {
    const float divisor = transparencyDivisor(white, dark, factor);
    const float d = static_cast<float>(dark);
    for (std::uint32_t v = 0; v < kTableEntries; ++v) {
        const float t = (static_cast<float>(v) - d) * 255.0f / divisor;
        table[v] = truncatedEntry(t);
    }
}

void ComputeFlatbedTable(const std::uint8_t* whitePlane, const std::uint8_t* darkPlane,
                         std::uint16_t pixelCount, std::uint16_t lineCount, TableArray& tables,
                         ShadingNumbers& numbers, const CalibrationFaults& faults) {
    pixelCount = std::min<std::uint16_t>(pixelCount, kMaxRawLinePixels);
    PixelLevels white;
    PixelLevels dark;
    levelsOf(whitePlane, pixelCount, lineCount, white, faults);
    levelsOf(darkPlane, pixelCount, lineCount, dark, faults);
    fillTables(pixelCount, tables, [&](std::uint32_t x) { return white[x] << 16 | dark[x]; },
               [&](std::uint32_t x, std::uint8_t* table) { fillFlatbedTable(white[x], dark[x], table); });
    // Pixels from pixelCount on keep identity tables, in this form too.
    if (numbers.transparency) numbers.resetToIdentity();
    for (std::uint32_t x = 0; x < pixelCount; ++x) {
        const FlatbedNumbers pixel = flatbedNumbers(white[x], dark[x]);
        numbers.dark[x] = pixel.dark;
        numbers.factor[x] = pixel.scale;
    }
}

void ComputeTransparencyTable(const std::uint8_t* whitePlane, const std::uint8_t* darkPlane,
                              std::uint16_t pixelCount, std::uint16_t lineCount,
                              std::uint16_t factor, TableArray& tables, ShadingNumbers& numbers,
                              const CalibrationFaults& faults) {
    pixelCount = std::min<std::uint16_t>(pixelCount, kMaxRawLinePixels);
    PixelLevels white;
    PixelLevels dark;
    levelsOf(whitePlane, pixelCount, lineCount, white, faults);
    levelsOf(darkPlane, pixelCount, lineCount, dark, faults);
    fillTables(pixelCount, tables, [&](std::uint32_t x) { return white[x] << 16 | dark[x]; },
               [&](std::uint32_t x, std::uint8_t* table) {
                   fillTransparencyTable(white[x], dark[x], factor, table);
               });
    // Pixels from pixelCount on keep identity tables: dark 0 and divisor 255 in this form.
    numbers.transparency = true;
    for (std::uint32_t x = 0; x < kMaxRawLinePixels; ++x) {
        numbers.dark[x] = x < pixelCount ? static_cast<float>(dark[x]) : 0.0f;
        numbers.factor[x] = x < pixelCount ? transparencyDivisor(white[x], dark[x], factor) : 255.0f;
    }
}

bool CalibrateShading(const protocol::CommandTarget& target, const ShadingRequest& request,
                      CorrectionTables& tables) {
    ShadingPlanes planes;
    if (!planes.allocated()) return false;
    const bool adapter = request.adapter;
    const CalibrationFaults& faults = request.faults;
    std::uint16_t pixels = 0;
    std::uint16_t lines = 0;
    const auto capture = [&](bool dark, std::uint8_t flags) {
        const auto plane = [&](int colour) {
            return ShadingPlanes::span(dark ? planes.dark(colour) : planes.white(colour));
        };
        CaptureRequest capture;
        capture.xOrigin600 = request.xOrigin600;
        capture.yOrigin600 = request.yOrigin600;
        capture.width600 = request.width600;
        capture.lines600 = request.lines600;
        capture.xResolution = request.resolutionX;
        capture.yResolution = request.resolutionY;
        capture.frontEnd = request.frontEnd;
        capture.exposure = request.exposure;
        capture.dark = dark;
        capture.windowFlags = flags;
        capture.interleaved = request.interleaved;
        const CaptureResult result =
            CaptureCalibrationLines(target, capture, {plane(kRed), plane(kGreen), plane(kBlue)});
        pixels = result.pixels;
        lines = result.lines;
        return result.ok;
    };
    if (!capture(false, adapter ? kWhiteFlags | kAdapterFlag : kWhiteFlags)) return false;
    // The adapter's front-end calibration puts its dark level inside the same dark window
    // as the flatbed's: its tables subtract each pixel's dark level too, or blacks read grey
    // and every pixel's own dark signal shows as a streak. The lamp is off for this capture
    // whatever lights the white one.
    if (faults.skipDarkCapture) {
        for (int c = kRed; c <= kBlue; ++c) std::memset(planes.dark(c), 0, kShadingPlaneBytes);
    } else if (!capture(true, kDarkFlags)) {
        return false;
    }
    // More samples per pixel than the trimmed mean takes: no table can be trusted.
    if (lines > kMaxShadingLines) return false;
    if (request.rawDataMode || faults.skipShading) return true;

    // Each colour's tables from its own planes (or, as an injected fault, red and blue
    // from each other's).
    for (int c = kRed; c <= kBlue; ++c) {
        const int source = faults.swapTableColours && c != kGreen ? kBlue - c : c;
        if (adapter)
            ComputeTransparencyTable(planes.white(source), planes.dark(source), pixels, lines,
                                     request.shadingFactor, tables.tables(c), tables.numbers(c),
                                     faults);
        else
            ComputeFlatbedTable(planes.white(source), planes.dark(source), pixels, lines,
                                tables.tables(c), tables.numbers(c), faults);
    }
    if (diagnostics::logging()) recordShadingLevels(planes, adapter, pixels, lines, faults);
    return true;
}

}  // namespace rmspi::calibration
