// Tests of the scan window checks of the virtual scanner (command 32) and of start (67).
#include <gtest/gtest.h>

#include <functional>

#include "vscan_test_support.h"

namespace vscan::test {
namespace {

// One edit to a window that is valid beforehand, and whether the scanner should still take the
// result. The name becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct WindowCase {
    const char* name;
    std::function<void(ScanWindow&)> change;
    bool accepted;
};

class VscanWindowCheck : public ::testing::TestWithParam<WindowCase> {};

// Programs a good window first and the changed one second. A refusal must therefore also drop the
// earlier window: the status shows none, and start answers 2 instead of running the old one.
TEST_P(VscanWindowCheck, AcceptsOnlyConsistentWindows) {
    ASSERT_TRUE(vscan::configure("firmware=running;ideal=1"));
    const auto h = openPipe();
    // At 300 dpi every second sensor pixel is selected, so 5100 give 2550, rounded up to 2560, a
    // multiple of 64. The first 2559 sit at offsets 0, 2, ... 5116, and the last is taken at once
    // at 5117, hence 5118 spanned rather than 5119.
    ScanWindow w = makeWindow(0, 0, 5100, 40, 300, 300, 4, 20);  // 2560 pixels, 5118 spanned
    ASSERT_EQ(w.lineBytes, 2560);
    ASSERT_EQ(w.sensorPixels, 5118);
    // Proves the unchanged window is accepted, so a later refusal can only come from the case's
    // edit.
    ASSERT_EQ(command(h, windowBlock(w)), 0);
    GetParam().change(w);
    EXPECT_EQ(command(h, windowBlock(w)), GetParam().accepted ? 0 : 2);
    EXPECT_EQ(vscan::status().window.has_value(), GetParam().accepted);
    // A refused window leaves nothing to start.
    EXPECT_EQ(command(h, request(67)), GetParam().accepted ? 0 : 2);
}

// The base window has three colours, so 2560 * 3 / 64 = 120 packets and 20 * 3 = 60 raw lines.
// Colour code 2 means one colour: 40 packets, and a raw line count that need not divide by 3. Each
// refused case breaks one relation. 40 packets contradict code 4, 61 raw lines are not whole
// triples, and 2624 line bytes would need 123 packets. Cases that stay valid change the dependent
// fields together.
INSTANTIATE_TEST_SUITE_P(
    Cases, VscanWindowCheck,
    ::testing::Values(
        WindowCase{"unchanged", [](ScanWindow&) {}, true},
        WindowCase{"oneColour", [](ScanWindow& w) { w.format = (w.format & ~7) | 2; w.packets = 40; w.rawLines = 20; }, true},
        WindowCase{"oneColourOddLines", [](ScanWindow& w) { w.format = (w.format & ~7) | 2; w.packets = 40; w.rawLines = 7; }, true},
        WindowCase{"freeFlagBits", [](ScanWindow& w) { w.format |= 1 << 5 | 1 << 8 | 1 << 9 | 1 << 10 | 1 << 15; w.flags20 = 0xFF; w.flags21 = 0xFE; w.tail = 16; }, true},
        WindowCase{"colourCode3", [](ScanWindow& w) { w.format = (w.format & ~7) | 3; }, false},
        WindowCase{"colourCode0", [](ScanWindow& w) { w.format = w.format & ~7; }, false},
        WindowCase{"bit7Clear", [](ScanWindow& w) { w.format &= ~0x80; }, false},
        WindowCase{"bit3Set", [](ScanWindow& w) { w.format |= 0x08; }, false},
        WindowCase{"bit4Set", [](ScanWindow& w) { w.format |= 0x10; }, false},
        WindowCase{"bit6Set", [](ScanWindow& w) { w.format |= 0x40; }, false},
        WindowCase{"xResolution0", [](ScanWindow& w) { w.xResolution = 0; }, false},
        WindowCase{"xResolution601", [](ScanWindow& w) { w.xResolution = 601; }, false},
        WindowCase{"yResolution0", [](ScanWindow& w) { w.yResolution = 0; }, false},
        WindowCase{"yResolution601", [](ScanWindow& w) { w.yResolution = 601; }, false},
        WindowCase{"packetsOffByOne", [](ScanWindow& w) { w.packets += 1; }, false},
        WindowCase{"packetsOfOneColour", [](ScanWindow& w) { w.packets = 40; }, false},
        WindowCase{"rawLinesNotMultipleOf3", [](ScanWindow& w) { w.rawLines = 61; }, false},
        WindowCase{"lineBytesWithoutPackets", [](ScanWindow& w) { w.lineBytes = 2624; }, false},
        WindowCase{"sensorPixelsShort", [](ScanWindow& w) { w.sensorPixels -= 1; }, false},
        WindowCase{"sensorPixelsLong", [](ScanWindow& w) { w.sensorPixels += 1; }, false},
        WindowCase{"lineBytesZero", [](ScanWindow& w) { w.lineBytes = 0; w.packets = 0; w.sensorPixels = 0; }, false},
        // 5118 sensor pixels from x 66 end on the sensor's last pixel. The line's last packet
        // (pixels 2496..2559, sensor offsets 4992 on) may run past it: from x 193 pixel 2495
        // (offset 4990) is the last on the sensor, from x 194 it is past it.
        WindowCase{"endsOnLastSensorPixel", [](ScanWindow& w) { w.xOrigin = 66; }, true},
        WindowCase{"lastPacketRunsPastTheSensor", [](ScanWindow& w) { w.xOrigin = 193; }, true},
        WindowCase{"pastTheSensorBeforeTheLastPacket", [](ScanWindow& w) { w.xOrigin = 194; }, false},
        WindowCase{"farPastTheSensor", [](ScanWindow& w) { w.xOrigin = 0xFFFF; }, false},
        // 40 spanned lines from y 7160 end on the bed's last line (7199); from y 7161 past it.
        WindowCase{"endsOnLastBedLine", [](ScanWindow& w) { w.yOrigin = 7160; }, true},
        WindowCase{"pastLastBedLine", [](ScanWindow& w) { w.yOrigin = 7161; }, false},
        WindowCase{"spanPastTheBed", [](ScanWindow& w) { w.spannedLines = 7201; }, false},
        WindowCase{"wholeBed", [](ScanWindow& w) { w.spannedLines = 7200; }, true},
        WindowCase{"noSpannedLines", [](ScanWindow& w) { w.spannedLines = 0; }, false},
        WindowCase{"noRawLines", [](ScanWindow& w) { w.rawLines = 0; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares makeWindow's figures with fixed numbers and then sends each window, so the helper's
// arithmetic and the scanner's own check have to agree.
TEST(VscanWindow, SpansFollowTheAccumulatorRule) {
    // The library's worked examples: (resolution, width) -> line pixels, sensor pixels.
    struct Example {
        // The width is in 600-dpi units before any rounding, and the resolution is used for both
        // axes.
        std::uint16_t res, width, linePixels, span;
    };
    ASSERT_TRUE(vscan::configure("firmware=running"));
    const auto h = openPipe();
    // For 100 dpi and width 1000, pixels at offsets 0, 6, ... 996 make 167, and the final column
    // adds one more: 168, rounded up to 192. Of these, 191 reach offset 1140 and the last is taken
    // at 1141, so 1142 are spanned. Width 1 is first rounded up to 4, then to 64 pixels.
    for (const Example e : {Example{600, 5100, 5120, 5120}, Example{300, 100, 64, 126}, Example{300, 5100, 2560, 5118},
                            Example{100, 1000, 192, 1142}, Example{600, 1, 64, 64}}) {
        ScanWindow w = makeWindow(0, 0, e.width, 10, e.res, e.res, 2, 4);
        // Line bytes equal line pixels because each colour takes one byte per pixel.
        EXPECT_EQ(w.lineBytes, e.linePixels);
        EXPECT_EQ(w.sensorPixels, e.span);
        EXPECT_EQ(command(h, windowBlock(w)), 0) << e.res << " " << e.width;
    }
}

// Follows the order the scanner insists on: firmware, then a window, then start. Each step is
// tried too early first and must answer 2.
TEST(VscanWindow, StartNeedsFirmwareAndAWindow) {
    ASSERT_TRUE(vscan::configure(""));
    const auto h = openPipe();
    EXPECT_EQ(command(h, windowBlock(makeWindow(0, 0, 64, 4, 600, 600, 2, 4))), 2);  // no firmware
    loadFirmware(h);
    // The window refused before the firmware was loaded has not been kept, so there is still
    // nothing to start.
    EXPECT_EQ(command(h, request(67)), 2);
    EXPECT_EQ(command(h, windowBlock(makeWindow(0, 0, 64, 4, 600, 600, 2, 4))), 0);
    EXPECT_EQ(command(h, request(67)), 0);
    // Only the accepted start counts; the refused one above leaves the counter alone.
    EXPECT_EQ(vscan::status().scansStarted, 1u);
    EXPECT_TRUE(vscan::status().scanning);
    // Command 66 ends the running scan, which clears the scanning flag and counts one ended scan.
    EXPECT_EQ(command(h, request(66)), 0);
    EXPECT_FALSE(vscan::status().scanning);
    EXPECT_EQ(vscan::status().scansEnded, 1u);
    // The window stays for the next start.
    EXPECT_EQ(command(h, request(67)), 0);
}

}  // namespace
}  // namespace vscan::test
