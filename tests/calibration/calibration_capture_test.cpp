// Tests of calibration captures against a scripted scanner: the requests they send, where the
// raw lines land, failed reads, and the front end's gain-code mapping.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "calibration/calibration_capture.h"
#include "calibration/scan_program.h"
#include "state/scanner_state.h"
#include "support/scripted_scanner.h"
#include "testing/test_hooks.h"
#include "usb/cancel_token.h"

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

// The capture the front-end calibration takes, which most tests start from.
CaptureRequest frontEndCapture() {
    CaptureRequest request;
    request.yOrigin600 = 0;
    request.lines600 = 2;
    request.frontEnd = protocol::FrontEnd{{32, 2}, {32, 2}, {32, 2}};
    request.xResolution = 600;
    request.yResolution = 600;
    request.xOrigin600 = 0;
    request.dark = false;
    request.windowFlags = 1;
    request.interleaved = false;
    request.width600 = 5120;
    return request;
}

struct Capture {
    CaptureRequest request = frontEndCapture();
    const usb::CancelToken* cancel = nullptr;
    // What the last run answered; a result no capture gives before the first.
    CaptureResult result{true, 0xBEEF, 0xBEEF, usb::TransferStatus::NoDevice};

    bool run(std::span<std::uint8_t> red, std::span<std::uint8_t> green,
             std::span<std::uint8_t> blue) {
        const protocol::CommandTarget target{nullptr, 0, test::ScriptedScanner::kHandle,
                                             protocol::kKernelDriverPort, cancel};
        result = CaptureCalibrationLines(target, request, CapturePlanes{red, green, blue});
        return result.ok;
    }
    bool run(Planes& planes) { return run(planes.red, planes.green, planes.blue); }
};

// The target of the commands the tests send themselves.
constexpr protocol::CommandTarget kTarget{nullptr, 0, test::ScriptedScanner::kHandle,
                                          protocol::kKernelDriverPort, nullptr};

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
    Capture capture;
    EXPECT_TRUE(capture.run(planes));
    EXPECT_EQ(capture.result.pixels, 5120);
    EXPECT_EQ(capture.result.lines, 2);
    EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::Completed);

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
    capture.request.interleaved = true;
    EXPECT_TRUE(capture.run(planes));
    EXPECT_EQ(capture.result.pixels, 5120);
    EXPECT_EQ(capture.result.lines, 2);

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
    EXPECT_FALSE(capture.run(planes));
    // The sizes are handed back on failure as well, with why the read failed it.
    EXPECT_EQ(capture.result.pixels, 5120);
    EXPECT_EQ(capture.result.lines, 2);
    EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::Failed);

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
        rmspi::testing::setKernelDriver(&device);
        device.failRead(0, read, fault, 5119);
        Planes planes(2 * 5120);
        Capture capture;
        EXPECT_FALSE(capture.run(planes));
        // A refused start and a short read are both failures of the read.
        EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::Failed);
        EXPECT_EQ(device.captures().at(0).reads.size(), expectedReads);
        EXPECT_TRUE(device.commands(kCodeEnd).empty());
        rmspi::testing::setKernelDriver(&device_);
    }
}

TEST_F(CalibrationCapture, ReadThatNeverCompletesIsCancelledAndFailsTheCapture) {
    device_.failRead(0, 1, ReadFault::NeverCompletes);
    Planes planes(2 * 5120);
    Capture capture;
    EXPECT_FALSE(capture.run(planes));  // after the 12 s read limit
    EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::TimedOut);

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
    ASSERT_TRUE(capture.run(planes));
    // The end-scan comes only after the last read (and the pause that lets the scanner finish).
    EXPECT_EQ(device_.wireOrder(),
              (std::vector<int>{kCodeWindow, kCodeExposure, kCodeFrontEnd, kCodeStart, kCodeReady,
                                kRead, kRead, kRead, kRead, kRead, kRead, kCodeEnd}));
}

// A session's captures send its capture exposure, which holds the initial exposure until a
// front-end calibration sets its own; a request names that exposure unless told otherwise.
TEST_F(CalibrationCapture, FirstCaptureAfterLoadingSendsTheInitialExposure) {
    EXPECT_EQ(scanner.session.captureExposure, kInitialCalibrationExposure);
    EXPECT_EQ(CaptureRequest{}.exposure, kInitialCalibrationExposure);
    Planes planes(2 * 5120);
    Capture capture;
    capture.request.exposure = scanner.session.captureExposure;
    ASSERT_TRUE(capture.run(planes));
    const auto exposure = device_.commands(kCodeExposure);
    ASSERT_EQ(exposure.size(), 1u);
    EXPECT_EQ(exposure[0].exposure(), (test::ExposureWordsSent{4, 325, 4, 325, 4, 325}));
}

TEST_F(CalibrationCapture, SendsTheExposureWordsAsTheyStandAndLeavesTheSessionAlone) {
    Planes planes(2 * 5120);
    Capture capture;
    capture.request.exposure = protocol::Exposure{{4, 100}, {5, 200}, {6, 0xFFFF}};
    ASSERT_TRUE(capture.run(planes));
    EXPECT_EQ(device_.captures().at(0).exposure,
              (test::ExposureWordsSent{4, 100, 5, 200, 6, 0xFFFF}));
    EXPECT_EQ(scanner.session.captureExposure, kInitialCalibrationExposure);
}

TEST_F(CalibrationCapture, WindowCarriesFlagsDarkBitGeometryAndResolutions) {
    // 300 x 150 dpi over 5100 x 10 base units: 2560 pixels spanning 5118 sensor pixels, and
    // base lines 0, 4 and 8 selected.
    Capture capture;
    capture.request.yOrigin600 = 2600;
    capture.request.lines600 = 10;
    capture.request.xOrigin600 = 1700;
    capture.request.xResolution = 300;
    capture.request.yResolution = 150;
    capture.request.width600 = 5100;
    for (std::uint8_t flags = 0; flags <= 7; ++flags) {
        for (std::uint8_t dark = 0; dark <= 1; ++dark) {
            SCOPED_TRACE(::testing::Message() << "flags " << int(flags) << " dark " << int(dark));
            capture.request.windowFlags = flags;
            capture.request.dark = dark != 0;
            Planes planes(3 * 2560);
            ASSERT_TRUE(capture.run(planes));
            EXPECT_EQ(capture.result.pixels, 2560);
            EXPECT_EQ(capture.result.lines, 3);

            const auto window = device_.commands(kCodeWindow).back();
            const auto& block = window.request;
            // Read off the block itself, not through the library's decoder.
            const auto word = [&block](std::size_t at) { return block[at] | block[at + 1] << 8; };
            EXPECT_EQ(block[20], flags);
            EXPECT_EQ(block[21], dark);
            EXPECT_EQ(word(2), 2600);
            EXPECT_EQ(word(4), 10);
            EXPECT_EQ(word(6), 1700);
            EXPECT_EQ(word(8), 5118);
            // Colour code 4, 8 bits per sample (bit 7), 4 in bits 11..13, bit 14; bit 10 clear.
            EXPECT_EQ(word(10), 0x6084);
            EXPECT_EQ(word(12), 300);
            EXPECT_EQ(word(14), 120);  // 64-byte packets of the three raw lines
            EXPECT_EQ(word(16), 2560);
            EXPECT_EQ(word(18), 9);    // raw lines of all colours
            EXPECT_EQ(word(22), 150);
            EXPECT_EQ(word(24), 0);
            const auto w = window.window();
            EXPECT_EQ(w.linePixels, 2560);
            EXPECT_EQ(w.lineCount, 3);
            EXPECT_EQ(device_.captures().back().reads.size(), 9u);
        }
    }
}

TEST_F(CalibrationCapture, FrontEndMapsGainCodesAndSendsOffsetsAsTheyAre) {
    ASSERT_TRUE(SetFrontEnd(kTarget, protocol::FrontEnd{{0, 0}, {255, 31}, {7, 32}}));
    ASSERT_TRUE(SetFrontEnd(kTarget, protocol::FrontEnd{{255, 51}, {0, 52}, {63, 255}}));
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
    EXPECT_FALSE(SetFrontEnd(kTarget, protocol::kInitialFrontEnd));
}

TEST_F(CalibrationCapture, CaptureSendsItsGainCodesThroughTheMapping) {
    Planes planes(2 * 5120);
    Capture capture;
    capture.request.frontEnd = protocol::FrontEnd{{1, 32}, {2, 52}, {3, 0}};
    ASSERT_TRUE(capture.run(planes));
    EXPECT_EQ(device_.captures().at(0).frontEnd, (test::FrontEndBytes{1, 44, 2, 63, 3, 0}));
}

TEST_F(CalibrationCapture, RefusedCommandsAreNotLookedAtOnlyTheReadsDecide) {
    device_.refuse(kCodeExposure);
    device_.refuse(kCodeFrontEnd);
    device_.refuse(kCodeEnd);
    Planes planes(2 * 5120);
    Capture capture;
    EXPECT_TRUE(capture.run(planes));
    EXPECT_EQ(device_.commands(kCodeEnd).size(), 1u);
}

TEST_F(CalibrationCapture, RefusedWindowShowsAsAShortRead) {
    device_.refuse(kCodeWindow);  // the scanner keeps no window, so it has nothing to send
    Planes planes(2 * 5120);
    Capture capture;
    EXPECT_FALSE(capture.run(planes));
    EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::Failed);
    EXPECT_EQ(device_.captures().at(0).reads.size(), 1u);
}

TEST_F(CalibrationCapture, PlaneTooSmallFailsTheCaptureWithoutWritingPastIt) {
    for (const std::uint8_t interleaved : {0, 1}) {
        SCOPED_TRACE(int(interleaved));
        test::ScriptedScanner device;
        device.setSamples(patternSample);
        device.setInterleaved(interleaved != 0);
        rmspi::testing::setKernelDriver(&device);

        // Room for line 0 and a part of line 1 in the red plane; the rest of the store is
        // not the capture's.
        constexpr std::size_t kRedPlane = 5120 + 100;
        std::vector<std::uint8_t> redStore(2 * 5120 + 64, kUntouched);
        Planes planes(2 * 5120);
        Capture capture;
        capture.request.interleaved = interleaved != 0;
        EXPECT_FALSE(capture.run(std::span(redStore.data(), kRedPlane), planes.green, planes.blue));
        // Every read completed: what failed the capture was no read.
        EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::Completed);
        expectLine(planes, Colour::Blue, 0, 5120);
        for (std::uint32_t p = 0; p < 5120; ++p)
            ASSERT_EQ(redStore[p], pattern(Colour::Red, 0, p)) << p;
        expectUntouched(redStore, 5120, redStore.size());
        EXPECT_TRUE(device.commands(kCodeEnd).empty());
        rmspi::testing::setKernelDriver(&device_);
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
        capture.request.xResolution = c.xResolution;
        capture.request.yResolution = c.yResolution;
        capture.request.width600 = c.width600;
        capture.request.lines600 = c.lines600;
        EXPECT_FALSE(capture.run(planes));
        EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::Completed);
        expectUntouched(planes.red, 0, planes.red.size());
    }
    EXPECT_TRUE(device_.commands().empty());
}

// A capture of work already cancelled (a StopScan from another thread during StartScan's
// calibration) sends nothing and reads nothing, and says the cancel ended it.
TEST_F(CalibrationCapture, CancelledWorkSendsNothingAndFailsAsCancelled) {
    usb::CancelToken cancel;
    cancel.cancel();
    Planes planes(2 * 5120);
    Capture capture;
    capture.cancel = &cancel;
    EXPECT_FALSE(capture.run(planes));
    EXPECT_EQ(capture.result.readStatus, usb::TransferStatus::Cancelled);
    EXPECT_TRUE(device_.commands().empty());
    EXPECT_TRUE(device_.events().empty());
    expectUntouched(planes.blue, 0, planes.blue.size());
}

}  // namespace
}  // namespace rmspi::calibration
