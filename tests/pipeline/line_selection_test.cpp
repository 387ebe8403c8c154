// Tests of the pixel and line selection of a window and the splitting of its table entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "state/scanner_state.h"
#include "protocol/scan_window.h"

namespace rmspi::protocol {
namespace {

// Runs the line selection builder on many windows and checks the pixel counts, line counts and
// table entries it reports, then checks how a single entry is split. The builder tests go through
// one helper that fills the outputs and the table with a marker value before the call. A test can
// therefore tell an entry written as zero from one left alone, and can see where writing stopped.
constexpr std::uint16_t kUntouched = 0xBEEF;

struct Selection {
    std::uint16_t sensorPixels = kUntouched;
    std::uint16_t spannedLines = kUntouched;
    std::uint16_t linePixels = kUntouched;
    std::uint16_t lineCount = kUntouched;
    std::vector<std::uint16_t> table =
        std::vector<std::uint16_t>(kLineSelectionEntries, kUntouched);
    bool accepted = false;
};

// Results are copied out whether or not the window was accepted, so a refused one shows the marker
// in its counts. The base resolution defaults to 600 on both axes, which makes 600 dpi take every
// pixel and line.
Selection build(std::uint16_t colourCode, std::uint16_t xResolution, std::uint16_t yResolution,
                std::uint16_t width, std::uint16_t height, std::uint16_t base = 600) {
    LineSelectionRequest request;
    request.colourOrder = 5;
    request.colourLineDelay = 0;
    request.colourCode = colourCode;
    request.baseX = base;
    request.baseY = base;
    request.xResolution = xResolution;
    request.yResolution = yResolution;
    request.width = width;
    request.height = height;
    LineSelection out{kUntouched, kUntouched, kUntouched, kUntouched};
    Selection s;
    s.accepted = BuildLineSelectionTable(request, out, s.table.data());
    s.sensorPixels = out.sensorPixels;
    s.spannedLines = out.spannedLines;
    s.linePixels = out.linePixels;
    s.lineCount = out.lineCount;
    return s;
}

struct HorizontalCase {
    std::uint16_t resolution;
    std::uint16_t width;
    std::uint16_t linePixels;
    std::uint16_t sensorPixels;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HorizontalCase.
void PrintTo(const HorizontalCase& c, std::ostream* out) {
    *out << c.resolution << " dpi width " << c.width;
}

class HorizontalSelection : public ::testing::TestWithParam<HorizontalCase> {};

TEST_P(HorizontalSelection, GivesLinePixelsAndSensorSpan) {
    const HorizontalCase c = GetParam();
    const Selection s = build(2, c.resolution, 600, c.width, 1);
    ASSERT_TRUE(s.accepted);
    EXPECT_EQ(s.linePixels, c.linePixels);
    EXPECT_EQ(s.sensorPixels, c.sensorPixels);
    // The standalone count must agree with the builder's for the same width and resolution.
    EXPECT_EQ(selectedLinePixels(600, c.resolution, c.width), c.linePixels);
}

// At 100 dpi a width of 1000 takes every 6th pixel: 167, plus the forced last one, 168, raised to
// 192. The span follows the raised count: the 191st pixel lies at offset 190 x 6 = 1140, the
// forced 192nd at 1141, so 1142 base pixels are walked.
INSTANTIATE_TEST_SUITE_P(
    Windows, HorizontalSelection,
    ::testing::Values(
        // Every pixel taken: 5100 made even and raised to 64; the span walks all of them.
        HorizontalCase{600, 5100, 5120, 5120},
        // 50 pixels plus the forced last one, 52, then 64; the span forces its 64th.
        HorizontalCase{300, 100, 64, 126},
        HorizontalCase{300, 5100, 2560, 5118},
        HorizontalCase{100, 1000, 192, 1142},
        // A width of 1 is raised to 4 base pixels.
        HorizontalCase{600, 1, 64, 64},
        // Width 0: nothing selected, no span.
        HorizontalCase{600, 0, 0, 0},
        // Every 12th of 14400 base pixels (1200) plus the forced last one: 1201, 1202, 1216;
        // the span ends on the forced pixel after the 1215th taken at base pixel 14568.
        HorizontalCase{50, 14400, 1216, 14570},
        // The widest window: 14397 is raised to 14400.
        HorizontalCase{600, 14397, 14400, 14400}));

// Unlike pixels, lines get no forced last one and no rounding up. Of ten base lines, 150 dpi takes
// 0, 4 and 8, while the span stays at the full height of 10.
TEST(VerticalSelection, TakesEveryNthBaseLineWithoutForcingOne) {
    struct Case {
        std::uint16_t resolution;
        std::uint16_t lines;
    };
    for (const Case c : {Case{600, 10}, Case{300, 5}, Case{150, 3}, Case{100, 2}, Case{50, 1}}) {
        const Selection s = build(2, 600, c.resolution, 600, 10);
        ASSERT_TRUE(s.accepted) << c.resolution;
        EXPECT_EQ(s.lineCount, c.lines) << c.resolution;
        EXPECT_EQ(s.spannedLines, 10) << c.resolution;
    }
    // At 100 dpi base lines 0 and 6 are selected: six lines hold one, seven hold two.
    EXPECT_EQ(build(2, 600, 100, 600, 6).lineCount, 1);
    EXPECT_EQ(build(2, 600, 100, 600, 7).lineCount, 2);
    EXPECT_EQ(build(2, 600, 600, 600, 0).lineCount, 0);
}

TEST(LineSelectionTable, ThreeColourEntriesComeBlueGreenRedPerLine) {
    const Selection s = build(4, 600, 300, 64, 4);  // base lines 0 and 2 selected
    ASSERT_TRUE(s.accepted);
    ASSERT_EQ(s.lineCount, 2);
    const std::vector<std::uint16_t> expected{0x4000, 0x8000, 0xC000, 0x4001, 0x8001, 0xC001};
    EXPECT_EQ(std::vector<std::uint16_t>(s.table.begin(), s.table.begin() + 6), expected);
    EXPECT_EQ(s.table[6], kUntouched);
}

// Four base lines at 300 dpi select two, so six entries are written: two green, four zero. The
// seventh keeps the marker.
TEST(LineSelectionTable, OneColourEntriesAreGreenThenZerosUpToThreeTimesTheLines) {
    for (std::uint16_t colourCode : {2, 1, 0}) {
        const Selection s = build(colourCode, 600, 300, 64, 4);
        ASSERT_TRUE(s.accepted);
        const std::vector<std::uint16_t> expected{0x8000, 0x8001, 0, 0, 0, 0, kUntouched};
        EXPECT_EQ(std::vector<std::uint16_t>(s.table.begin(), s.table.begin() + 7), expected)
            << colourCode;
    }
}

// The last line number, 14399, still fits in 14 bits, so it cannot spill into the colour.
TEST(LineSelectionTable, TallestWindowFillsExactlyThreeTimesItsLines) {
    const Selection s = build(4, 600, 600, 64, 14400);
    ASSERT_TRUE(s.accepted);
    ASSERT_EQ(s.lineCount, 14400);
    EXPECT_EQ(s.table[3 * 14399], 0x4000 | 14399);
    EXPECT_EQ(s.table[3 * 14399 + 1], 0x8000 | 14399);
    EXPECT_EQ(s.table[3 * 14399 + 2], 0xC000 | 14399);
    EXPECT_EQ(s.table[3 * 14400], kUntouched);
}

// Width 65535 raised to a multiple of 4 is 65536, which is 0 in 16 bits and would pass for an
// empty window.
TEST(LineSelectionTable, RefusedWindowsWriteNothing) {
    struct Case {
        const char* what;
        std::uint16_t xResolution, yResolution, width, height;
    };
    const Case cases[] = {
        {"x resolution 0", 0, 600, 100, 10},
        {"x resolution above the base", 601, 600, 100, 10},
        {"y resolution 0", 600, 0, 100, 10},
        {"y resolution above the base", 600, 601, 100, 10},
        {"width above 14400 once raised to 4", 600, 600, 14401, 10},
        {"width that would wrap when raised to 4", 600, 600, 65535, 10},
        {"height above 14400", 600, 600, 100, 14401},
    };
    for (const Case& c : cases) {
        const Selection s = build(4, c.xResolution, c.yResolution, c.width, c.height);
        EXPECT_FALSE(s.accepted) << c.what;
        EXPECT_EQ(s.sensorPixels, kUntouched) << c.what;
        EXPECT_EQ(s.spannedLines, kUntouched) << c.what;
        EXPECT_EQ(s.linePixels, kUntouched) << c.what;
        EXPECT_EQ(s.lineCount, kUntouched) << c.what;
        EXPECT_EQ(s.table[0], kUntouched) << c.what;
    }
    // Both limits are inclusive.
    EXPECT_TRUE(build(4, 600, 600, 14400, 14400).accepted);
}

TEST(LineSelectionEntry, SplitsLineNumberAndColour) {
    std::vector<std::uint16_t> table(kLineSelectionEntries, 0);
    table[0] = 0xC123;
    table[1] = 0x3FFF;
    table[2] = 0xFFFF;
    table[65535] = 0x8005;
    struct Case {
        std::uint16_t index, line;
        std::uint8_t colour;
    };
    for (const Case c : {Case{0, 0x0123, 3}, Case{1, 16383, 0}, Case{2, 16383, 3},
                         Case{65535, 5, 2}, Case{3, 0, 0}}) {
        // Nonzero starting values make the all-zero entry at index 3 prove that both outputs are
        // written.
        std::uint16_t line = kUntouched;
        std::uint8_t colour = 0xEE;
        EXPECT_TRUE(GetLineSelectionEntry(c.index, table.data(), &line, &colour));
        EXPECT_EQ(line, c.line) << c.index;
        EXPECT_EQ(colour, c.colour) << c.index;
    }
}

}  // namespace
}  // namespace rmspi::protocol
