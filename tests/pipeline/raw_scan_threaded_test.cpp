// Raw scans end to end on the ideal virtual scanner: every colour mode at every resolution against the page.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline/raw_scan_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

class RawScanImage : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(RawScanImage, DeliversThePageAtTheSelectedPixelsAndLines) {
    const auto mode = static_cast<std::uint16_t>(std::get<0>(GetParam()));
    const auto resolution = static_cast<std::uint16_t>(std::get<1>(GetParam()));
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(mode, resolution));
    ASSERT_EQ(currentPlan().resolutionX, resolution);
    const int imageLines = currentPlan().imageLines;
    ASSERT_GT(imageLines, 0);

    ASSERT_TRUE(startRawScan());
    const std::weak_ptr<ScanRun> run = currentRun();
    ASSERT_FALSE(run.expired());
    // Several calls of uneven length; the colour order alternates between them.
    const int chunk = imageLines / 3 + 1;
    int line = 0;
    for (int call = 0; line < imageLines; ++call) {
        const auto want = static_cast<std::uint16_t>(std::min(chunk, imageLines - line));
        const std::uint16_t order = call % 2;
        const Delivery d = readLines(want, order);
        ASSERT_EQ(d.result, 1);
        ASSERT_EQ(d.status, StatusOk);
        ASSERT_EQ(d.delivered, want);
        ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, line, want, order));
        EXPECT_EQ(d.bytes.back(), 0xA5) << "written past the requested lines";
        line += want;
    }
    EXPECT_TRUE(stopRawScan());
    // The stop lets the run go, and with it the ring: nothing else holds it.
    EXPECT_EQ(currentRun(), nullptr);
    EXPECT_TRUE(run.expired()) << "the stopped run was kept";
}

INSTANTIATE_TEST_SUITE_P(ModesAndResolutions, RawScanImage,
                         ::testing::Combine(::testing::Values(0, 1, 2, 10),
                                            ::testing::Values(50, 75, 150, 300, 600)),
                         [](const auto& info) {
                             return "mode" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "dpi";
                         });

// Positions worked out by hand for the default window (left 30, top 20 in 1/300 inch:
// x 60, y 40 at 600 dpi), checked against the page's own values rather than the model.
TEST(RawScanPositions, HandComputedSamples) {
    struct Sample {
        std::uint16_t resolution;
        int hostPixel, hostLine;
        int pageX, pageY;  // 60 + ceil(600 j / r), 40 + ceil(600 h / r)
    };
    const Sample samples[] = {
        {600, 0, 0, 60, 40},   {600, 7, 3, 67, 43},  {300, 5, 9, 70, 58},
        {150, 3, 2, 72, 48},   {75, 5, 7, 100, 96},  {50, 1, 1, 72, 52},
        {50, 4, 10, 108, 160},
    };
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    for (const Sample& s : samples) {
        SCOPED_TRACE(std::to_string(s.resolution) + " dpi");
        ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeColour24, s.resolution));
        ASSERT_TRUE(startRawScan());
        const Delivery d = readLines(static_cast<std::uint16_t>(s.hostLine + 1));
        ASSERT_EQ(d.status, StatusOk);
        const std::uint8_t* pixel =
            d.bytes.data() + static_cast<std::size_t>(s.hostLine) * currentPlan().bytesPerLine +
            3 * s.hostPixel;
        EXPECT_EQ(pixel[0], pageByte(0, s.pageX, s.pageY));
        EXPECT_EQ(pixel[1], pageByte(1, s.pageX, s.pageY));
        EXPECT_EQ(pixel[2], pageByte(2, s.pageX, s.pageY));
        EXPECT_TRUE(stopRawScan());
    }
}

// A host gamma table with a different mapping in each colour's section shows that each
// colour is looked up in its own section.
TEST(RawScanGamma, EachColourUsesItsOwnSectionOfTheHostTable) {
    std::array<std::uint16_t, 768> gamma{};
    for (int v = 0; v < 256; ++v) {
        gamma[v] = static_cast<std::uint16_t>(255 - v);
        gamma[256 + v] = static_cast<std::uint16_t>(v / 2);
        gamma[512 + v] = static_cast<std::uint16_t>(v ^ 0x55);
    }
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    for (std::uint16_t mode : {RmspiModeGrey8, RmspiModeColour24}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_NO_FATAL_FAILURE(setParameters(mode, 150, {}, 128, gamma.data()));
        ASSERT_TRUE(startRawScan());
        const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
        const Delivery d = readLines(lines, 1);
        ASSERT_EQ(d.status, StatusOk);
        ASSERT_EQ(d.delivered, lines);
        ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, 0, lines, 1, gamma.data()));
        EXPECT_TRUE(stopRawScan());
    }
}

// A lineart host line is rounded up to 8 pixels and can then reach the raw line's last
// pixel, which the device takes one base pixel after the one before it: 342/300 inch at
// 50 dpi is 57 pixels, 64 for lineart, and the raw line has 64 pixels too.
TEST(RawScanGeometry, LineartLineReachingTheRawLinesLastPixel) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeLineart, 50, {30, 20, 372, 170}));
    ASSERT_TRUE(startRawScan());
    ASSERT_EQ(currentPlan().pixelsPerLine, 64);
    ASSERT_EQ(currentRun()->rawLinePixels, 64);
    EXPECT_EQ(sensorPixelOf(63), 60 + 745) << "one after pixel 62's 744, not 756";
    const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
    const Delivery d = readLines(lines);
    ASSERT_EQ(d.status, StatusOk);
    ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, 0, lines));
    EXPECT_TRUE(stopRawScan());
}

}  // namespace
