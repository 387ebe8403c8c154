// Measures and judges the image quality of scans through the exports on the physical model: a page of grey bands from black to white, from the flatbed and through the transparency adapter, in 8-bit grey, 24-bit and 48-bit colour, at every resolution and on several devices; per band the mean error, the worst column and the 99th percentile of the samples' errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan/physical_scan_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// Black to white: the clipping at either end, the dark level, a mid grey, a light grey.
constexpr std::array<int, 5> kLevels{0, 16, 128, 230, 255};
constexpr std::array<int, 5> kResolutions{50, 75, 150, 300, 600};
constexpr std::array<int, 3> kSeeds{1, 2, 3};
// Host lines per band at every resolution: a column's mean over them carries a few tenths
// of a level of noise at most, on the dimmest pixels.
constexpr int kLinesPerBand = 24;

// What a sound calibration delivers: the samples of a band average within a level of the
// page, and no column's mean strays further than this from it (8-bit modes, in levels;
// 48-bit colour, as a share of full scale).
constexpr double kMeanTolerance = 1.0;
constexpr double kColumnTolerance8 = 3.0;
constexpr double kColumnTolerance48 = 0.015;

// RMSPI_QUALITY_GRID=1 selects the full grid (every case on every seed; tools/run_quality_grid.sh);
// without it each (source, mode, resolution) runs on one seed, the seeds taking turns, so that
// the ordinary test run stays short and still sees every seed. Like every test here, each case
// runs in a process of its own: the model takes its configuration (seed, page) from the
// environment once per process, and the library its state record once per load.
constexpr const char* kGridVariable = "RMSPI_QUALITY_GRID";

struct GridCase {
    bool adapter;
    std::uint16_t mode;
    int resolution;
    int seed;
};

const char* sourceName(bool adapter) { return adapter ? "adapter" : "flatbed"; }

const char* modeName(std::uint16_t mode) {
    switch (mode) {
    case RmspiModeGrey8: return "grey8";
    case RmspiModeColour24: return "colour24";
    default: return "colour48";
    }
}

std::string caseName(const GridCase& c) {
    std::string source = sourceName(c.adapter);
    source[0] = static_cast<char>(source[0] - 'a' + 'A');
    std::string mode = modeName(c.mode);
    mode[0] = static_cast<char>(mode[0] - 'a' + 'A');
    return source + "_" + mode + "_" + std::to_string(c.resolution) + "dpi_seed" + std::to_string(c.seed);
}

void PrintTo(const GridCase& c, std::ostream* os) { *os << caseName(c); }

bool fullGrid() {
    const char* value = std::getenv(kGridVariable);
    return value != nullptr && std::string(value) == "1";
}

std::vector<GridCase> gridCases() {
    std::vector<GridCase> cases;
    std::size_t turn = 0;
    for (const bool adapter : {false, true}) {
        for (const std::uint16_t mode : {RmspiModeGrey8, RmspiModeColour24, RmspiModeColour48}) {
            for (const int resolution : kResolutions) {
                if (fullGrid()) {
                    for (const int seed : kSeeds) cases.push_back({adapter, mode, resolution, seed});
                } else {
                    cases.push_back({adapter, mode, resolution, kSeeds[turn % kSeeds.size()]});
                }
                ++turn;
            }
        }
    }
    return cases;
}

// Page rows per band: kLinesPerBand host lines at the resolution.
int rowsPerBand(int resolution) { return kLinesPerBand * 600 / resolution; }

// The band page, written row by row (each row is one level throughout): `width` pixels wide.
std::string writeBandPage(int rows, int width) {
    const std::string header = "P6\n" + std::to_string(width) + " " +
                               std::to_string(rows * static_cast<int>(kLevels.size())) + "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    const std::size_t bandBytes = 3u * static_cast<std::size_t>(width) * rows;
    bytes.reserve(bytes.size() + kLevels.size() * bandBytes);
    for (const int level : kLevels) bytes.insert(bytes.end(), bandBytes, static_cast<std::uint8_t>(level));
    return writeScratchFile("bands.pnm", bytes);
}

// The widest window a scan carries, all bands high: on the flatbed as wide as one raw line
// allows at the resolution (the whole sensor but its last 64 pixels at 600 dpi, the whole
// sensor below), through the adapter the transparency from its left edge to the sensor's
// end. Every sensor column the source shows is judged.
ScanRequest gridScan(const GridCase& c) {
    ScanRequest request;
    request.mode = c.mode;
    request.resolution = static_cast<std::uint16_t>(c.resolution);
    request.source = c.adapter ? 1 : 0;
    request.window.left = 0;
    request.window.top = 0;
    if (c.adapter)
        request.window.right = (vscan::kSensorPixels - vscan::kAdapterLeft) / 2;
    else
        request.window.right = c.resolution == 600 ? calibration::kLevelLinePixels / 2 : vscan::kSensorPixels / 2;
    request.window.bottom = static_cast<std::uint16_t>(rowsPerBand(c.resolution) * kLevels.size() / 2);
    return request;
}

// One band's figures, in 8-bit levels (48-bit samples scaled by 255 / 65535).
struct BandFigures {
    int level = 0;
    std::size_t lines = 0;    // host lines wholly inside the band
    std::size_t samples = 0;
    double meanError = 0.0;   // mean of sample - level
    double worstColumn = 0.0; // column mean - level, largest in absolute value
    int worstColour = 0;
    int worstPixel = 0;       // sensor pixel of the worst column
    double p99 = 0.0;         // 99th percentile of |sample - level|
};

// The figures of every band. A host line stands for the page rows from its own to the next
// line's, a host pixel for the page pixels up to the next one's: only those whose whole
// stretch lies inside one band, and on the page, are judged, so that nothing is read across a
// band's edge or off the page's side.
std::vector<BandFigures> measureBands(const ScannedImage& image, int resolution, int rows, int pageWidth,
                                      int sensorOfPageX) {
    const int pitch = 600 / resolution;
    const int bands = static_cast<int>(kLevels.size());
    const int colours = image.colours();
    const double scale = image.mode == RmspiModeColour48 ? 255.0 / 65535.0 : 1.0;
    std::vector<bool> onPage(image.pixels);
    for (int j = 0; j < image.pixels; ++j) onPage[j] = image.pageX[j] >= 0 && image.pageX[j] + pitch <= pageWidth;

    std::vector<BandFigures> figures(bands);
    for (int b = 0; b < bands; ++b) {
        BandFigures& f = figures[b];
        f.level = kLevels[b];
        std::vector<double> columnSums(static_cast<std::size_t>(colours) * image.pixels, 0.0);
        std::vector<float> errors;
        double errorSum = 0.0;
        for (int h = 0; h < image.lines; ++h) {
            const int y = image.pageY[h];
            if (y < b * rows || y + pitch > (b + 1) * rows) continue;
            ++f.lines;
            for (int c = 0; c < colours; ++c) {
                for (int j = 0; j < image.pixels; ++j) {
                    if (!onPage[j]) continue;
                    const double value = image.sample(c, j, h) * scale;
                    columnSums[static_cast<std::size_t>(c) * image.pixels + j] += value;
                    const double error = value - f.level;
                    errorSum += error;
                    errors.push_back(static_cast<float>(std::abs(error)));
                }
            }
        }
        f.samples = errors.size();
        if (f.lines == 0 || errors.empty()) continue;
        f.meanError = errorSum / static_cast<double>(errors.size());
        for (int c = 0; c < colours; ++c) {
            for (int j = 0; j < image.pixels; ++j) {
                if (!onPage[j]) continue;
                const double d = columnSums[static_cast<std::size_t>(c) * image.pixels + j] / f.lines - f.level;
                if (std::abs(d) > std::abs(f.worstColumn)) {
                    f.worstColumn = d;
                    f.worstColour = image.colours() == 3 ? c : 1;
                    f.worstPixel = sensorOfPageX + image.pageX[j];
                }
            }
        }
        const auto at = errors.begin() + static_cast<std::ptrdiff_t>((errors.size() - 1) * 99 / 100);
        std::nth_element(errors.begin(), at, errors.end());
        f.p99 = *at;
    }
    return figures;
}

// A figure in levels, and for 48-bit colour first as a share of full scale.
std::string figure(double levels, bool colour48, bool sign) {
    char text[64];
    if (colour48)
        std::snprintf(text, sizeof text, sign ? "%+7.3f %% (%+7.2f)" : "%7.3f %% (%7.2f)", 100.0 * levels / 255.0,
                      levels);
    else
        std::snprintf(text, sizeof text, sign ? "%+7.2f" : "%7.2f", levels);
    return text;
}

class QualityGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(QualityGrid, BandsReadTheirLevels) {
    const GridCase& c = GetParam();
    const int rows = rowsPerBand(c.resolution);
    const int pageWidth = c.adapter ? vscan::kSensorPixels - vscan::kAdapterLeft : vscan::kSensorPixels;
    const std::string page = writeBandPage(rows, pageWidth);
    openPhysicalScanner("seed=" + std::to_string(c.seed) + (c.adapter ? ";ta_page=" : ";page=") + page);

    ScannedImage image;
    ASSERT_NO_FATAL_FAILURE(scanThroughExports(gridScan(c), image));
    const bool colour48 = c.mode == RmspiModeColour48;
    const auto figures =
        measureBands(image, c.resolution, rows, pageWidth, c.adapter ? vscan::kAdapterLeft : 0);

    const char* colourNames[3] = {"red", "green", "blue"};
    for (const BandFigures& f : figures) {
        SCOPED_TRACE("level " + std::to_string(f.level));
        ASSERT_GT(f.lines, 0u) << "no host line lies wholly inside the band";
        const bool meanOk = std::abs(f.meanError) <= kMeanTolerance;
        const bool columnOk = colour48 ? std::abs(f.worstColumn) / 255.0 <= kColumnTolerance48
                                       : std::abs(f.worstColumn) <= kColumnTolerance8;
        char row[320];
        std::snprintf(row, sizeof row,
                      "[  GRID  ] %-7s %-8s %3d dpi seed %d level %3d | mean %s | worst column %s %-5s px %4d "
                      "| p99 %s | %s",
                      sourceName(c.adapter), modeName(c.mode), c.resolution, c.seed, f.level,
                      figure(f.meanError, colour48, true).c_str(), figure(f.worstColumn, colour48, true).c_str(),
                      colourNames[f.worstColour], f.worstPixel, figure(f.p99, colour48, false).c_str(),
                      meanOk && columnOk ? "ok" : (meanOk ? "FAIL column" : (columnOk ? "FAIL mean" : "FAIL mean, column")));
        std::printf("%s\n", row);
        ::testing::Test::RecordProperty("level" + std::to_string(f.level), row);

        EXPECT_LE(std::abs(f.meanError), kMeanTolerance) << "mean error " << f.meanError << " levels over "
                                                         << f.samples << " samples";
        if (colour48)
            EXPECT_LE(std::abs(f.worstColumn) / 255.0, kColumnTolerance48)
                << colourNames[f.worstColour] << " column at sensor pixel " << f.worstPixel << " reads "
                << f.level + f.worstColumn << " levels";
        else
            EXPECT_LE(std::abs(f.worstColumn), kColumnTolerance8)
                << colourNames[f.worstColour] << " column at sensor pixel " << f.worstPixel << " reads "
                << f.level + f.worstColumn;
    }
}

INSTANTIATE_TEST_SUITE_P(SourcesModesResolutions, QualityGrid, ::testing::ValuesIn(gridCases()),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
