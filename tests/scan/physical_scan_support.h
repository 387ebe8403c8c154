// Shared by the scan tests that judge the calibration against the sensor physics: the scanner opened with its physics on, a scan through the exports kept with where every sample lies on the page, band pages and their error, and what the calibration left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "calibration/calibration_capture.h"
#include "calibration/front_end_calibration.h"
#include "state/scanner_state.h"

namespace rmspi::test {

// Opens the virtual scanner with its sensor physics on, plus `extra` configuration (seed,
// page, ...), with a settings file of this process's own holding `settings`. Returns the
// trace path.
inline std::string openPhysicalScanner(const std::string& extra, const std::string& settings = "") {
    writeSettings(settings);
    const std::string trace = useVirtualScanner(extra.empty() ? "ideal=0" : "ideal=0;" + extra);
    EXPECT_EQ(_Open(), 1) << "the virtual scanner could not be opened";
    return trace;
}

// One scan's host lines, with the page pixel of every host pixel and the page row of every
// host line (the transparency's for adapter scans), taken while the scan's geometry stood.
struct ScannedImage {
    std::uint16_t mode = 0;
    int pixels = 0;
    int lines = 0;
    std::size_t bytesPerLine = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> colourOrder;  // per host line, as ReadScannedData was asked
    std::vector<int> pageX;
    std::vector<int> pageY;

    int colours() const { return mode == RmspiModeColour24 || mode == RmspiModeColour48 ? 3 : 1; }

    // Colour c (0 red, 1 green, 2 blue; ignored in grey and lineart) of host pixel j in line
    // h: 0..255, in 48-bit colour 0..65535, in lineart the bit.
    int sample(int c, int j, int h) const {
        const std::uint8_t* line = bytes.data() + static_cast<std::size_t>(h) * bytesPerLine;
        const int at = colourOrder[h] == 0 ? c : 2 - c;
        switch (mode) {
        case RmspiModeLineart:
            return (line[j / 8] >> (7 - j % 8)) & 1;
        case RmspiModeGrey8:
            return line[j];
        case RmspiModeColour24:
            return line[3 * j + at];
        default:
            return line[6 * j + 2 * at] | line[6 * j + 2 * at + 1] << 8;
        }
    }

    // The page colour that colour c of a sample shows: grey and lineart see green.
    vscan::Colour pageColour(int c) const {
        return colours() == 3 ? static_cast<vscan::Colour>(c) : vscan::Colour::Green;
    }
};

// Runs one scan through the exports as a host does: SetParameters, StartScan, every image
// line read in calls of at most 100 lines (lines from `bgrFrom` on asked for in
// blue-green-red order), StopScan. The page mapping holds for the default geometry keys:
// flatbed and transparency alike, host pixel j lies at page pixel sensorPixelOf(j) (the
// transparency starts at sensor pixel TALEFTADD, where the adapter's window starts too) and
// host line h at page row motorLineOf(h) - 120.
inline void scanThroughExports(const ScanRequest& request, ScannedImage& image, int bgrFrom = -1) {
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    image.mode = request.mode;
    image.pixels = currentPlan().pixelsPerLine;
    image.lines = currentPlan().imageLines;
    image.bytesPerLine = currentPlan().bytesPerLine;
    image.bytes.clear();
    image.colourOrder.clear();
    const Outcome started = startScan();
    ASSERT_NE(started.result, 0) << "StartScan failed";
    // The raw line's length (which decides where its last pixel lies) is the scan window's.
    image.pageX.resize(image.pixels);
    image.pageY.resize(image.lines);
    for (int j = 0; j < image.pixels; ++j) image.pageX[j] = sensorPixelOf(j);
    for (int h = 0; h < image.lines; ++h) image.pageY[h] = motorLineOf(h) - vscan::kGlassLine;
    while (image.colourOrder.size() < static_cast<std::size_t>(image.lines)) {
        const int first = static_cast<int>(image.colourOrder.size());
        const bool bgr = bgrFrom >= 0 && first >= bgrFrom;
        int count = std::min(100, image.lines - first);
        if (!bgr && bgrFrom > first) count = std::min(count, bgrFrom - first);
        const std::uint16_t order = bgr ? 1 : 0;
        const Delivery d = readScannedData(static_cast<std::uint16_t>(count), order);
        ASSERT_EQ(d.result, 1);
        ASSERT_EQ(d.status, StatusOk);
        ASSERT_EQ(d.delivered, count);
        image.bytes.insert(image.bytes.end(), d.bytes.begin(),
                           d.bytes.begin() + static_cast<std::ptrdiff_t>(count * image.bytesPerLine));
        image.colourOrder.insert(image.colourOrder.end(), static_cast<std::size_t>(count), order);
    }
    ASSERT_NE(stopScan().result, 0);
}

// A page of horizontal grey bands: page rows [b x rows, (b + 1) x rows) hold levels[b] in
// every colour, over the whole sensor's width.
struct BandPage {
    std::vector<int> levels;
    int rows = 0;

    std::string write(const std::string& name) const {
        return writePage(name, vscan::kSensorPixels, static_cast<int>(levels.size()) * rows,
                         [this](int, int, int y) { return static_cast<std::uint8_t>(levels[y / rows]); });
    }
};

// Where a scan of a band page is furthest from the page, and by how much.
struct BandError {
    double value = 0.0;  // |mean - level|
    double mean = 0.0;
    int level = 0;
    int column = 0;
    int colour = 0;
};

// The error of an 8-bit scan of a band page: for every band, colour and host column the mean
// of the column's samples over the band's lines less the band's level; the largest of these
// in absolute value. Streaks (a column's table wrong), clipping and level errors all show in
// it, while the noise of single samples averages out over the band's lines.
inline BandError bandError(const ScannedImage& image, const BandPage& page) {
    const std::size_t bands = page.levels.size();
    const int colours = image.colours();
    std::vector<double> sums(bands * colours * image.pixels, 0.0);
    std::vector<int> counts(bands, 0);
    for (int h = 0; h < image.lines; ++h) {
        const int y = image.pageY[h];
        if (y < 0 || y >= static_cast<int>(bands) * page.rows) continue;
        const std::size_t b = static_cast<std::size_t>(y / page.rows);
        ++counts[b];
        for (int c = 0; c < colours; ++c)
            for (int j = 0; j < image.pixels; ++j)
                sums[(b * colours + c) * image.pixels + j] += image.sample(c, j, h);
    }
    BandError worst;
    for (std::size_t b = 0; b < bands; ++b) {
        EXPECT_GT(counts[b], 0) << "band " << b << " has no scanned line";
        if (counts[b] == 0) continue;
        for (int c = 0; c < colours; ++c) {
            for (int j = 0; j < image.pixels; ++j) {
                const double mean = sums[(b * colours + c) * image.pixels + j] / counts[b];
                const double error = std::abs(mean - page.levels[b]);
                if (error > worst.value) worst = {error, mean, page.levels[b], j, c};
            }
        }
    }
    return worst;
}

inline std::string describe(const BandError& e) {
    const char* names[3] = {"red", "green", "blue"};
    return std::to_string(e.value) + " (level " + std::to_string(e.level) + " read as " +
           std::to_string(e.mean) + ", " + names[e.colour] + " column " + std::to_string(e.column) +
           ")";
}

// Later captures of a calibration run send these window flags (its very first one sends 1).
inline constexpr std::uint8_t kCalibrationWindowFlags = 7;

// Dark and white levels (red, green, blue) that the front end and exposure the calibration
// left behind give at `yOrigin600`: a white and a dark capture of two lines over 5120
// pixels at 600 dpi, as the calibration takes them, measured as it measures them. Call it
// between scans, when no acquisition runs.
inline std::array<calibration::Levels, 3> measureCalibratedLevels(std::uint16_t yOrigin600) {
    constexpr std::uint16_t kLines = 2;
    constexpr std::size_t kPlane = kLines * std::size_t{calibration::kLevelLinePixels};
    std::array<std::vector<std::uint8_t>, 3> white, dark;
    for (int k = 0; k < 2; ++k) {
        auto& planes = k == 0 ? white : dark;
        for (auto& p : planes) p.assign(kPlane, 0);
        calibration::CaptureRequest request;
        request.yOrigin600 = yOrigin600;
        request.lines600 = kLines;
        request.width600 = calibration::kLevelLinePixels;
        request.frontEnd = session().frontEnd.frontEnd;
        request.exposure = session().captureExposure;
        request.dark = k == 1;
        request.windowFlags = kCalibrationWindowFlags;
        const calibration::CaptureResult result = calibration::CaptureCalibrationLines(
            session().target(), request, {planes[0], planes[1], planes[2]});
        EXPECT_TRUE(result.ok) << "capture failed";
        EXPECT_EQ(result.lines, kLines);
        EXPECT_EQ(result.pixels, calibration::kLevelLinePixels);
    }
    std::array<calibration::Levels, 3> levels;
    for (int c = 0; c < 3; ++c)
        levels[c] = calibration::MeasureLevels(white[c].data(), dark[c].data(), kLines,
                                               calibration::kLevelLinePixels);
    return levels;
}

// A measurement worth reading in the log: recorded as a property of the test and printed.
inline void note(const std::string& key, const std::string& value) {
    ::testing::Test::RecordProperty(key, value);
    std::printf("[   NOTE   ] %s = %s\n", key.c_str(), value.c_str());
}

}  // namespace rmspi::test
