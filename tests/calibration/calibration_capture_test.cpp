// Tests of calibration captures against a scripted scanner: the requests they send, where the
// raw lines land, failed reads, and the front end's gain-code mapping.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "calibration/calibration_capture.h"
#include "state/scanner_state.h"
#include "support/scripted_scanner.h"

namespace rmspi::calibration {
namespace {

using test::Colour;
using test::ReadFault;
using test::SampleContext;

constexpr std::uint8_t kCodeWindow = 32;
constexpr std::uint8_t kCodeFrontEnd = 34;
constexpr std::uint8_t kCodeExposure = 118;
constexpr std::uint8_t kCodeStart = 67;
constexpr std::uint8_t kCodeEnd = 66;
constexpr std::uint8_t kCodeReady = 53;
constexpr int kRead = 0;  // how wireOrder() shows a bulk read

constexpr std::uint8_t kUntouched = 0xEE;

// A sample value that differs between colours and lines at every pixel, so that a line that
// lands in the wrong plane or at the wrong line shows.
std::uint8_t pattern(Colour colour, std::uint32_t line, std::uint32_t pixel) {
    return static_cast<std::uint8_t>(static_cast<int>(colour) * 80 + line * 37 + pixel * 7);
}

std::uint8_t patternSample(const SampleContext& s) { return pattern(s.colour, s.line, s.pixel); }

struct Planes {
    explicit Planes(std::size_t bytes)
        : red(bytes, kUntouched), green(bytes, kUntouched), blue(bytes, kUntouched) {}
    std::vector<std::uint8_t>& of(Colour colour) {
        return colour == Colour::Red ? red : colour == Colour::Green ? green : blue;
    }
    std::vector<std::uint8_t> red, green, blue;
};

// The capture arguments the front-end calibration uses, which most tests start from.
struct Capture {
    std::uint16_t yOrigin600 = 0;
    std::uint16_t lines600 = 2;
    std::array<std::uint8_t, 6> frontEnd{32, 2, 32, 2, 32, 2};
    std::uint16_t xResolution = 600;
    std::uint16_t yResolution = 600;
    std::uint16_t xOrigin600 = 0;
    std::uint8_t dark = 0;
    std::uint8_t windowFlags = 1;
    std::uint8_t interleaved = 0;
    std::uint16_t width600 = 5120;

    std::uint16_t capturedPixels = 0xBEEF;
    std::uint16_t capturedLines = 0xBEEF;

    std::uint32_t run(std::span<std::uint8_t> red, std::span<std::uint8_t> green,
                      std::span<std::uint8_t> blue) {
        return CaptureCalibrationLines(test::ScriptedScanner::kHandle, yOrigin600, lines600, red,
                                       green, blue, frontEnd[0], frontEnd[1], frontEnd[2],
                                       frontEnd[3], frontEnd[4], frontEnd[5], xResolution,
                                       yResolution, capturedPixels, capturedLines, xOrigin600,
                                       dark, windowFlags, interleaved, width600);
    }
    std::uint32_t run(Planes& planes) { return run(planes.red, planes.green, planes.blue); }
};

class CalibrationCapture : public test::ScriptedScannerTest {
protected:
    void SetUp() override {
        ScriptedScannerTest::SetUp();
        device_.setSamples(patternSample);
    }

    // Line `line` of `colour` holds the scanner's samples for it.
    static void expectLine(Planes& planes, Colour colour, std::uint32_t line,
                           std::uint32_t pixels) {
        const auto& plane = planes.of(colour);
        for (std::uint32_t p = 0; p < pixels; ++p) {
            if (plane[line * pixels + p] != pattern(colour, line, p)) {
                ADD_FAILURE() << "colour " << static_cast<int>(colour) << " line " << line
                              << " pixel " << p << ": " << int(plane[line * pixels + p]);
                return;
            }
        }
    }
    static void expectUntouched(const std::vector<std::uint8_t>& plane, std::size_t from,
                                std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (plane[i] != kUntouched) {
                ADD_FAILURE() << "byte " << i << " was written";
                return;
            }
        }
    }
};

TEST_F(CalibrationCapture, SixReadsLandAsBlueGreenRedLinesOfTheirPlanes) {
    Planes planes(2 * 5120);
    scanner.captureOk = 0;  // a capture starts from 1 whatever the last one left
    Capture capture;
    EXPECT_EQ(capture.run(planes), 1u);
    EXPECT_EQ(scanner.captureOk, 1u);
    EXPECT_EQ(capture.capturedPixels, 5120);
    EXPECT_EQ(capture.capturedLines, 2);

    ASSERT_EQ(device_.captures().size(), 1u);
    const auto& reads = device_.captures()[0].reads;
    ASSERT_EQ(reads.size(), 6u);
    for (const auto& read : reads) {
        EXPECT_EQ(read.requested, 5120u);
        EXPECT_EQ(read.transferred, 5120u);
    }
    for (Colour colour : {Colour::Red, Colour::Green, Colour::Blue})
        for (std::uint32_t line = 0; line < 2; ++line) expectLine(planes, colour, line, 5120);
    EXPECT_TRUE(device_.captures()[0].ended);
}

TEST_F(CalibrationCapture, InterleavedReadsCarryOneLineOfTriplesEach) {
    device_.setInterleaved(true);
    Planes planes(2 * 5120);
    Capture capture;
    capture.interleaved = 1;
    EXPECT_EQ(capture.run(planes), 1u);
    EXPECT_EQ(capture.capturedPixels, 5120);
    EXPECT_EQ(capture.capturedLines, 2);

    const auto& reads = device_.captures().at(0).reads;
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].requested, 15360u);
    EXPECT_EQ(reads[1].requested, 15360u);
    for (Colour colour : {Colour::Red, Colour::Green, Colour::Blue})
        for (std::uint32_t line = 0; line < 2; ++line) expectLine(planes, colour, line, 5120);
}

TEST_F(CalibrationCapture, ShortThirdReadEndsTheCaptureWithWhatEarlierReadsPlaced) {
    device_.failRead(0, 2, ReadFault::Short, 4000);
    Planes planes(2 * 5120);
    Capture capture;
    EXPECT_EQ(capture.run(planes), 0u);
    EXPECT_EQ(scanner.captureOk, 0u);
    // The sizes are handed back on failure as well.
    EXPECT_EQ(capture.capturedPixels, 5120);
    EXPECT_EQ(capture.capturedLines, 2);

    EXPECT_EQ(device_.captures().at(0).reads.size(), 3u);
    expectLine(planes, Colour::Blue, 0, 5120);
    expectLine(planes, Colour::Green, 0, 5120);
    expectUntouched(planes.red, 0, planes.red.size());  // the short read's bytes included
    expectUntouched(planes.blue, 5120, planes.blue.size());
    expectUntouched(planes.green, 5120, planes.green.size());
    EXPECT_TRUE(device_.commands(kCodeEnd).empty());
    EXPECT_FALSE(device_.captures()[0].ended);
}

TEST_F(CalibrationCapture, ReadsTheDriverRefusesOrFailsEndTheCapture) {
    // A read that cannot be started, and one that stops short on the last line.
    for (const auto& [read, fault, expectedReads] :
         {std::tuple{0u, ReadFault::NotStarted, 1u}, std::tuple{5u, ReadFault::Short, 6u}}) {
        SCOPED_TRACE(read);
        test::ScriptedScanner device;
        usb::testing::setKernelDriver(&device);
        device.failRead(0, read, fault, 5119);
        Planes planes(2 * 5120);
        Capture capture;
        EXPECT_EQ(capture.run(planes), 0u);
        EXPECT_EQ(scanner.captureOk, 0u);
        EXPECT_EQ(device.captures().at(0).reads.size(), expectedReads);
        EXPECT_TRUE(device.commands(kCodeEnd).empty());
        usb::testing::setKernelDriver(&device_);
    }
}

TEST_F(CalibrationCapture, ReadThatNeverCompletesIsCancelledAndFailsTheCapture) {
    device_.failRead(0, 1, ReadFault::NeverCompletes);
    Planes planes(2 * 5120);
    Capture capture;
    EXPECT_EQ(capture.run(planes), 0u);  // after the 12 s read limit
    EXPECT_EQ(scanner.captureOk, 0u);

    const auto& reads = device_.captures().at(0).reads;
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[1].cancelled);
    EXPECT_EQ(device_.wireOrder(),
              (std::vector<int>{kCodeWindow, kCodeExposure, kCodeFrontEnd, kCodeStart, kCodeReady,
                                kRead, kRead}));
    EXPECT_EQ(device_.events().back().kind, test::WireEvent::Kind::Cancel);
    expectLine(planes, Colour::Blue, 0, 5120);
    expectUntouched(planes.green, 0, planes.green.size());
}

TEST_F(CalibrationCapture, SendsWindowExposureFrontEndStartReadyThenReadsThenEnd) {
    Planes planes(2 * 5120);
    Capture capture;
    ASSERT_EQ(capture.run(planes), 1u);
    // The end-scan comes only after the last read (and the pause that lets the scanner finish).
    EXPECT_EQ(device_.wireOrder(),
              (std::vector<int>{kCodeWindow, kCodeExposure, kCodeFrontEnd, kCodeStart, kCodeReady,
                                kRead, kRead, kRead, kRead, kRead, kRead, kCodeEnd}));
}

TEST_F(CalibrationCapture, FirstCaptureAfterLoadingSendsTheInitialExposure) {
    Planes planes(2 * 5120);
    Capture capture;
    ASSERT_EQ(capture.run(planes), 1u);
    const auto exposure = device_.commands(kCodeExposure);
    ASSERT_EQ(exposure.size(), 1u);
    EXPECT_EQ(exposure[0].exposure(), (test::ExposureWordsSent{4, 325, 4, 325, 4, 325}));
}

TEST_F(CalibrationCapture, SendsTheExposureWordsAsTheyStandAndLeavesThemAlone) {
    calibrationExposure = {4, 100, 5, 200, 6, 0xFFFF};
    Planes planes(2 * 5120);
    Capture capture;
    ASSERT_EQ(capture.run(planes), 1u);
    EXPECT_EQ(device_.captures().at(0).exposure,
              (test::ExposureWordsSent{4, 100, 5, 200, 6, 0xFFFF}));
    EXPECT_EQ(calibrationExposure, (ExposureWords{4, 100, 5, 200, 6, 0xFFFF}));
}

TEST_F(CalibrationCapture, WindowCarriesFlagsDarkBitGeometryAndResolutions) {
    // 300 x 150 dpi over 5100 x 10 base units: 2560 pixels spanning 5118 sensor pixels, and
    // base lines 0, 4 and 8 selected.
    Capture capture;
    capture.yOrigin600 = 2600;
    capture.lines600 = 10;
    capture.xOrigin600 = 1700;
    capture.xResolution = 300;
    capture.yResolution = 150;
    capture.width600 = 5100;
    for (std::uint8_t flags = 0; flags <= 7; ++flags) {
        for (std::uint8_t dark = 0; dark <= 1; ++dark) {
            SCOPED_TRACE(::testing::Message() << "flags " << int(flags) << " dark " << int(dark));
            capture.windowFlags = flags;
            capture.dark = dark;
            Planes planes(3 * 2560);
            ASSERT_EQ(capture.run(planes), 1u);
            EXPECT_EQ(capture.capturedPixels, 2560);
            EXPECT_EQ(capture.capturedLines, 3);

            const auto window = device_.commands(kCodeWindow).back();
            const auto& block = window.request;
            EXPECT_EQ(block[20], flags);
            EXPECT_EQ(block[21], dark);
            const auto w = window.window();
            EXPECT_EQ(w.yOrigin, 2600);
            EXPECT_EQ(w.spannedLines, 10);
            EXPECT_EQ(w.xOrigin, 1700);
            EXPECT_EQ(w.sensorPixels, 5118);
            // Colour code 4, 8 bits per sample (bit 7), 4 in bits 11..13, bit 14; bit 10 clear.
            EXPECT_EQ(w.formatWord, 0x6084);
            EXPECT_EQ(w.xResolution, 300);
            EXPECT_EQ(w.packets, 120);
            EXPECT_EQ(w.lineBytes, 2560);
            EXPECT_EQ(w.rawLines, 9);
            EXPECT_EQ(w.yResolution, 150);
            EXPECT_EQ(w.tail, 0);
            EXPECT_EQ(device_.captures().back().reads.size(), 9u);
        }
    }
}

TEST_F(CalibrationCapture, FrontEndMapsGainCodesAndSendsOffsetsAsTheyAre) {
    ASSERT_TRUE(SetFrontEnd(nullptr, 0, kDevice, 4, 0, 0, 255, 31, 7, 32));
    ASSERT_TRUE(SetFrontEnd(nullptr, 0, kDevice, 4, 255, 51, 0, 52, 63, 255));
    const auto sent = device_.commands(kCodeFrontEnd);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].frontEnd(), (test::FrontEndBytes{0, 0, 255, 31, 7, 44}));
    EXPECT_EQ(sent[1].frontEnd(), (test::FrontEndBytes{255, 63, 0, 63, 63, 63}));
    // The request is eight bytes long: nothing of earlier commands rides along.
    EXPECT_EQ(sent[1].request[8], 0);

    for (int code = 0; code < 256; ++code) {
        const int expected = code <= 31 ? code : code <= 51 ? code + 12 : 63;
        EXPECT_EQ(mapGainCode(static_cast<std::uint8_t>(code)), expected) << code;
    }
}

TEST_F(CalibrationCapture, FrontEndReportsARefusal) {
    device_.refuse(kCodeFrontEnd);
    EXPECT_FALSE(SetFrontEnd(nullptr, 0, kDevice, 4, 32, 2, 32, 2, 32, 2));
}

TEST_F(CalibrationCapture, CaptureSendsItsGainCodesThroughTheMapping) {
    Planes planes(2 * 5120);
    Capture capture;
    capture.frontEnd = {1, 32, 2, 52, 3, 0};
    ASSERT_EQ(capture.run(planes), 1u);
    EXPECT_EQ(device_.captures().at(0).frontEnd, (test::FrontEndBytes{1, 44, 2, 63, 3, 0}));
}

TEST_F(CalibrationCapture, RefusedCommandsAreNotLookedAtOnlyTheReadsDecide) {
    device_.refuse(kCodeExposure);
    device_.refuse(kCodeFrontEnd);
    device_.refuse(kCodeEnd);
    Planes planes(2 * 5120);
    Capture capture;
    EXPECT_EQ(capture.run(planes), 1u);
    EXPECT_EQ(device_.commands(kCodeEnd).size(), 1u);
}

TEST_F(CalibrationCapture, RefusedWindowShowsAsAShortRead) {
    device_.refuse(kCodeWindow);  // the scanner keeps no window, so it has nothing to send
    Planes planes(2 * 5120);
    Capture capture;
    EXPECT_EQ(capture.run(planes), 0u);
    EXPECT_EQ(device_.captures().at(0).reads.size(), 1u);
}

TEST_F(CalibrationCapture, PlaneTooSmallFailsTheCaptureWithoutWritingPastIt) {
    for (const std::uint8_t interleaved : {0, 1}) {
        SCOPED_TRACE(int(interleaved));
        test::ScriptedScanner device;
        device.setSamples(patternSample);
        device.setInterleaved(interleaved != 0);
        usb::testing::setKernelDriver(&device);

        // Room for line 0 and a part of line 1 in the red plane; the rest of the store is
        // not the capture's.
        constexpr std::size_t kRedPlane = 5120 + 100;
        std::vector<std::uint8_t> redStore(2 * 5120 + 64, kUntouched);
        Planes planes(2 * 5120);
        Capture capture;
        capture.interleaved = interleaved;
        EXPECT_EQ(capture.run(std::span(redStore.data(), kRedPlane), planes.green, planes.blue),
                  0u);
        EXPECT_EQ(scanner.captureOk, 0u);
        expectLine(planes, Colour::Blue, 0, 5120);
        for (std::uint32_t p = 0; p < 5120; ++p)
            ASSERT_EQ(redStore[p], pattern(Colour::Red, 0, p)) << p;
        expectUntouched(redStore, 5120, redStore.size());
        EXPECT_TRUE(device.commands(kCodeEnd).empty());
        usb::testing::setKernelDriver(&device_);
    }
}

TEST_F(CalibrationCapture, WindowTheSelectionRefusesFailsWithoutTouchingTheScanner) {
    struct Case {
        std::uint16_t xResolution, yResolution, width600, lines600;
    };
    for (const Case c : {Case{0, 600, 5120, 2}, Case{601, 600, 5120, 2}, Case{600, 0, 5120, 2},
                         Case{600, 601, 5120, 2}, Case{600, 600, 14401, 2},
                         Case{600, 600, 5120, 14401},
                         // Selectable, but wider than a raw line can be (5248 pixels).
                         Case{600, 600, 5200, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.xResolution << " " << c.yResolution << " "
                                        << c.width600 << " " << c.lines600);
        Planes planes(2 * 5120);
        Capture capture;
        capture.xResolution = c.xResolution;
        capture.yResolution = c.yResolution;
        capture.width600 = c.width600;
        capture.lines600 = c.lines600;
        scanner.captureOk = 1;
        EXPECT_EQ(capture.run(planes), 0u);
        EXPECT_EQ(scanner.captureOk, 0u);
        expectUntouched(planes.red, 0, planes.red.size());
    }
    EXPECT_TRUE(device_.commands().empty());
}

}  // namespace
}  // namespace rmspi::calibration
