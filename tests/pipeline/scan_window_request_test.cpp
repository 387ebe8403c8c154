// Tests of the scan window request (code 32): the ScanWindow record's encoding, its decoding,
// and the request as it goes over the wire to the scanner.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/scan_window.h"
#include "rmspi.h"
#include "state/scanner_state.h"
#include "support/test_support.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A window as the scans program one: 600 dpi both ways, three colours of 8 bits, the
// kernel-driver port in field 11, bit 14 and the tail word 16. The record's own defaults are
// zeros; these tests start from what the library sends.
ScanWindow scanLikeWindow() {
    ScanWindow w;
    w.xResolution = 600;
    w.colourCode = 4;
    w.bitsPerSample = 8;
    w.formatField11 = 4;
    w.formatBit14 = 1;
    w.yResolution = 600;
    w.tailWord = 16;
    return w;
}

// Every field of the record, for comparing two of them field by field.
using Field = std::uint16_t ScanWindow::*;
struct NamedField {
    const char* name;
    Field field;
};
constexpr NamedField kFields[] = {
    {"xOrigin600", &ScanWindow::xOrigin600},     {"yOrigin600", &ScanWindow::yOrigin600},
    {"sensorPixels", &ScanWindow::sensorPixels}, {"spannedLines", &ScanWindow::spannedLines},
    {"xResolution", &ScanWindow::xResolution},   {"linePixels", &ScanWindow::linePixels},
    {"lineCount", &ScanWindow::lineCount},       {"colourCode", &ScanWindow::colourCode},
    {"bitsPerSample", &ScanWindow::bitsPerSample}, {"formatBit5", &ScanWindow::formatBit5},
    {"formatBit8", &ScanWindow::formatBit8},     {"formatBit9", &ScanWindow::formatBit9},
    {"windowFlag", &ScanWindow::windowFlag},     {"formatField11", &ScanWindow::formatField11},
    {"formatBit14", &ScanWindow::formatBit14},   {"formatBit15", &ScanWindow::formatBit15},
    {"byte20Bit0", &ScanWindow::byte20Bit0},     {"adapterLamp", &ScanWindow::adapterLamp},
    {"targetLamp", &ScanWindow::targetLamp},     {"byte20Bit3", &ScanWindow::byte20Bit3},
    {"byte20High", &ScanWindow::byte20High},     {"dark", &ScanWindow::dark},
    {"byte21Bit1", &ScanWindow::byte21Bit1},     {"scanOptions", &ScanWindow::scanOptions},
    {"yResolution", &ScanWindow::yResolution},   {"tailWord", &ScanWindow::tailWord},
    {"windowVariant", &ScanWindow::windowVariant},
};

void expectSameWindow(const ScanWindow& got, const ScanWindow& expected, const std::string& what) {
    for (const NamedField& f : kFields)
        EXPECT_EQ(got.*f.field, expected.*f.field) << what << ": " << f.name;
}

Block encoded(const ScanWindow& w, std::uint8_t fill = 0) {
    Block block;
    block.fill(fill);
    w.encode(block);
    return block;
}

std::uint16_t word(const Block& request, std::size_t offset) {
    return static_cast<std::uint16_t>(request[offset] | request[offset + 1] << 8);
}

class ScanWindowRequest : public ::testing::Test {
protected:
    // Opens the scanner with its firmware already running, so that the trace holds only
    // what the test sends after the open's own check.
    void open(const std::string& extra = "") {
        trace_ = test::useVirtualScanner("firmware=running;flag=U" + extra);
        ASSERT_NE(_Open(), 0);
        ASSERT_NE(scanner.session.deviceHandle, usb::kInvalidHandle);
    }
    void TearDown() override { _Close(); }

    static bool send(const ScanWindow& w) {
        return ProcessCommandSetScanWindowN(scanner.session.target(), w);
    }

    Bytes lastRequest() const {
        const auto lines = test::traceControls(trace_, 0);
        return lines.empty() ? Bytes{} : test::hexBytes(lines.back()[2]);
    }

    std::string trace_;
};

// A colour scan as StartScan programs it: 300 dpi, 100 lines + 4, transparency adapter,
// window flag set, parameters set, scan option 2.
ScanWindow adapterScanWindow() {
    ScanWindow w = scanLikeWindow();
    w.xOrigin600 = 0x0042;  // 66 + 5118: the window ends at the sensor's last pixel
    w.yOrigin600 = 0x0304;
    w.sensorPixels = 5118;
    w.spannedLines = 0x0506;
    w.xResolution = 300;
    w.linePixels = 2560;
    w.lineCount = 100;
    w.windowFlag = 1;
    w.adapterLamp = 1;
    w.byte20Bit3 = 1;
    w.scanOptions = 2;
    w.yResolution = 300;
    return w;
}

TEST_F(ScanWindowRequest, ScanOfTwoThousandFiveHundredSixtyPixelsGoesOutByteForByte) {
    open();
    const ScanWindow w = adapterScanWindow();
    ASSERT_TRUE(send(w));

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
    const Bytes sent = lastRequest();
    EXPECT_EQ(sent, expected);

    // What went out reads back as the window that was sent.
    ASSERT_EQ(sent.size(), kBlockSize);
    Block wire{};
    std::copy(sent.begin(), sent.end(), wire.begin());
    expectSameWindow(ScanWindow::decode(wire), w, "the request on the wire");

    const vscan::DeviceStatus device = vscan::status();
    ASSERT_TRUE(device.window.has_value()) << "the scanner refused a consistent window";
    EXPECT_EQ(device.window->lineBytes, 2560);
    EXPECT_EQ(device.window->rawLines, 300);
}

TEST_F(ScanWindowRequest, OneColourWindowCountsEachLineOnce) {
    open();
    ScanWindow w = scanLikeWindow();
    w.colourCode = 2;
    w.linePixels = 5120;
    w.lineCount = 14404;
    w.sensorPixels = 5120;
    w.spannedLines = 1;
    ASSERT_TRUE(send(w));
    const Bytes sent = lastRequest();
    ASSERT_EQ(sent.size(), kBlockSize);
    Block request{};
    std::copy(sent.begin(), sent.end(), request.begin());
    EXPECT_EQ(word(request, 10) & 0x7, 2);
    EXPECT_EQ(word(request, 14), 80);     // 5120 / 64
    EXPECT_EQ(word(request, 16), 5120);
    EXPECT_EQ(word(request, 18), 14404);
}

TEST(ScanWindowEncoding, EachFieldLandsOnlyOnItsOwnBits) {
    // One field at a time set to all ones: its bits (or its field's width) show, and nothing
    // else of the request changes.
    struct Case {
        const char* name;
        Field field;
        std::size_t byte;   // first request byte of the bits
        std::uint16_t bits; // the bits (of the little-endian word at `byte` when isWord)
        bool isWord;
    };
    const Case cases[] = {
        {"y origin", &ScanWindow::yOrigin600, 2, 0xFFFF, true},
        {"spanned lines", &ScanWindow::spannedLines, 4, 0xFFFF, true},
        {"x origin", &ScanWindow::xOrigin600, 6, 0xFFFF, true},
        {"sensor pixels", &ScanWindow::sensorPixels, 8, 0xFFFF, true},
        {"format bit 5", &ScanWindow::formatBit5, 10, 1u << 5, true},
        {"format bit 8", &ScanWindow::formatBit8, 10, 1u << 8, true},
        {"format bit 9", &ScanWindow::formatBit9, 10, 1u << 9, true},
        {"window flag", &ScanWindow::windowFlag, 10, 1u << 10, true},
        {"format bit 15", &ScanWindow::formatBit15, 10, 1u << 15, true},
        {"x resolution", &ScanWindow::xResolution, 12, 0xFFFF, true},
        {"byte 20 bit 0", &ScanWindow::byte20Bit0, 20, 0x01, false},
        {"adapter lamp (byte 20 bit 1)", &ScanWindow::adapterLamp, 20, 0x02, false},
        {"target lamp (byte 20 bit 2)", &ScanWindow::targetLamp, 20, 0x04, false},
        {"byte 20 bit 3", &ScanWindow::byte20Bit3, 20, 0x08, false},
        {"byte 20 high field", &ScanWindow::byte20High, 20, 0xF0, false},
        {"dark (byte 21 bit 0)", &ScanWindow::dark, 21, 0x01, false},
        {"byte 21 bit 1", &ScanWindow::byte21Bit1, 21, 0x02, false},
        {"scan options (byte 21 high field)", &ScanWindow::scanOptions, 21, 0xFC, false},
        {"y resolution", &ScanWindow::yResolution, 22, 0xFFFF, true},
        {"tail word", &ScanWindow::tailWord, 24, 0xFFFF, true},
        {"window variant (not on the wire)", &ScanWindow::windowVariant, 0, 0, false},
    };
    // The base window: every one-bit field 0, field 11 0, bit 14 0: the format holds the
    // colour code and the 8-bit sample format only.
    ScanWindow base = scanLikeWindow();
    base.formatField11 = 0;
    base.formatBit14 = 0;
    base.linePixels = 64;
    base.lineCount = 1;
    // Bytes outside 2..25 are the exchange's: encode leaves them as they were.
    for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xA5}}) {
        const Block before = encoded(base, fill);
        EXPECT_EQ(word(before, 10), 0x0084);
        for (const Case& c : cases) {
            ScanWindow w = base;
            w.*c.field = 0xFFFF;
            const Block after = encoded(w, fill);
            Block mask{};
            if (c.isWord) {
                mask[c.byte] = static_cast<std::uint8_t>(c.bits & 0xFF);
                mask[c.byte + 1] = static_cast<std::uint8_t>(c.bits >> 8);
            } else {
                mask[c.byte] = static_cast<std::uint8_t>(c.bits);
            }
            for (std::size_t i = 0; i < kBlockSize; ++i) {
                EXPECT_EQ(after[i] & mask[i], mask[i]) << c.name << ", byte " << i;
                EXPECT_EQ(after[i] & ~mask[i] & 0xFF, before[i] & ~mask[i] & 0xFF)
                    << c.name << ", byte " << i << " (fill " << int{fill} << ")";
            }
        }
    }
    ScanWindow w = base;
    w.formatField11 = 0xFFFF;
    w.formatBit14 = 0xFFFF;
    w.colourCode = 0xFFFF;
    EXPECT_EQ(word(encoded(w), 10), 0x7887);  // code 7, 8-bit format, field 7, bit 14
}

TEST(ScanWindowEncoding, DecodeReadsBackWhatEncodeWrote) {
    // Windows whose every field fits its bits (flags 0 or 1, 8 bits per sample, windowVariant
    // 0, which is not on the wire) come back field for field: the windows the library sends,
    // and windows of values drawn over each field's whole width.
    std::vector<ScanWindow> windows{scanLikeWindow(), adapterScanWindow()};
    ScanWindow oneColour = scanLikeWindow();
    oneColour.colourCode = 2;
    oneColour.linePixels = 5120;
    oneColour.lineCount = 14404;
    oneColour.dark = 1;
    oneColour.targetLamp = 1;
    windows.push_back(oneColour);
    std::uint32_t state = 12345;
    const auto next = [&state](std::uint32_t limit) {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint16_t>((state >> 8) % limit);
    };
    for (int k = 0; k < 2000; ++k) {
        ScanWindow w;
        w.xOrigin600 = next(65536);
        w.yOrigin600 = next(65536);
        w.sensorPixels = next(65536);
        w.spannedLines = next(65536);
        w.xResolution = next(65536);
        w.colourCode = next(8);
        w.bitsPerSample = 8;
        w.linePixels = next(65536);
        // Raw lines (every colour's) are one 16-bit word.
        w.lineCount = next(w.colourCode == 4 ? 21846 : 65536);
        for (Field flag : {&ScanWindow::formatBit5, &ScanWindow::formatBit8,
                           &ScanWindow::formatBit9, &ScanWindow::windowFlag,
                           &ScanWindow::formatBit14, &ScanWindow::formatBit15,
                           &ScanWindow::byte20Bit0, &ScanWindow::adapterLamp,
                           &ScanWindow::targetLamp, &ScanWindow::byte20Bit3, &ScanWindow::dark,
                           &ScanWindow::byte21Bit1})
            w.*flag = next(2);
        w.formatField11 = next(8);
        w.byte20High = next(16);
        w.scanOptions = next(64);
        w.yResolution = next(65536);
        w.tailWord = next(65536);
        windows.push_back(w);
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const ScanWindow back = ScanWindow::decode(encoded(windows[i]));
        expectSameWindow(back, windows[i], "window " + std::to_string(i));
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(ScanWindowRequest, NothingOfEarlierCommandsGoesOut) {
    open();
    std::array<std::uint8_t, 62> filler;
    filler.fill(0xAA);
    ASSERT_TRUE(ProcessCommandSendUserCommand(scanner.session.target(), 115, filler, {}));
    ScanWindow zeros;
    zeros.bitsPerSample = 0;
    send(zeros);  // the scanner may refuse this window; its bytes are what matter
    Bytes expected(64, 0);
    expected[0] = 32;
    expected[1] = 1;
    EXPECT_EQ(lastRequest(), expected);
}

TEST_F(ScanWindowRequest, RefusedWindowFails) {
    open(";refuse=32");
    ScanWindow w = scanLikeWindow();
    w.linePixels = 2560;
    w.lineCount = 10;
    w.sensorPixels = 5118;
    w.xResolution = 300;
    w.yResolution = 300;
    EXPECT_FALSE(send(w));
    EXPECT_EQ(lastRequest().at(0), 32);
}

}  // namespace
}  // namespace rmspi::protocol
