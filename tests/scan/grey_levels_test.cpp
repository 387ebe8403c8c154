// Tests that a correctly calibrated scan reads a uniform grey page as its value in every column, dark to near-white, in grey, colour and 48-bit colour at low and high resolution, and that the lineart threshold decides every pixel of a grey page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/physical_scan_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// How far a column's mean (over 64 lines) may lie from what the page reads, in 8-bit levels.
// The noise of such a mean stays below 0.2 levels. The tables rest on each pixel's dark and
// white level as truncated integers: each up to one raw level low, which reads up to
// 255 / (white - dark) levels high, about 1.1 levels on a pixel of full response and 2 on
// the dimmest (55 %); their trimmed means carry noise of their own, up to a few tenths of a
// level from as few as four samples at 75 dpi, more on the dim pixels.
constexpr double kColumnTolerance = 3.5;
// The truncations add half a level on average; over all columns the mean lies within this.
constexpr double kMeanTolerance = 1.0;
// 48-bit samples are judged in the same levels, scaled by 65535 / 255 (1 % of full scale is
// 2.55 levels).
constexpr double kLevelsPer48BitStep = 255.0 / 65535.0;

// A host window (1/300 inch) from the left edge: as wide as one raw line allows at the
// resolution (the whole sensor but its last 64 pixels at 600 dpi, the whole sensor below),
// 64 lines high.
HostWindow fullWidth(int resolution) {
    HostWindow w;
    w.left = 0;
    w.top = 40;
    w.right = resolution == 600 ? calibration::kLevelLinePixels / 2 : vscan::kSensorPixels / 2;
    w.bottom = static_cast<std::uint16_t>(w.top + 64 * 300 / resolution);
    return w;
}

// Per colour and host column, the mean of the column over all lines, in 8-bit levels.
std::vector<std::vector<double>> columnMeans(const ScannedImage& image) {
    const double scale = image.mode == RmspiModeColour48 ? kLevelsPer48BitStep : 1.0;
    std::vector<std::vector<double>> means(image.colours(), std::vector<double>(image.pixels, 0.0));
    for (int c = 0; c < image.colours(); ++c)
        for (int h = 0; h < image.lines; ++h)
            for (int j = 0; j < image.pixels; ++j) means[c][j] += image.sample(c, j, h);
    for (auto& colour : means)
        for (double& m : colour) m *= scale / image.lines;
    return means;
}

struct Case {
    std::uint16_t mode;
    int resolution;
};

class GreyPage : public ::testing::TestWithParam<int> {};

TEST_P(GreyPage, ReadsItsValueInEveryColumn) {
    const int level = GetParam();
    openPhysicalScanner("page=grey:" + std::to_string(level));
    for (const Case& c : {Case{RmspiModeGrey8, 600}, Case{RmspiModeColour24, 600}, Case{RmspiModeColour48, 600},
                          Case{RmspiModeGrey8, 75}, Case{RmspiModeColour24, 75}, Case{RmspiModeColour48, 75}}) {
        const std::string name = "mode" + std::to_string(c.mode) + "_" + std::to_string(c.resolution) + "dpi";
        SCOPED_TRACE(name);
        ScanRequest request;
        request.mode = c.mode;
        request.resolution = static_cast<std::uint16_t>(c.resolution);
        request.window = fullWidth(c.resolution);
        ScannedImage image;
        ASSERT_NO_FATAL_FAILURE(scanThroughExports(request, image));
        const double expected = level;
        const auto means = columnMeans(image);
        double worst = 0.0, sum = 0.0;
        int worstColour = 0, worstColumn = 0, counted = 0;
        for (int colour = 0; colour < image.colours(); ++colour) {
            for (int j = 0; j < image.pixels; ++j) {
                const double d = means[colour][j] - expected;
                sum += d;
                ++counted;
                if (std::abs(d) > std::abs(worst)) {
                    worst = d;
                    worstColour = colour;
                    worstColumn = j;
                }
            }
        }
        const double meanDeviation = sum / counted;
        note(name + "_worst_column", std::to_string(worst));
        note(name + "_mean", std::to_string(meanDeviation));
        EXPECT_LE(std::abs(worst), kColumnTolerance)
            << "colour " << worstColour << ", column " << worstColumn << " against " << expected;
        EXPECT_LE(std::abs(meanDeviation), kMeanTolerance) << "against " << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(DarkToNearWhite, GreyPage, ::testing::Values(16, 64, 128, 200, 240),
                         [](const auto& info) { return "grey" + std::to_string(info.param); });

// A page of 100 reads about 100.5 through its corrected tables, a few levels either way at
// most: a threshold ten below turns every pixel on, one ten above turns every pixel off.
TEST(LineartThreshold, DecidesEveryPixelOfAGreyPage) {
    openPhysicalScanner("page=grey:100");
    for (const std::uint16_t threshold : {90, 110}) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        ScanRequest request;
        request.mode = RmspiModeLineart;
        request.resolution = 600;
        request.window = fullWidth(600);
        request.threshold = threshold;
        ScannedImage image;
        ASSERT_NO_FATAL_FAILURE(scanThroughExports(request, image));
        const int want = threshold < 100 ? 1 : 0;
        int wrong = 0;
        for (int h = 0; h < image.lines; ++h)
            for (int j = 0; j < image.pixels; ++j) wrong += image.sample(0, j, h) != want ? 1 : 0;
        EXPECT_EQ(wrong, 0) << "of " << image.pixels * image.lines << " pixels";
    }
}

}  // namespace
