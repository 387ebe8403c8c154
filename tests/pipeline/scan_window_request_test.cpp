// Tests of the scan window request (code 32) as it goes over the wire to the scanner.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "state/scanner_state.h"
#include "protocol/scan_window.h"
#include "rmspi.h"
#include "support/test_support.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 27 arguments after the four leading ones, named as the window command takes them.
struct WindowArguments {
    std::uint16_t xOrigin600 = 0, yOrigin600 = 0, sensorPixels = 0, spannedLines = 0;
    std::uint16_t xResolution = 600, linePixels = 0, lineCount = 0, colourCode = 4;
    std::uint16_t bitsPerSample = 8, formatBit5 = 0, formatBit8 = 0, formatBit9 = 0;
    std::uint16_t windowFlag = 0, formatField11 = 4, formatBit14 = 1, formatBit15 = 0;
    std::uint16_t byte20Bit0 = 0, byte20Bit1 = 0, byte20Bit2 = 0, byte20Bit3 = 0;
    std::uint16_t byte20High = 0, byte21Bit0 = 0, byte21Bit1 = 0, byte21High = 0;
    std::uint16_t yResolution = 600, tailWord = 16, windowVariant = 0;
};

class ScanWindowRequest : public ::testing::Test {
protected:
    // Opens the scanner with its firmware already running, so that the trace holds only
    // what the test sends after the open's own check.
    void open(const std::string& extra = "") {
        trace_ = test::useVirtualScanner("firmware=running;flag=U" + extra);
        ASSERT_NE(_Open(), 0);
        ASSERT_NE(scanner.deviceHandle, usb::kInvalidHandle);
    }
    void TearDown() override { _Close(); }

    bool send(const WindowArguments& a) {
        return ProcessCommandSetScanWindowN(
            nullptr, 0, scanner.deviceHandle, scanner.portType, a.xOrigin600, a.yOrigin600,
            a.sensorPixels, a.spannedLines, a.xResolution, a.linePixels, a.lineCount,
            a.colourCode, a.bitsPerSample, a.formatBit5, a.formatBit8, a.formatBit9,
            a.windowFlag, a.formatField11, a.formatBit14, a.formatBit15, a.byte20Bit0,
            a.byte20Bit1, a.byte20Bit2, a.byte20Bit3, a.byte20High, a.byte21Bit0, a.byte21Bit1,
            a.byte21High, a.yResolution, a.tailWord, a.windowVariant);
    }

    Bytes lastRequest() const {
        const auto lines = test::traceControls(trace_, 0);
        return lines.empty() ? Bytes{} : test::hexBytes(lines.back()[2]);
    }

    static std::uint16_t word(const Bytes& request, std::size_t offset) {
        return static_cast<std::uint16_t>(request[offset] | request[offset + 1] << 8);
    }

    std::string trace_;
};

TEST_F(ScanWindowRequest, ScanOfTwoThousandFiveHundredSixtyPixelsGoesOutByteForByte) {
    // A colour scan as StartScan programs it: 300 dpi, 100 lines + 4, transparency adapter,
    // window flag set, parameters set, scan option 2.
    open();
    WindowArguments a;
    a.xOrigin600 = 0x0042;  // 66 + 5118: the window ends at the sensor's last pixel
    a.yOrigin600 = 0x0304;
    a.sensorPixels = 5118;
    a.spannedLines = 0x0506;
    a.xResolution = 300;
    a.linePixels = 2560;
    a.lineCount = 100;
    a.windowFlag = 1;
    a.byte20Bit1 = 1;
    a.byte20Bit3 = 1;
    a.byte21High = 2;
    a.yResolution = 300;
    ASSERT_TRUE(send(a));

    Bytes expected(64, 0);
    const std::vector<std::uint8_t> head{
        32,   1,                // code, set by the exchange
        0x04, 0x03,             // y origin
        0x06, 0x05,             // lines spanned
        0x42, 0x00,             // x origin
        0xFE, 0x13,             // sensor pixels 5118
        0x84, 0x64,             // format: code 4, 8-bit, flag bit 10, field 4, bit 14
        0x2C, 0x01,             // x resolution 300
        120,  0,                // packets: 2560 x 3 / 64
        0x00, 0x0A,             // line bytes 2560
        0x2C, 0x01,             // raw lines 100 x 3
        0x0A,                   // byte 20: bits 1 and 3
        0x08,                   // byte 21: option 2 in bits 2..7
        0x2C, 0x01,             // y resolution 300
        16,   0};               // tail word
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_EQ(lastRequest(), expected);

    const vscan::DeviceStatus device = vscan::status();
    ASSERT_TRUE(device.window.has_value()) << "the scanner refused a consistent window";
    EXPECT_EQ(device.window->lineBytes, 2560);
    EXPECT_EQ(device.window->rawLines, 300);
}

TEST_F(ScanWindowRequest, OneColourWindowCountsEachLineOnce) {
    open();
    WindowArguments a;
    a.colourCode = 2;
    a.linePixels = 5120;
    a.lineCount = 14404;
    a.sensorPixels = 5120;
    a.spannedLines = 1;
    ASSERT_TRUE(send(a));
    const Bytes request = lastRequest();
    ASSERT_EQ(request.size(), 64u);
    EXPECT_EQ(word(request, 10) & 0x7, 2);
    EXPECT_EQ(word(request, 14), 80);     // 5120 / 64
    EXPECT_EQ(word(request, 16), 5120);
    EXPECT_EQ(word(request, 18), 14404);
}

TEST_F(ScanWindowRequest, EachArgumentLandsOnlyOnItsOwnBits) {
    // One argument at a time set to all ones: only its bit (or its field's width) may show.
    open();
    struct Case {
        const char* name;
        std::uint16_t WindowArguments::*argument;
        std::size_t byte;       // request byte of the bits
        std::uint16_t bits;     // expected bits (a 16-bit word at `byte` for the format word)
        bool isWord;
    };
    const Case cases[] = {
        {"format bit 5", &WindowArguments::formatBit5, 10, 1u << 5, true},
        {"format bit 8", &WindowArguments::formatBit8, 10, 1u << 8, true},
        {"format bit 9", &WindowArguments::formatBit9, 10, 1u << 9, true},
        {"window flag", &WindowArguments::windowFlag, 10, 1u << 10, true},
        {"format bit 15", &WindowArguments::formatBit15, 10, 1u << 15, true},
        {"byte 20 bit 0", &WindowArguments::byte20Bit0, 20, 0x01, false},
        {"byte 20 bit 1", &WindowArguments::byte20Bit1, 20, 0x02, false},
        {"byte 20 bit 2", &WindowArguments::byte20Bit2, 20, 0x04, false},
        {"byte 20 bit 3", &WindowArguments::byte20Bit3, 20, 0x08, false},
        {"byte 20 high field", &WindowArguments::byte20High, 20, 0xF0, false},
        {"byte 21 bit 0", &WindowArguments::byte21Bit0, 21, 0x01, false},
        {"byte 21 bit 1", &WindowArguments::byte21Bit1, 21, 0x02, false},
        {"byte 21 high field", &WindowArguments::byte21High, 21, 0xFC, false},
    };
    // The base window: every one-bit argument 0, field 11 0, bit 14 0: format holds the colour
    // code and the 8-bit sample format only.
    WindowArguments base;
    base.formatField11 = 0;
    base.formatBit14 = 0;
    base.linePixels = 64;
    base.lineCount = 1;
    for (const Case& c : cases) {
        WindowArguments a = base;
        a.*c.argument = 0xFFFF;
        send(a);
        const Bytes request = lastRequest();
        ASSERT_EQ(request.size(), 64u) << c.name;
        if (c.isWord) {
            EXPECT_EQ(word(request, 10), 0x0084 | c.bits) << c.name;
        } else {
            EXPECT_EQ(request[c.byte], c.bits) << c.name;
            EXPECT_EQ(request[c.byte == 20 ? 21 : 20], 0) << c.name;
            EXPECT_EQ(word(request, 10), 0x0084) << c.name;
        }
    }
    WindowArguments a = base;
    a.formatField11 = 0xFFFF;
    a.formatBit14 = 0xFFFF;
    a.colourCode = 0xFFFF;
    send(a);
    EXPECT_EQ(word(lastRequest(), 10), 0x7887);  // code 7, 8-bit format, field 7, bit 14
}

TEST_F(ScanWindowRequest, NothingOfEarlierCommandsGoesOut) {
    open();
    std::array<std::uint8_t, 62> filler;
    filler.fill(0xAA);
    ASSERT_TRUE(ProcessCommandSendUserCommand(nullptr, 0, scanner.deviceHandle, scanner.portType,
                                              115, filler.data(), 62, nullptr, 0));
    const WindowArguments zeros{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    send(zeros);  // the scanner may refuse this window; its bytes are what matter
    Bytes expected(64, 0);
    expected[0] = 32;
    expected[1] = 1;
    EXPECT_EQ(lastRequest(), expected);
}

TEST_F(ScanWindowRequest, RefusedWindowFails) {
    open(";refuse=32");
    WindowArguments a;
    a.linePixels = 2560;
    a.lineCount = 10;
    a.sensorPixels = 5118;
    a.xResolution = 300;
    a.yResolution = 300;
    EXPECT_FALSE(send(a));
    EXPECT_EQ(lastRequest().at(0), 32);
}

}  // namespace
}  // namespace rmspi::protocol
