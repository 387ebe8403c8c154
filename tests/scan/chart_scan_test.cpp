// Tests that correctly calibrated scans of the built-in chart match the chart in every colour mode at every resolution, through the page's bands, in either colour order, with the whole flatbed's width accepted at 50 dpi.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/physical_scan_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// The chart's bands by page row (its layout: a frame and margin, a fine coordinate field, a
// grey ramp, colour patches, vertical and horizontal 1-pixel lines, a checkerboard with
// diagonals, a coarse coordinate field, the bottom margin and frame). Every band carries
// detail of its own, so each is judged on its own.
struct Band {
    const char* name;
    int firstRow;
};
const std::vector<Band> kBands{{"top margin", 0},         {"coordinate field", 64},
                               {"grey ramp", 664},        {"colour patches", 1104},
                               {"vertical lines", 2344},  {"horizontal lines", 2984},
                               {"checkerboard", 3624},    {"coarse field", 4864},
                               {"bottom margin", 6904}};

int bandOf(int pageRow) {
    int b = 0;
    while (b + 1 < static_cast<int>(kBands.size()) && pageRow >= kBands[b + 1].firstRow) ++b;
    return b;
}

// A sample's error is what it reads less the page value, in 8-bit levels (48-bit samples
// scaled by 255 / 65535). Single samples carry the sensor's noise, about 0.6 levels, up to
// about 1.5 on the markedly dim pixels, whose tables stretch their coarser steps, so a
// single sample may lie a few levels off; the tables' rounding of each pixel's levels adds
// up to about a level. Over a band, the mean of the errors' absolute values stays small.
constexpr double kBandMeanAbsError = 1.5;
// Samples further off than this are no longer noise; a band may hold a few (0.1 %).
constexpr double kOutlierError = 8.0;
constexpr double kOutlierShare = 0.001;
// Lineart: the threshold decides every sample whose page value lies this far from it.
constexpr int kLineartMargin = 8;
constexpr std::uint16_t kThreshold = 128;

// The window at each resolution: the chart's whole height, across its sections of
// line pitches; from 75 dpi down the whole page, and at 50 dpi the whole flatbed's width.
HostWindow chartWindow(int resolution) {
    HostWindow w;
    w.top = 0;
    w.bottom = 3510;
    switch (resolution) {
    case 600: w.left = 600, w.right = 900; break;
    case 300: w.left = 300, w.right = 900; break;
    case 150: w.left = 0, w.right = 1200; break;
    case 75: w.left = 0, w.right = 2550; break;
    default: w.left = 0, w.right = vscan::kSensorPixels / 2; break;
    }
    return w;
}

struct BandStats {
    double absSum = 0.0;
    std::size_t samples = 0;
    std::size_t outliers = 0;
};

// Compares a scan of the chart with the chart, band by band.
void expectMatchesChart(const ScannedImage& image) {
    std::vector<BandStats> stats(kBands.size());
    std::size_t lineartWrong = 0, lineartJudged = 0;
    for (int h = 0; h < image.lines; ++h) {
        const int y = image.pageY[h];
        BandStats& band = stats[bandOf(y)];
        for (int c = 0; c < image.colours(); ++c) {
            for (int j = 0; j < image.pixels; ++j) {
                const int page = vscan::pageValue(image.pageColour(c), image.pageX[j], y);
                const int got = image.sample(c, j, h);
                if (image.mode == RmspiModeLineart) {
                    if (std::abs(page - kThreshold) < kLineartMargin) continue;
                    ++lineartJudged;
                    if (got != (page > kThreshold ? 1 : 0)) ++lineartWrong;
                    continue;
                }
                const double value = image.mode == RmspiModeColour48 ? got * 255.0 / 65535.0 : got;
                const double error = std::abs(value - page);
                band.absSum += error;
                ++band.samples;
                if (error > kOutlierError) ++band.outliers;
            }
        }
    }
    if (image.mode == RmspiModeLineart) {
        note("lineart_wrong", std::to_string(lineartWrong) + " of " + std::to_string(lineartJudged));
        EXPECT_GT(lineartJudged, 0u);
        EXPECT_EQ(lineartWrong, 0u) << "of " << lineartJudged << " samples clear of the threshold";
        return;
    }
    double worstMean = 0.0, worstShare = 0.0;
    for (std::size_t b = 0; b < kBands.size(); ++b) {
        if (stats[b].samples == 0) continue;
        const double mean = stats[b].absSum / static_cast<double>(stats[b].samples);
        const double share = static_cast<double>(stats[b].outliers) / static_cast<double>(stats[b].samples);
        worstMean = std::max(worstMean, mean);
        worstShare = std::max(worstShare, share);
        EXPECT_LE(mean, kBandMeanAbsError) << kBands[b].name;
        EXPECT_LE(share, kOutlierShare) << kBands[b].name << ": " << stats[b].outliers << " samples off by more than "
                                        << kOutlierError;
    }
    note("mode" + std::to_string(image.mode) + "_worst_band_mean_abs_error", std::to_string(worstMean));
    note("mode" + std::to_string(image.mode) + "_worst_band_outlier_share", std::to_string(worstShare));
}

class ChartScan : public ::testing::TestWithParam<int> {};

TEST_P(ChartScan, MatchesTheChartInEveryMode) {
    const int resolution = GetParam();
    openPhysicalScanner("page=chart");
    for (const std::uint16_t mode :
         {RmspiModeLineart, RmspiModeGrey8, RmspiModeColour24, RmspiModeColour48}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ScanRequest request;
        request.mode = mode;
        request.resolution = static_cast<std::uint16_t>(resolution);
        request.window = chartWindow(resolution);
        request.threshold = kThreshold;
        ScannedImage image;
        // The colour modes' second half is asked for in blue-green-red order.
        const bool colour = mode == RmspiModeColour24 || mode == RmspiModeColour48;
        ASSERT_NO_FATAL_FAILURE(scanThroughExports(request, image, colour ? 3510 * resolution / 600 : -1));
        ASSERT_EQ(image.lines, 3510 * resolution / 300);
        expectMatchesChart(image);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryResolution, ChartScan, ::testing::Values(50, 75, 150, 300, 600),
                         [](const auto& info) { return std::to_string(info.param) + "dpi"; });

}  // namespace
