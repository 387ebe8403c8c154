// Tests that a scan reads its page right whatever the session did before it: switches between the flatbed and the transparency adapter (one of whose calibrations failed), between 8-bit and 48-bit colour, service requests, closing and reopening; every image judged against the page as a fresh session's is.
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

// Bands from near black to light grey, on the glass and as the transparency alike; 200 shows
// a wrong front end most (a flatbed scan on the adapter's settings read 254.6 in red), 16 and
// 64 a missing dark level.
const BandPage kBands{{16, 64, 128, 200}, 96};
constexpr int kResolution = 150;
// Host lines near a band's edges are left out, so that where a source's rows begin does not
// count.
constexpr int kEdgeLines = 3;
// As a fresh session delivers: each band's mean within a level of the page, every column's
// mean within 3 levels (8-bit) or 1.5 % of full scale (48-bit colour).
constexpr double kMeanTolerance = 1.0;
constexpr double kColumnTolerance8 = 3.0;
constexpr double kColumnTolerance48 = 0.015 * 255.0;

enum class Step { Flatbed, Adapter, FlatbedDeep, AdapterDeep, FailedAdapter, Service, Reopen };

const char* nameOf(Step s) {
    switch (s) {
        case Step::Flatbed: return "flatbed";
        case Step::Adapter: return "adapter";
        case Step::FlatbedDeep: return "flatbed 48-bit";
        case Step::AdapterDeep: return "adapter 48-bit";
        case Step::FailedAdapter: return "adapter, calibration failed";
        case Step::Service: return "TestEntry";
        case Step::Reopen: return "_Close, _Open";
    }
    return "?";
}

struct History {
    const char* name;
    std::vector<Step> steps;
};

const History kHistories[] = {
    {"FlatbedAdapterFlatbed", {Step::Flatbed, Step::Adapter, Step::Flatbed}},
    {"FailedAdapterThenFlatbed", {Step::FailedAdapter, Step::Flatbed, Step::Adapter, Step::Flatbed}},
    {"DeepBetweenGreyOnTheFlatbed", {Step::Flatbed, Step::FlatbedDeep, Step::Flatbed}},
    {"DeepBetweenGreyOnTheAdapter", {Step::Adapter, Step::AdapterDeep, Step::Adapter}},
    {"DeepAcrossSources", {Step::AdapterDeep, Step::FlatbedDeep, Step::AdapterDeep, Step::FlatbedDeep}},
    {"ServiceRequestsBetween", {Step::Adapter, Step::Service, Step::Flatbed, Step::Service, Step::Adapter}},
    {"ReopenBetween", {Step::Adapter, Step::Reopen, Step::Flatbed, Step::Reopen, Step::FlatbedDeep}},
};

// Judges a scan of kBands against the page: per band and colour, the mean over the band's
// middle lines and the worst column's mean, in 8-bit levels.
void expectReadsThePage(const ScannedImage& image, bool deep) {
    const double scale = deep ? 255.0 / 65535.0 : 1.0;
    const double columnTolerance = deep ? kColumnTolerance48 : kColumnTolerance8;
    for (std::size_t b = 0; b < kBands.levels.size(); ++b) {
        const int level = kBands.levels[b];
        const int firstRow = static_cast<int>(b) * kBands.rows;
        const int edge = kEdgeLines * 600 / kResolution;
        for (int c = 0; c < image.colours(); ++c) {
            std::vector<double> columns(image.pixels, 0.0);
            int lines = 0;
            for (int h = 0; h < image.lines; ++h) {
                const int y = image.pageY[h];
                if (y < firstRow + edge || y >= firstRow + kBands.rows - edge) continue;
                ++lines;
                for (int j = 0; j < image.pixels; ++j) columns[j] += image.sample(c, j, h) * scale;
            }
            ASSERT_GT(lines, 0) << "band " << level;
            double sum = 0.0, worst = 0.0;
            int worstColumn = 0;
            for (int j = 0; j < image.pixels; ++j) {
                const double error = columns[j] / lines - level;
                sum += error;
                if (std::abs(error) > std::abs(worst)) {
                    worst = error;
                    worstColumn = j;
                }
            }
            const double mean = sum / image.pixels;
            note("level_" + std::to_string(level) + "_colour_" + std::to_string(c),
                 "mean " + std::to_string(level + mean) + ", worst column " + std::to_string(level + worst));
            EXPECT_LE(std::abs(mean), kMeanTolerance) << "level " << level << ", colour " << c;
            EXPECT_LE(std::abs(worst), columnTolerance)
                << "level " << level << ", colour " << c << ", column " << worstColumn;
        }
    }
}

void scanAndJudge(bool adapter, bool deep) {
    ScanRequest request;
    request.mode = deep ? RmspiModeColour48 : RmspiModeColour24;
    request.resolution = kResolution;
    request.source = adapter ? 1 : 0;
    const int rows = static_cast<int>(kBands.levels.size()) * kBands.rows;
    request.window = {0, 0, 450, static_cast<std::uint16_t>(rows / 2)};
    ScannedImage image;
    ASSERT_NO_FATAL_FAILURE(scanThroughExports(request, image));
    expectReadsThePage(image, deep);
}

class SessionHistory : public ::testing::TestWithParam<History> {};

TEST_P(SessionHistory, EveryScanReadsItsPage) {
    const std::string page = kBands.write("bands.pnm");
    openPhysicalScanner("seed=1;page=" + page + ";ta_page=" + page);
    for (const Step step : GetParam().steps) {
        SCOPED_TRACE(nameOf(step));
        switch (step) {
            case Step::Flatbed:
            case Step::Adapter:
            case Step::FlatbedDeep:
            case Step::AdapterDeep: {
                const bool adapter = step == Step::Adapter || step == Step::AdapterDeep;
                const bool deep = step == Step::FlatbedDeep || step == Step::AdapterDeep;
                ASSERT_NO_FATAL_FAILURE(scanAndJudge(adapter, deep));
                break;
            }
            case Step::FailedAdapter: {
                // The adapter's calibration position past the bed: its captures get no data.
                writeSettings("TAKSTARTY=7199\n");
                ScanRequest request;
                request.source = 1;
                request.resolution = kResolution;
                request.window = {0, 0, 450, 100};
                ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
                EXPECT_EQ(startScan().result, 0);
                EXPECT_EQ(stopScan().result, 1);
                writeSettings("");
                break;
            }
            case Step::Service: {
                RmspiStatusRecord home{0xFFFF};
                // Keep the scanner open between exports; the default miscellaneous setting.
                EXPECT_EQ(TestEntry(1, nullptr), 1);
                EXPECT_EQ(TestEntry(5, nullptr), 1);
                EXPECT_EQ(CarriageHome(&home), 1);
                break;
            }
            case Step::Reopen:
                EXPECT_EQ(_Close(), 1);
                EXPECT_EQ(_Open(), 1);
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, SessionHistory, ::testing::ValuesIn(kHistories),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
