// Shared by the raw-scan tests: a page with a value of its own at every pixel, scan setup, expected host lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "state/scanner_state.h"
#include "support/raw_scan.h"
#include "rmspi.h"
#include "support/test_support.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::test {

// Every pixel of the test page carries a hashed value per colour, so that a sample taken
// from a neighbouring pixel, line or colour reads differently almost always.
inline std::uint8_t pageByte(int colour, int x, int y) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                      static_cast<std::uint32_t>(y) * 19349663u ^
                      static_cast<std::uint32_t>(colour + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<std::uint8_t>(h);
}

inline constexpr int kPageWidth = 1000;
inline constexpr int kPageHeight = 1000;

// Writes the test page as a binary PNM (red, green, blue per pixel) and returns its path.
inline std::string writeTestPage() {
    std::string header = "P6\n" + std::to_string(kPageWidth) + " " + std::to_string(kPageHeight) +
                         "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.reserve(bytes.size() + 3u * kPageWidth * kPageHeight);
    for (int y = 0; y < kPageHeight; ++y)
        for (int x = 0; x < kPageWidth; ++x)
            for (int c = 0; c < 3; ++c) bytes.push_back(pageByte(c, x, y));
    return writeScratchFile("page.pnm", bytes);
}

// Points the library at an ideal virtual scanner showing the test page (plus `extra`
// configuration) and opens it.
inline void openIdealScanner(const std::string& extra = "") {
    std::string config = "ideal=1;page=" + writeTestPage();
    if (!extra.empty()) config += ";" + extra;
    useVirtualScanner(config);
    ASSERT_NE(_Open(), 0) << "the virtual scanner could not be opened";
}

// A host window in 1/300 inch.
struct HostWindow {
    std::uint16_t left = 30;
    std::uint16_t top = 20;
    std::uint16_t right = 330;
    std::uint16_t bottom = 170;
};

inline void setParameters(std::uint16_t mode, std::uint16_t resolution, HostWindow window = {},
                          std::uint16_t threshold = 128, const std::uint16_t* gamma = nullptr) {
    RmspiScanParameters record{};
    record.left = window.left;
    record.top = window.top;
    record.right = window.right;
    record.bottom = window.bottom;
    record.resolution = resolution;
    record.colourMode = mode;
    record.threshold = threshold;
    record.gammaTable = gamma;
    ASSERT_NE(SetParameters(&record), 0);
    ASSERT_EQ(record.status, StatusOk);
}

// Offset, in base pixels or lines, of the k-th one a resolution selects from a start: the
// first is always taken and then one whenever k x 600 / resolution passes a whole number.
inline int selectedOffset(int k, int resolution) { return (600 * k + resolution - 1) / resolution; }

// Sensor pixel of host pixel j. The raw line's last pixel is the one exception: the device
// takes it one base pixel after the pixel before it (only a lineart line, rounded up to 8
// pixels, can reach it).
inline int sensorPixelOf(int j) {
    const int resolution = currentPlan().resolutionX;
    const int start = currentPlan().originX600 + kRawLeftAdd;
    if (j > 0 && j == currentRun()->rawLinePixels - 1)
        return start + selectedOffset(j - 1, resolution) + 1;
    return start + selectedOffset(j, resolution);
}

// Motor line of host line h: the window's top moved down by topAdd, less the lead-in,
// and the lead-in's ten lines skipped.
inline int motorLineOf(int h) {
    const int resolution = currentPlan().resolutionY;
    const int leadIn = 6000 / resolution;  // ten lines at the resolution, in 600-dpi units
    const int startY = currentPlan().originY600 + kRawTopAdd - leadIn;
    return startY + selectedOffset(h + 10, resolution);
}

inline std::uint8_t expectedRaw(vscan::Colour colour, int j, int h) {
    return vscan::idealRaw(colour, sensorPixelOf(j), motorLineOf(h), true);
}

// The host line h as the converters must deliver it with identity correction tables.
// `gamma` is the table in force (null: the library's identity table).
inline std::vector<std::uint8_t> expectedHostLine(int h, std::uint16_t colourOrder,
                                                  const std::uint16_t* gamma = nullptr) {
    auto gammaOf = [gamma](int section, int v) -> std::uint16_t {
        return gamma == nullptr ? static_cast<std::uint16_t>(v) : gamma[256 * section + v];
    };
    const int pixels = currentPlan().pixelsPerLine;
    std::vector<std::uint8_t> line(currentPlan().bytesPerLine, 0);
    const bool rgb = colourOrder == 0;
    switch (currentPlan().colourMode) {
    case RmspiModeLineart:
        for (int j = 0; j < pixels; ++j)
            if (expectedRaw(vscan::Colour::Green, j, h) > currentPlan().threshold)
                line[j / 8] |= static_cast<std::uint8_t>(0x80 >> (j % 8));
        break;
    case RmspiModeGrey8:
        for (int j = 0; j < pixels; ++j)
            line[j] = static_cast<std::uint8_t>(gammaOf(0, expectedRaw(vscan::Colour::Green, j, h)));
        break;
    case RmspiModeColour24:
        for (int j = 0; j < pixels; ++j) {
            const std::uint8_t r = static_cast<std::uint8_t>(gammaOf(0, expectedRaw(vscan::Colour::Red, j, h)));
            const std::uint8_t g = static_cast<std::uint8_t>(gammaOf(1, expectedRaw(vscan::Colour::Green, j, h)));
            const std::uint8_t b = static_cast<std::uint8_t>(gammaOf(2, expectedRaw(vscan::Colour::Blue, j, h)));
            line[3 * j + 0] = rgb ? r : b;
            line[3 * j + 1] = g;
            line[3 * j + 2] = rgb ? b : r;
        }
        break;
    case RmspiModeColour48:
        // The raw scan's white sums are 256 x 255 for every pixel: a sample is its gamma
        // value's share of 255, in single precision, scaled to 65535 and clipped there.
        for (int j = 0; j < pixels; ++j) {
            const vscan::Colour order[3] = {rgb ? vscan::Colour::Red : vscan::Colour::Blue,
                                            vscan::Colour::Green,
                                            rgb ? vscan::Colour::Blue : vscan::Colour::Red};
            for (int p = 0; p < 3; ++p) {
                const int section = static_cast<int>(order[p]);
                const double g = gammaOf(section, expectedRaw(order[p], j, h));
                float share = static_cast<float>(g / 255.0);
                if (share > 1.0f) share = 1.0f;
                const auto sample = static_cast<std::uint16_t>(static_cast<double>(share) * 65535.0);
                line[6 * j + 2 * p] = static_cast<std::uint8_t>(sample & 0xFF);
                line[6 * j + 2 * p + 1] = static_cast<std::uint8_t>(sample >> 8);
            }
        }
        break;
    default:
        ADD_FAILURE() << "unexpected colour mode " << currentPlan().colourMode;
    }
    return line;
}

// Reads `lines` host lines in one ReadScannedData-style call.
struct Delivery {
    int result = 0;
    std::uint16_t status = 0xFFFF;
    std::uint16_t delivered = 0;
    std::vector<std::uint8_t> bytes;
};

inline Delivery readLines(std::uint16_t lines, std::uint16_t colourOrder = 0) {
    Delivery d;
    d.bytes.assign(static_cast<std::size_t>(lines) * currentPlan().bytesPerLine + 1, 0xA5);
    RmspiReadScannedData record{};
    record.colourOrder = colourOrder;
    record.linesWanted = lines;
    record.buffer = d.bytes.data();
    d.result = readRawLines(&record);
    d.status = record.status;
    d.delivered = record.linesDelivered;
    return d;
}

// Compares host lines [first, first + count) of a delivery with the page.
inline void expectLinesMatchPage(const Delivery& d, int first, int count,
                                 std::uint16_t colourOrder = 0,
                                 const std::uint16_t* gamma = nullptr) {
    const std::size_t lineBytes = currentPlan().bytesPerLine;
    for (int i = 0; i < count; ++i) {
        const std::vector<std::uint8_t> expected = expectedHostLine(first + i, colourOrder, gamma);
        const std::uint8_t* got = d.bytes.data() + static_cast<std::size_t>(i) * lineBytes;
        for (std::size_t b = 0; b < lineBytes; ++b) {
            ASSERT_EQ(got[b], expected[b]) << "host line " << first + i << ", byte " << b;
        }
    }
}

}  // namespace rmspi::test
