// Tests of the front-end and exposure calibration: level measurement, and the offset, coarse
// exposure, gain and fine exposure searches driven through a scripted scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/calibration_capture.h"
#include "calibration/front_end_calibration.h"
#include "calibration/settings.h"
#include "state/scanner_state.h"
#include "support/scripted_scanner.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"

namespace rmspi::calibration {
namespace {

using test::CaptureRecord;
using test::Colour;
using test::ReadFault;
using test::SampleContext;
using Stops = std::array<std::uint16_t, 3>;
using FrontEnd = std::array<std::uint8_t, 6>;

// ---------------------------------------------------------------------------------------------
// MeasureLevels

constexpr std::size_t kLine = 5120;

struct LevelPlanes {
    explicit LevelPlanes(std::size_t lines, std::uint8_t white, std::uint8_t dark)
        : white(lines * kLine, white), dark(lines * kLine, dark) {}
    Levels measure(std::uint16_t lines, std::uint16_t pixels) const {
        return MeasureLevels(white.data(), dark.data(), lines, pixels);
    }
    std::vector<std::uint8_t> white, dark;
};

TEST(MeasureLevels, BrightestAndDarkestBlockAveragesTruncated) {
    LevelPlanes planes(2, 200, 100);
    // Block 37 (pixels 185..189) averages 240 over both lines; block 900 averages 239.9.
    for (std::size_t p = 185; p < 190; ++p) {
        planes.white[p] = 250;
        planes.white[kLine + p] = 230;
    }
    for (std::size_t p = 4500; p < 4505; ++p) planes.white[p] = planes.white[kLine + p] = 240;
    planes.white[4500] = 239;
    // Block 500 (pixels 2500..2504) averages 14.5; block 10 averages 15.
    for (std::size_t p = 2500; p < 2505; ++p) {
        planes.dark[p] = 10;
        planes.dark[kLine + p] = 19;
    }
    for (std::size_t p = 50; p < 55; ++p) planes.dark[p] = planes.dark[kLine + p] = 15;

    const Levels levels = planes.measure(2, 5120);
    EXPECT_EQ(levels.whiteLevel, 240);
    EXPECT_EQ(levels.darkLevel, 14);
}

TEST(MeasureLevels, BlockSumsTruncateOverFiveTimesTheLineCount) {
    // One block of 5 pixels on 2 lines: 10 samples of 100 plus `extra`.
    for (int extra = 0; extra <= 10; ++extra) {
        LevelPlanes planes(2, 100, 100);
        for (int i = 0; i < extra; ++i) {
            const std::size_t at = (i % 2) * kLine + i / 2;
            ++planes.white[at];
            ++planes.dark[at];
        }
        const Levels levels = planes.measure(2, 5);
        const int expected = extra == 10 ? 101 : 100;
        EXPECT_EQ(levels.whiteLevel, expected) << extra;
        EXPECT_EQ(levels.darkLevel, expected) << extra;
    }
}

TEST(MeasureLevels, BlocksStartAtMultiplesOfFiveAndLeftoverPixelsAreIgnored) {
    LevelPlanes planes(2, 0, 255);
    // Pixels 4 and 5 lie in different blocks: each block averages 2 x 255 / 10.
    for (std::size_t line = 0; line < 2; ++line) {
        planes.white[line * kLine + 4] = planes.white[line * kLine + 5] = 255;
        planes.dark[line * kLine + 4] = planes.dark[line * kLine + 5] = 0;
        // Pixels 10 and 11 are leftovers of a 12-pixel count.
        planes.white[line * kLine + 10] = planes.white[line * kLine + 11] = 255;
        planes.dark[line * kLine + 10] = planes.dark[line * kLine + 11] = 0;
    }
    const Levels levels = planes.measure(2, 12);
    EXPECT_EQ(levels.whiteLevel, 51);
    EXPECT_EQ(levels.darkLevel, 204);
}

TEST(MeasureLevels, LinesAre5120BytesApartWhateverThePixelCount) {
    LevelPlanes planes(3, 10, 200);
    // What lines 1 and 2 would be if they followed each other at the pixel count.
    std::fill_n(planes.white.begin() + 10, 20, 255);
    std::fill_n(planes.dark.begin() + 10, 20, 0);
    // The real line 2: the average over the three lines of 10, 10 and 100 is 40.
    std::fill_n(planes.white.begin() + 2 * kLine, 10, 100);
    std::fill_n(planes.dark.begin() + 2 * kLine, 10, 50);
    const Levels levels = planes.measure(3, 10);
    EXPECT_EQ(levels.whiteLevel, 40);
    EXPECT_EQ(levels.darkLevel, 150);
}

// ---------------------------------------------------------------------------------------------
// CalibrateFrontEnd

std::uint8_t level(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// A run's result, the front end as bytes (offset, gain per colour) and the stops alone.
struct RunResult {
    bool ok = false;
    FrontEnd frontEnd{};
    Stops exposure{};
    protocol::Exposure sent;  // what the session's later captures send
    std::uint16_t rawDataMode = 0;
    std::uint16_t shadingFactor = 0;
};

// A run at `yOrigin600` of 2-line captures on whatever scripted scanner is installed.
RunResult calibrate(std::uint16_t yOrigin600 = 0) {
    const protocol::CommandTarget target{nullptr, 0, test::ScriptedScanner::kHandle,
                                         protocol::kKernelDriverPort, nullptr};
    FrontEndRequest request;
    request.yOrigin600 = yOrigin600;
    request.lines600 = 2;
    const FrontEndResult result = CalibrateFrontEnd(target, request);
    const protocol::FrontEnd& f = result.frontEnd;
    return {result.ok,
            {f.red.offset, f.red.gain, f.green.offset, f.green.gain, f.blue.offset, f.blue.gain},
            {result.exposure.red.stop, result.exposure.green.stop, result.exposure.blue.stop},
            result.exposure,
            result.rawDataMode,
            result.shadingFactor};
}

class FrontEndCalibration : public test::ScriptedScannerTest {
protected:
    void SetUp() override {
        ScriptedScannerTest::SetUp();
        rmspi::testing::setSettingsFilePath(test::scratchDir() + "/no-such-settings.ini");
    }
    void TearDown() override {
        rmspi::testing::setSettingsFilePath("");
        ScriptedScannerTest::TearDown();
    }

    static void useSettings(const std::string& keys) {
        rmspi::testing::setSettingsFilePath(test::writeScratchFile("vkrm.ini", "[VKK]\n" + keys));
    }

    const std::vector<CaptureRecord>& captures() const { return device_.captures(); }

    static Stops stopsOf(const CaptureRecord& c) {
        return {c.exposure[1], c.exposure[3], c.exposure[5]};
    }
    static FrontEnd offsetsAndGains(const CaptureRecord& c) { return c.frontEnd; }
    static std::array<std::uint8_t, 3> offsetsOf(const CaptureRecord& c) {
        return {c.frontEnd[0], c.frontEnd[2], c.frontEnd[4]};
    }
    static std::array<std::uint8_t, 3> gainsOf(const CaptureRecord& c) {
        return {c.frontEnd[1], c.frontEnd[3], c.frontEnd[5]};
    }
    static bool isDark(const CaptureRecord& c) { return c.window.dark != 0; }

    // "D" for a dark capture and "W" for a white one, in order.
    std::string kinds() const {
        std::string s;
        for (const auto& c : captures()) s += isDark(c) ? 'D' : 'W';
        return s;
    }
};

// Dark level 15 everywhere (D_MIN, accepted at once). At gain code 2 (offsets and coarse
// exposure) red lies 196 above dark, inside the coarse window 191..201, and green and blue 240,
// above it. At gain code 5 (the configured start of the gain search) every white level is
// above 225; red and green lie 215 above dark, below the fine window 225..235, blue 240 above.
std::uint8_t fineScenario(const SampleContext& s) {
    constexpr int kDark = 15;
    if (s.dark) return kDark;
    const bool coarse = s.gain() == 2;
    switch (s.colour) {
    case Colour::Red: return level(kDark + (coarse ? 196 : 215));
    case Colour::Green: return level(kDark + (coarse ? 240 : 215));
    case Colour::Blue: return level(kDark + 240);
    }
    return 0;
}
constexpr const char* kFineScenarioGains = "RGAIN_INIT=5\nGGAIN_INIT=5\nBGAIN_INIT=5\n";

TEST_F(FrontEndCalibration, FineExposureStartsAtHalfTheCoarseStopsWithinCeilingAndFloor) {
    useSettings(kFineScenarioGains);
    device_.setSamples(fineScenario);
    const RunResult r = calibrate();
    EXPECT_TRUE(r.ok);

    // Offsets once; coarse exposure in 8 passes (red settled at 343, green and blue lowered
    // 171, 85, 42, 21, 10, 5, 2, 1 to 6); one gain pass; fine exposure in 8 passes.
    ASSERT_EQ(kinds(), "DWDWWWWWWWDWWDWWWWWWW");
    const std::vector<Stops> expected{
        {343, 343, 343}, {343, 343, 343}, {343, 343, 343}, {343, 172, 172}, {343, 87, 87},
        {343, 45, 45},   {343, 24, 24},   {343, 14, 14},   {343, 9, 9},     {343, 7, 7},
        {343, 6, 6},     {343, 6, 6},
        // Fine: halved to 171, 3, 3, step 171. Red rises by 85, 42, 21, 10, 5, 2, 1; green
        // would rise above its coarse 6 and stays there; blue, lowered by 85, stops at 0.
        {171, 3, 3},     {171, 3, 3},     {256, 6, 0},     {298, 6, 0},     {319, 6, 0},
        {329, 6, 0},     {334, 6, 0},     {336, 6, 0},     {337, 6, 0}};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(stopsOf(captures()[i]), expected[i]) << "capture " << i;

    EXPECT_EQ(r.exposure, (Stops{337, 6, 0}));
    EXPECT_EQ(r.sent, protocol::exposureWithStops(337, 6, 0));
    EXPECT_EQ(r.frontEnd, (FrontEnd{32, 5, 32, 5, 32, 5}));
}

TEST_F(FrontEndCalibration, FailedCaptureInAnyPhaseEndsTheRunWithTheStopsAsTheyStand) {
    struct Case {
        const char* where;
        std::uint32_t capture;
        Stops stops;
    };
    // Capture numbers and stops of fineScenario (see the test above).
    for (const Case& c : {Case{"offsets", 0, {343, 343, 343}},
                          Case{"coarse, first white", 1, {343, 343, 343}},
                          Case{"coarse, first dark", 2, {343, 343, 343}},
                          Case{"coarse, second white", 3, {343, 172, 172}},
                          Case{"gains, offset search", 10, {343, 6, 6}},
                          Case{"gains, white", 11, {343, 6, 6}},
                          Case{"fine, first white", 12, {171, 3, 3}},
                          Case{"fine, first dark", 13, {171, 3, 3}},
                          Case{"fine, second white", 14, {256, 6, 0}}}) {
        SCOPED_TRACE(c.where);
        test::ScriptedScanner device;
        rmspi::testing::setKernelDriver(&device);
        useSettings(kFineScenarioGains);
        device.setSamples(fineScenario);
        device.failRead(c.capture, 0, ReadFault::Short, 100);
        const protocol::FrontEnd sessionFrontEnd{{7, 7}, {7, 7}, {7, 7}};
        scanner.session.frontEnd.frontEnd = sessionFrontEnd;

        const RunResult r = calibrate();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(device.captures().size(), c.capture + 1);  // nothing after the failure
        // No front end of the failed run is handed out; the exposure as it stands is.
        EXPECT_EQ(r.frontEnd, FrontEnd{});
        EXPECT_EQ(r.exposure, c.stops);
        EXPECT_EQ(r.sent, protocol::exposureWithStops(c.stops[0], c.stops[1], c.stops[2]));
        EXPECT_EQ(scanner.session.frontEnd.frontEnd, sessionFrontEnd);
        rmspi::testing::setKernelDriver(&device_);
    }
}

TEST_F(FrontEndCalibration, OffsetSearchRaisesBelowTheWindowAcceptsItsMinimumLowersFromItsMaximum) {
    // Dark level = offset - 7 (red), offset - 17 (green), offset - 40 (blue).
    device_.setSamples([](const SampleContext& s) {
        static constexpr std::array<int, 3> kBelow{7, 17, 40};
        const int dark = std::max(0, s.offset() - kBelow[static_cast<std::size_t>(s.index())]);
        return level(s.dark ? dark : dark + 230);
    });
    const RunResult r = calibrate();
    ASSERT_TRUE(r.ok);
    ASSERT_GE(captures().size(), 4u);
    // Red: 25 (= D_MAX) lowers by 16, 9 raises by 8, 17 is done. Green: 15 (= D_MIN) is done
    // at once. Blue: 0 and 8 raise by 16 and 8, 16 is done: all done after three passes.
    using Offsets = std::array<std::uint8_t, 3>;
    EXPECT_EQ(offsetsOf(captures()[0]), (Offsets{32, 32, 32}));
    EXPECT_EQ(offsetsOf(captures()[1]), (Offsets{16, 32, 48}));
    EXPECT_EQ(offsetsOf(captures()[2]), (Offsets{24, 32, 56}));
    EXPECT_TRUE(isDark(captures()[2]));
    EXPECT_FALSE(isDark(captures()[3]));
    EXPECT_EQ(offsetsOf(captures()[3]), (Offsets{24, 32, 56}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gainsOf(captures()[i]), (std::array<std::uint8_t, 3>{2, 2, 2}));
    EXPECT_EQ(r.frontEnd, (FrontEnd{24, 2, 32, 2, 56, 2}));
}

TEST_F(FrontEndCalibration, OffsetSearchTakesAtMostSixDarkCaptures) {
    struct Case {
        std::uint8_t dark;
        std::array<std::uint8_t, 6> offsets;  // of the six captures
    };
    for (const Case& c : {Case{0, {32, 48, 56, 60, 62, 63}}, Case{255, {32, 16, 8, 4, 2, 1}}}) {
        SCOPED_TRACE(int(c.dark));
        test::ScriptedScanner device;
        rmspi::testing::setKernelDriver(&device);
        device.setSamples([&c](const SampleContext& s) {
            return s.dark ? c.dark : level(c.dark + 230);
        });
        const RunResult r = calibrate();
        EXPECT_TRUE(r.ok);
        const auto& caps = device.captures();
        ASSERT_GE(caps.size(), 7u);
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_TRUE(isDark(caps[i])) << i;
            EXPECT_EQ(offsetsOf(caps[i]), (std::array<std::uint8_t, 3>{c.offsets[i], c.offsets[i],
                                                                       c.offsets[i]}))
                << i;
        }
        EXPECT_FALSE(isDark(caps[6]));  // the coarse exposure's first white capture
        const std::uint8_t last = c.offsets[5];
        EXPECT_EQ(r.frontEnd, (FrontEnd{last, 2, last, 2, last, 2}));
        rmspi::testing::setKernelDriver(&device_);
    }
}

TEST_F(FrontEndCalibration, DoneColourStaysDoneButIsStillMovedWhenItLeavesTheWindow) {
    // Red: 20 on the first capture, 30 on the two after it. Green: offset - 22. Blue: 20.
    device_.setSamples([](const SampleContext& s) {
        int dark = 20;
        if (s.colour == Colour::Red && (s.capture == 1 || s.capture == 2)) dark = 30;
        if (s.colour == Colour::Green) dark = std::max(0, s.offset() - 22);
        return level(s.dark ? dark : dark + 230);
    });
    ASSERT_TRUE(calibrate().ok);
    using Offsets = std::array<std::uint8_t, 3>;
    EXPECT_EQ(offsetsOf(captures()[0]), (Offsets{32, 32, 32}));
    EXPECT_EQ(offsetsOf(captures()[1]), (Offsets{32, 48, 32}));
    EXPECT_EQ(offsetsOf(captures()[2]), (Offsets{24, 40, 32}));
    // Green done on the third pass ends the search although red is out of its window again;
    // red's offset was lowered all the same.
    EXPECT_FALSE(isDark(captures()[3]));
    EXPECT_EQ(offsetsOf(captures()[3]), (Offsets{20, 40, 32}));
}

TEST_F(FrontEndCalibration, FirstCaptureUsesFlagsOneAndTheOffsetSearchDecidesTheRest) {
    useSettings("RGAIN_INIT=4\nGGAIN_INIT=4\nBGAIN_INIT=4\n");
    struct Case {
        const char* name;
        int redBelowOffset;  // red's dark level is its offset minus this
        std::size_t offsetCaptures;
        std::uint8_t laterFlags;
    };
    for (const Case& c : {Case{"offsets done at once", 12, 1, 1},
                          Case{"offsets in three passes", 7, 3, 7}}) {
        SCOPED_TRACE(c.name);
        test::ScriptedScanner device;
        rmspi::testing::setKernelDriver(&device);
        device.setSamples([&c](const SampleContext& s) {
            const int dark = s.colour == Colour::Red ? s.offset() - c.redBelowOffset : 20;
            // Coarse window at gain code 2, fine window at 4: each phase settles in one pass.
            return level(s.dark ? dark : dark + (s.gain() == 2 ? 196 : 230));
        });
        const RunResult r = calibrate();
        ASSERT_TRUE(r.ok);
        const auto& caps = device.captures();
        // Offsets, coarse white and dark, the gain pass's offsets and white, fine white and dark.
        ASSERT_EQ(caps.size(), 2 * c.offsetCaptures + 5);
        EXPECT_EQ(test::windowFlags(caps[0].window), 1);
        for (std::size_t i = 1; i < caps.size(); ++i)
            EXPECT_EQ(test::windowFlags(caps[i].window), c.laterFlags) << "capture " << i;
        rmspi::testing::setKernelDriver(&device_);
    }
}

TEST_F(FrontEndCalibration, CoarseExposureHalvesItsStepFrom343AndEndsWithoutANinthCapture) {
    // 235 above dark: above the coarse window every time, inside the fine one.
    device_.setSamples([](const SampleContext& s) { return level(s.dark ? 20 : 255); });
    const RunResult r = calibrate();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(kinds(), "DWDWWWWWWWDWWD");
    const std::vector<std::uint16_t> coarse{343, 343, 172, 87, 45, 24, 14, 9, 7};
    for (std::size_t i = 0; i < coarse.size(); ++i)
        EXPECT_EQ(stopsOf(captures()[i + 1]), (Stops{coarse[i], coarse[i], coarse[i]})) << i;
    // The gain search's first capture (a dark one) already has the last step taken.
    EXPECT_EQ(stopsOf(captures()[10]), (Stops{6, 6, 6}));
    EXPECT_EQ(r.exposure, (Stops{3, 3, 3}));
}

TEST_F(FrontEndCalibration, CoarseExposureNeverRaisesAStopAbove343) {
    struct Case {
        const char* settings;
        std::uint16_t firstStop;
    };
    for (const Case& c : {Case{"", 343}, Case{"LEDSTOP=7000\n", 406}}) {
        SCOPED_TRACE(c.firstStop);
        test::ScriptedScanner device;
        rmspi::testing::setKernelDriver(&device);
        useSettings(std::string("RGAIN_INIT=3\nGGAIN_INIT=3\nBGAIN_INIT=3\n") + c.settings);
        // Below the coarse window at gain code 2; inside the fine window at 3.
        device.setSamples([](const SampleContext& s) {
            return level(s.dark ? 20 : 20 + (s.gain() == 2 ? 100 : 230));
        });
        const RunResult r = calibrate();
        ASSERT_TRUE(r.ok);
        const auto& caps = device.captures();
        ASSERT_EQ(caps.size(), 14u);  // eight coarse passes whatever the start
        EXPECT_EQ(stopsOf(caps[1]), (Stops{c.firstStop, c.firstStop, c.firstStop}));
        for (std::size_t i = 3; i < 11; ++i)
            EXPECT_EQ(stopsOf(caps[i]), (Stops{343, 343, 343})) << "capture " << i;
        EXPECT_EQ(r.exposure, (Stops{171, 171, 171}));
        rmspi::testing::setKernelDriver(&device_);
    }
}

TEST_F(FrontEndCalibration, GainSearchRaisesCodesUpTo20AndKeepsTheLastPassesCodes) {
    // White never reaches 225: 19 gain passes with codes 2 to 20.
    device_.setSamples([](const SampleContext& s) { return level(s.dark ? 20 : 120); });
    const RunResult r = calibrate();
    ASSERT_TRUE(r.ok);
    // Offsets (1), coarse (9), 19 gain passes of a dark and a white capture, fine (9).
    ASSERT_EQ(captures().size(), 1u + 9 + 38 + 9);
    for (std::size_t pass = 0; pass < 19; ++pass) {
        const auto& dark = captures()[10 + 2 * pass];
        const auto& white = captures()[11 + 2 * pass];
        ASSERT_TRUE(isDark(dark));
        ASSERT_FALSE(isDark(white));
        const auto code = static_cast<std::uint8_t>(2 + pass);
        EXPECT_EQ(gainsOf(white), (std::array<std::uint8_t, 3>{code, code, code})) << pass;
    }
    EXPECT_EQ(gainsOf(captures()[48]), (std::array<std::uint8_t, 3>{20, 20, 20}));
    EXPECT_EQ(r.frontEnd, (FrontEnd{32, 20, 32, 20, 32, 20}));
}

TEST_F(FrontEndCalibration, WhiteLevelAtItsMinimumIsNeitherEnoughNorRaised) {
    useSettings("RGAIN_INIT=4\nGGAIN_INIT=4\nBGAIN_INIT=4\n");
    // Red's white is 225 (= W_MIN) in the first gain pass (capture 4) and 250 after it.
    device_.setSamples([](const SampleContext& s) {
        if (s.dark) return level(20);
        if (s.gain() == 2) return level(20 + 196);
        return level(s.colour == Colour::Red && s.capture == 4 ? 225 : 250);
    });
    const RunResult r = calibrate();
    ASSERT_TRUE(r.ok);
    // Offsets, coarse white and dark, two gain passes, fine white and dark.
    ASSERT_EQ(kinds(), "DWDDWDWWD");
    EXPECT_EQ(gainsOf(captures()[6]), (std::array<std::uint8_t, 3>{4, 4, 4}));
    EXPECT_EQ(r.frontEnd, (FrontEnd{32, 4, 32, 4, 32, 4}));
}

TEST_F(FrontEndCalibration, WhiteLevelThatStaysAtItsMinimumDoesNotHoldTheGainSearchForever) {
    useSettings("RGAIN_INIT=4\nGGAIN_INIT=4\nBGAIN_INIT=4\n");
    // Red's white stays at 225 (= W_MIN) whatever its gain: no pass ends the search by the
    // levels, and none raises a code. The search gives up after 21 passes, as many as a code
    // that starts at 0 and rises every pass takes to pass 20.
    device_.setSamples([](const SampleContext& s) {
        if (s.dark) return level(20);
        if (s.gain() == 2) return level(20 + 196);
        return level(s.colour == Colour::Red ? 225 : 250);
    });
    const RunResult r = calibrate();
    ASSERT_TRUE(r.ok);
    // Offsets, coarse white and dark, 21 gain passes, then fine exposure: red (205 above dark)
    // rises from 171 in 8 passes, green and blue are inside the window from the start.
    ASSERT_EQ(captures().size(), 1u + 2 + 42 + 9);
    for (std::size_t i = 3; i < 45; ++i)
        EXPECT_EQ(gainsOf(captures()[i]), (std::array<std::uint8_t, 3>{4, 4, 4})) << i;
    EXPECT_EQ(r.frontEnd, (FrontEnd{32, 4, 32, 4, 32, 4}));
    EXPECT_EQ(r.exposure, (Stops{337, 171, 171}));
}

TEST_F(FrontEndCalibration, GainCodesZeroAndSeventyAreSentMappedAndStoredClamped) {
    useSettings("RGAIN_INIT=0\nGGAIN_INIT=70\nBGAIN_INIT=300\n");
    // Red (code 0) and blue (300, whose low byte 44 is sent as 56) are bright enough, green
    // (70, sent as 63) is not: its code would pass 20, so the first gain pass is the last.
    device_.setSamples([](const SampleContext& s) {
        if (s.dark) return level(20);
        return level(s.gain() == 63 ? 200 : 240);
    });
    const RunResult r = calibrate();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(kinds(), "DWDWWWWWWWDWWDW");
    for (std::size_t i = 10; i < captures().size(); ++i)
        EXPECT_EQ(gainsOf(captures()[i]), (std::array<std::uint8_t, 3>{0, 63, 56})) << i;
    EXPECT_EQ(r.frontEnd, (FrontEnd{32, 1, 32, 63, 32, 44}));
    EXPECT_EQ(r.exposure, (Stops{4, 4, 4}));
}

TEST_F(FrontEndCalibration, EachColourGetsItsOwnOffsetGainAndExposure) {
    // Dark: offset - 17 (red), offset (green), offset - 40 (blue). White lies 230 above dark
    // from gain code 4 (red), 2 (green) and 6 (blue) on, and 150 below that.
    device_.setSamples([](const SampleContext& s) {
        static constexpr std::array<int, 3> kBelow{17, 0, 40};
        static constexpr std::array<int, 3> kGainNeeded{4, 2, 6};
        const auto c = static_cast<std::size_t>(s.index());
        const int dark = std::max(0, s.offset() - kBelow[c]);
        if (s.dark) return level(dark);
        return level(dark + (s.gain() >= kGainNeeded[c] ? 230 : 150));
    });
    const RunResult r = calibrate(2600);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.frontEnd, (FrontEnd{32, 4, 16, 2, 56, 6}));
    // Coarse: red and blue below the window (raised, held at 343), green above (lowered to 6).
    EXPECT_EQ(r.exposure, (Stops{171, 3, 171}));
    // Every capture: the caller's position, 2 lines of 5120 pixels from x 0 at 600 dpi.
    for (const auto& c : captures()) {
        EXPECT_EQ(c.window.yOrigin600, 2600);
        EXPECT_EQ(c.window.spannedLines, 2);
        EXPECT_EQ(c.window.xOrigin600, 0);
        EXPECT_EQ(c.window.xResolution, 600);
        EXPECT_EQ(c.window.yResolution, 600);
        EXPECT_EQ(c.window.linePixels, 5120);
        EXPECT_EQ(c.window.bitsPerSample, 8);
        EXPECT_EQ(c.reads.size(), 6u);
    }
}

// A run hands back the raw data mode and shading factor it read, for the shading calibration
// after it; the defaults without a settings file.
TEST_F(FrontEndCalibration, RunHandsBackTheSettingsItRead) {
    device_.setSamples([](const SampleContext& s) { return level(s.dark ? 20 : 255); });
    RunResult r = calibrate();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rawDataMode, 0);
    EXPECT_EQ(r.shadingFactor, 100);
    useSettings("RAWDATA=1\nFACTOR=87\n");
    r = calibrate();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rawDataMode, 1);
    EXPECT_EQ(r.shadingFactor, 87);
}

}  // namespace
}  // namespace rmspi::calibration
