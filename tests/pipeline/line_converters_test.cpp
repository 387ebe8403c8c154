// Tests of the line converters on ring slots filled by hand: bytes, hand-over, stop, failure.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "state/scanner_state.h"
#include "pipeline/line_converters.h"
#include "pipeline/scan_buffers.h"

namespace rmspi::pipeline {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Gamma = std::array<std::uint16_t, kGammaEntries>;

constexpr std::uint8_t kSentinel = 0xCC;

Gamma gammaOf(const std::function<std::uint16_t(int section, int value)>& entry) {
    Gamma table{};
    for (int section = 0; section < 3; ++section)
        for (int v = 0; v < 256; ++v) table[256 * section + v] = entry(section, v);
    return table;
}

const Gamma kIdentity = gammaOf([](int, int v) { return static_cast<std::uint16_t>(v); });

class Converters : public ::testing::Test {
protected:
    void SetUp() override {
        scanner.lineRing = AllocateScanBuffers(scanner.redLut, scanner.greenLut, scanner.blueLut,
                                               scanner.redLines, scanner.greenLines,
                                               scanner.blueLines);
        ASSERT_NE(scanner.lineRing, nullptr);
        std::memset(scanner.lineRing, 0, kRingBytes);
        useGamma(kIdentity);
        for (SlotFlags* flags :
             {&scanner.redSlotEmpty, &scanner.greenSlotEmpty, &scanner.blueSlotEmpty})
            for (auto& flag : *flags) flag.store(1);
        scanner.readLineIndex = 0;
        scanner.stopRequested.store(0);
        scanner.acquisitionFailed.store(0);
        scanner.redPos = 0;
        scanner.greenPos = 1;
        scanner.bluePos = 2;
    }
    void TearDown() override {
        scanner.gammaTable = nullptr;  // the test's own table
        ReleaseScanBuffers(scanner);
    }

    void useGamma(const Gamma& table) {
        gamma_ = table;
        scanner.gammaTable = gamma_.data();
        scanner.ownsGammaTable = 0;
    }

    // Mono geometry: `pixels` host pixels in raw lines of `rawPixels` (sequential ring).
    static void monoGeometry(std::uint16_t pixels, std::uint16_t rawPixels) {
        scanner.pixelsPerLine = pixels;
        scanner.rawLinePixels = rawPixels;
    }

    static void fillMono(int slot, const Bytes& raw, bool handOver = true) {
        std::memcpy(scanner.lineRing + slot * scanner.rawLinePixels, raw.data(), raw.size());
        if (handOver) scanner.redSlotEmpty[slot].store(0);
    }

    static void fillColour(int slot, const Bytes& red, const Bytes& green, const Bytes& blue) {
        std::memcpy(scanner.redLines[slot], red.data(), red.size());
        std::memcpy(scanner.greenLines[slot], green.data(), green.size());
        std::memcpy(scanner.blueLines[slot], blue.data(), blue.size());
        scanner.redSlotEmpty[slot].store(0);
        scanner.greenSlotEmpty[slot].store(0);
        scanner.blueSlotEmpty[slot].store(0);
    }

    // A host line with room for `bytes` and a few sentinel bytes behind it.
    static Bytes hostLine(std::size_t bytes) { return Bytes(bytes + 8, kSentinel); }

    static Bytes head(const Bytes& line, std::size_t bytes) {
        return Bytes(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(bytes));
    }

    static bool tailUntouched(const Bytes& line, std::size_t bytes) {
        for (std::size_t i = bytes; i < line.size(); ++i)
            if (line[i] != kSentinel) return false;
        return true;
    }

    Gamma gamma_{};
};

Bytes ramp(std::size_t count, int start, int step) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(start + step * static_cast<int>(i));
    return bytes;
}

// ---- Grey ----

TEST_F(Converters, GreyWithIdentityTablesDeliversTheLeadingRawPixelsOfItsSlot) {
    monoGeometry(40, 64);
    scanner.readLineIndex = 101;  // slot 1, which starts rawLinePixels into the ring
    fillMono(0, Bytes(64, 0xEE));
    const Bytes raw = ramp(64, 3, 5);
    fillMono(1, raw);
    Bytes line = hostLine(40);
    EXPECT_EQ(ConvertGreyLine(line.data()), 1);
    EXPECT_EQ(head(line, 40), head(raw, 40));
    EXPECT_TRUE(tailUntouched(line, 40));
    EXPECT_EQ(scanner.redSlotEmpty[1].load(), 1);  // emptied
    EXPECT_EQ(scanner.redSlotEmpty[0].load(), 0);  // another line's slot stays filled
    EXPECT_EQ(scanner.readLineIndex, 102);
}

TEST_F(Converters, GreyUsesEachPixelsGreenTableAndTheLowByteOfTheRedGammaSection) {
    monoGeometry(256, 256);
    for (int p = 0; p < 256; ++p) {
        for (int v = 0; v < 256; ++v) {
            scanner.greenLut[p][v] = static_cast<std::uint8_t>(v + p);
            scanner.redLut[p][v] = 0;
            scanner.blueLut[p][v] = 0;
        }
    }
    useGamma(gammaOf([](int section, int v) {
        return static_cast<std::uint16_t>(section == 0 ? 0xAB00 | (255 - v) : 0x0011);
    }));
    const Bytes raw = ramp(256, 7, 3);
    fillMono(0, raw);
    Bytes line = hostLine(256);
    ASSERT_EQ(ConvertGreyLineReference(line.data()), 1);
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t corrected = static_cast<std::uint8_t>(raw[i] + i);
        ASSERT_EQ(line[i], 255 - corrected) << "pixel " << i;
    }
    EXPECT_TRUE(tailUntouched(line, 256));
}

TEST_F(Converters, MissingGammaTableConvertsAsTheIdentity) {
    monoGeometry(8, 64);
    scanner.gammaTable = nullptr;
    const Bytes raw = ramp(64, 200, 1);
    fillMono(0, raw);
    Bytes line = hostLine(8);
    ASSERT_EQ(ConvertGreyLine(line.data()), 1);
    EXPECT_EQ(head(line, 8), head(raw, 8));
}

// ---- Lineart ----

struct LineartCase {
    const char* what;
    std::uint16_t threshold;
    Bytes raw;        // 8 pixels
    std::uint8_t bits;
};

TEST_F(Converters, LineartSetsABitOnlyAboveTheThreshold) {
    monoGeometry(8, 64);
    const LineartCase cases[] = {
        {"threshold 0: any value of 1 or more", 0, {0, 1, 2, 0, 255, 0, 128, 1}, 0b01101011},
        {"threshold 255: nothing", 255, {255, 255, 254, 0, 255, 1, 128, 255}, 0},
        {"threshold above 255: nothing", 300, {255, 255, 255, 255, 255, 255, 255, 255}, 0},
        {"equal to the threshold gives 0", 128, {128, 129, 127, 128, 200, 128, 128, 129},
         0b01001001},
    };
    for (const LineartCase& c : cases) {
        scanner.threshold = c.threshold;
        scanner.readLineIndex = 0;
        fillMono(0, c.raw);
        Bytes line = hostLine(1);
        ASSERT_EQ(ConvertLineartLine(line.data()), 1) << c.what;
        EXPECT_EQ(line[0], c.bits) << c.what;
        EXPECT_TRUE(tailUntouched(line, 1)) << c.what;
    }
}

TEST_F(Converters, LineartPacksMostSignificantBitFirstIntoExactlyAnEighthOfThePixels) {
    monoGeometry(16, 64);
    scanner.threshold = 100;
    struct Case {
        int brightPixel;
        std::uint8_t first, second;
    };
    for (const Case c : {Case{0, 0x80, 0x00}, Case{7, 0x01, 0x00}, Case{8, 0x00, 0x80},
                         Case{9, 0x00, 0x40}, Case{15, 0x00, 0x01}}) {
        Bytes raw(64, 0);
        raw[c.brightPixel] = 255;
        raw[16] = 255;  // beyond the host line: must not show
        scanner.readLineIndex = 0;
        fillMono(0, raw);
        Bytes line = hostLine(2);
        ASSERT_EQ(ConvertLineartLine(line.data()), 1);
        EXPECT_EQ(line[0], c.first) << c.brightPixel;
        EXPECT_EQ(line[1], c.second) << c.brightPixel;
        EXPECT_TRUE(tailUntouched(line, 2)) << c.brightPixel;
    }
}

TEST_F(Converters, LineartJudgesTheGreenCorrectedValueAndIgnoresGamma) {
    monoGeometry(8, 64);
    scanner.threshold = 127;
    for (int p = 0; p < 8; ++p) {
        for (int v = 0; v < 256; ++v) {
            scanner.greenLut[p][v] = static_cast<std::uint8_t>(255 - v);  // inverts
            scanner.redLut[p][v] = 255;
            scanner.blueLut[p][v] = 255;
        }
    }
    useGamma(gammaOf([](int, int) { return std::uint16_t{0}; }));
    fillMono(0, {0, 255, 0, 255, 200, 100, 128, 127});
    Bytes line = hostLine(1);
    ASSERT_EQ(ConvertLineartLineReference(line.data()), 1);
    EXPECT_EQ(line[0], 0b10100101);
}

// ---- 24-bit colour ----

TEST_F(Converters, Colour24WithIdentitiesDeliversRawBytesInTheRequestedOrder) {
    scanner.pixelsPerLine = 5;
    const Bytes red{10, 11, 12, 13, 14}, green{20, 21, 22, 23, 24}, blue{30, 31, 32, 33, 34};

    fillColour(0, red, green, blue);
    Bytes rgb = hostLine(15);
    ASSERT_EQ(ConvertColour24Line(rgb.data()), 1);
    EXPECT_EQ(head(rgb, 15), (Bytes{10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33, 14, 24, 34}));
    EXPECT_TRUE(tailUntouched(rgb, 15));

    scanner.redPos = 2;
    scanner.bluePos = 0;
    fillColour(1, red, green, blue);
    Bytes bgr = hostLine(15);
    ASSERT_EQ(ConvertColour24Line(bgr.data()), 1);
    EXPECT_EQ(head(bgr, 15), (Bytes{30, 20, 10, 31, 21, 11, 32, 22, 12, 33, 23, 13, 34, 24, 14}));
    for (int s : {0, 1}) {
        EXPECT_EQ(scanner.redSlotEmpty[s].load(), 1);
        EXPECT_EQ(scanner.greenSlotEmpty[s].load(), 1);
        EXPECT_EQ(scanner.blueSlotEmpty[s].load(), 1);
    }
    EXPECT_EQ(scanner.readLineIndex, 2);
}

TEST_F(Converters, Colour24UsesEachColoursTablesAndGammaSection) {
    const int pixels = 300;
    scanner.pixelsPerLine = pixels;
    for (int p = 0; p < pixels; ++p) {
        for (int v = 0; v < 256; ++v) {
            scanner.redLut[p][v] = static_cast<std::uint8_t>(v ^ 0x55);
            scanner.greenLut[p][v] = static_cast<std::uint8_t>(v + p);
            scanner.blueLut[p][v] = static_cast<std::uint8_t>(255 - v);
        }
    }
    // Sections told apart by their low bytes; high bytes must never show.
    useGamma(gammaOf([](int section, int v) {
        return static_cast<std::uint16_t>(0x7700 | ((v + 40 * section) & 0xFF));
    }));
    const Bytes red = ramp(pixels, 1, 1), green = ramp(pixels, 50, 3), blue = ramp(pixels, 9, 7);
    fillColour(0, red, green, blue);
    Bytes line = hostLine(3 * pixels);
    ASSERT_EQ(ConvertColour24LineReference(line.data()), 1);
    for (int i = 0; i < pixels; ++i) {
        const int r = (red[i] ^ 0x55) & 0xFF;
        const int g = (green[i] + i) & 0xFF;
        const int b = 255 - blue[i];
        ASSERT_EQ(line[3 * i], r & 0xFF) << i;
        ASSERT_EQ(line[3 * i + 1], (g + 40) & 0xFF) << i;
        ASSERT_EQ(line[3 * i + 2], (b + 80) & 0xFF) << i;
    }
    EXPECT_TRUE(tailUntouched(line, 3 * pixels));
}

// ---- 48-bit colour ----

struct Sample48Case {
    const char* what;
    std::uint16_t gamma;  // the gamma value g (entry for the raw byte)
    std::uint16_t white;  // the white sum W
    std::uint16_t sample;
};

// With identity tables and a gamma table whose red section maps raw v to `entry`, one pixel.
TEST_F(Converters, Colour48ScalesGammaOverTheMeanWhiteClippedAtFullScale) {
    const Sample48Case cases[] = {
        {"half the mean white", 100, 51200, 32767},
        {"equal to the mean white", 200, 51200, 65535},
        {"255 against a white sum of 255 x 256", 255, 65280, 65535},
        {"above the mean white is clipped", 250, 51200, 65535},
        {"whole 16-bit gamma entries are used", 1000, 65535, 65535},
        {"ratio rounded down in single precision", 1, 65535, 255},
        {"ratio rounded down in single precision, larger", 100, 65535, 25599},
        {"ratio 0.768 in single precision", 3, 1000, 50330},
        {"zero stays zero", 0, 51200, 0},
        {"white sum 0 and a value: full scale", 5, 0, 65535},
        {"white sum 0 and zero: zero", 0, 0, 0},
    };
    scanner.pixelsPerLine = 1;
    ASSERT_TRUE(AllocateWhiteSums(scanner, 64));
    for (const Sample48Case& c : cases) {
        // The raw byte 7 of every colour maps to g in all three gamma sections.
        useGamma(gammaOf([&](int, int v) { return v == 7 ? c.gamma : std::uint16_t{0}; }));
        scanner.redNorm[0] = c.white;
        scanner.greenNorm[0] = c.white;
        scanner.blueNorm[0] = c.white;
        scanner.readLineIndex = 0;
        fillColour(0, {7}, {7}, {7});
        Bytes line = hostLine(6);
        ASSERT_EQ(ConvertColour48Line(line.data()), 1) << c.what;
        const Bytes sample{static_cast<std::uint8_t>(c.sample & 0xFF),
                           static_cast<std::uint8_t>(c.sample >> 8)};
        const Bytes expected{sample[0], sample[1], sample[0], sample[1], sample[0], sample[1]};
        EXPECT_EQ(head(line, 6), expected) << c.what;
        EXPECT_TRUE(tailUntouched(line, 6)) << c.what;
    }
}

TEST_F(Converters, Colour48PlacesLittleEndianSamplesByColourAndPosition) {
    scanner.pixelsPerLine = 2;
    ASSERT_TRUE(AllocateWhiteSums(scanner, 64));
    // Per pixel and colour a different white sum; identity gamma and tables.
    // Pixel 0: red 100/51200 -> 32767 (0x7FFF), green 200/51200 -> 65535, blue 0 -> 0.
    // Pixel 1: red 1/65535 -> 255 (0x00FF), green 100/65535 -> 25599 (0x63FF), blue 5/0 -> full.
    const std::uint16_t redWhite[] = {51200, 65535}, greenWhite[] = {51200, 65535},
                        blueWhite[] = {51200, 0};
    for (int p = 0; p < 2; ++p) {
        scanner.redNorm[p] = redWhite[p];
        scanner.greenNorm[p] = greenWhite[p];
        scanner.blueNorm[p] = blueWhite[p];
    }
    fillColour(0, {100, 1}, {200, 100}, {0, 5});
    Bytes rgb = hostLine(12);
    ASSERT_EQ(ConvertColour48Line(rgb.data()), 1);
    EXPECT_EQ(head(rgb, 12),
              (Bytes{0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x63, 0xFF, 0xFF}));

    scanner.redPos = 2;
    scanner.bluePos = 0;
    fillColour(1, {100, 1}, {200, 100}, {0, 5});
    Bytes bgr = hostLine(12);
    ASSERT_EQ(ConvertColour48Line(bgr.data()), 1);
    EXPECT_EQ(head(bgr, 12),
              (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x63, 0xFF, 0x00}));
    EXPECT_TRUE(tailUntouched(bgr, 12));
}

TEST_F(Converters, Colour48WithoutWhiteSumsDeliversFullScaleForAnyValue) {
    scanner.pixelsPerLine = 2;
    ASSERT_EQ(scanner.redNorm, nullptr);
    fillColour(0, {0, 1}, {2, 0}, {255, 0});
    Bytes line = hostLine(12);
    ASSERT_EQ(ConvertColour48Line(line.data()), 1);
    EXPECT_EQ(head(line, 12),
              (Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

// ---- Hand-over: failure, stop, missing buffers ----

struct ConverterEntry {
    const char* name;
    int (*convert)(std::uint8_t*);
    bool colour;
};
const ConverterEntry kConverters[] = {
    {"lineart", ConvertLineartLine, false},
    {"grey", ConvertGreyLine, false},
    {"colour 24", ConvertColour24Line, true},
    {"colour 48", ConvertColour48Line, true},
};

// The host line's bytes of each converter for 64 pixels.
std::size_t lineBytesOf(const ConverterEntry& c) {
    if (c.convert == ConvertLineartLine) return 8;
    if (c.convert == ConvertGreyLine) return 64;
    return c.convert == ConvertColour24Line ? 3 * 64 : 6 * 64;
}

TEST_F(Converters, AfterAFailureHandedOverLinesAreDeliveredAndNoneIsWaitedFor) {
    monoGeometry(64, 64);
    for (const ConverterEntry& c : kConverters) {
        // The slot is not filled and a stop is requested as well: had the converter waited,
        // the stop would have made it return 1.
        scanner.acquisitionFailed.store(1);
        scanner.stopRequested.store(1);
        scanner.readLineIndex = 7;
        Bytes line = hostLine(lineBytesOf(c));
        EXPECT_EQ(c.convert(line.data()), 0) << c.name;
        EXPECT_TRUE(tailUntouched(line, 0)) << c.name;
        EXPECT_EQ(scanner.readLineIndex, 7) << c.name;

        // A line the thread handed over before it failed is still delivered whole: converted,
        // its slot emptied, the index moved on to the next line, which never came.
        scanner.stopRequested.store(0);
        fillMono(7, Bytes(64, 1));
        fillColour(7, Bytes(64, 1), Bytes(64, 1), Bytes(64, 1));
        EXPECT_EQ(c.convert(line.data()), 1) << c.name;
        EXPECT_FALSE(tailUntouched(line, 0)) << c.name;
        EXPECT_TRUE(tailUntouched(line, lineBytesOf(c))) << c.name;
        EXPECT_EQ(scanner.redSlotEmpty[7].load(), 1) << c.name;
        EXPECT_EQ(scanner.readLineIndex, 8) << c.name;
        Bytes next = hostLine(lineBytesOf(c));
        EXPECT_EQ(c.convert(next.data()), 0) << c.name;
        EXPECT_TRUE(tailUntouched(next, 0)) << c.name;
        EXPECT_EQ(scanner.readLineIndex, 8) << c.name;
    }
}

TEST_F(Converters, StopWhileWaitingLeavesMonoLinesUntouched) {
    monoGeometry(64, 64);
    scanner.stopRequested.store(1);
    for (const ConverterEntry& c : kConverters) {
        if (c.colour) continue;
        scanner.readLineIndex = 3;
        Bytes line = hostLine(8);
        EXPECT_EQ(c.convert(line.data()), 1) << c.name;
        EXPECT_TRUE(tailUntouched(line, 0)) << c.name;
        EXPECT_EQ(scanner.readLineIndex, 3) << c.name;
        EXPECT_EQ(scanner.redSlotEmpty[3].load(), 1) << c.name;
    }
}

TEST_F(Converters, StopWhileWaitingConvertsTheColourSlotWithMissingPlanesAsZeros) {
    scanner.pixelsPerLine = 3;
    // Zero raw bytes show as the section offsets below; garbage would show as itself.
    useGamma(gammaOf([](int section, int v) {
        return static_cast<std::uint16_t>((v + 10 * (section + 1)) & 0xFF);
    }));
    const int slot = 4;
    scanner.readLineIndex = slot;
    std::memset(scanner.redLines[slot], 0x77, 3);   // not handed over: being written
    std::memset(scanner.blueLines[slot], 0x77, 3);  // not handed over
    const Bytes green{1, 2, 3};
    std::memcpy(scanner.greenLines[slot], green.data(), 3);
    scanner.greenSlotEmpty[slot].store(0);  // handed over
    scanner.stopRequested.store(1);

    Bytes line = hostLine(9);
    ASSERT_EQ(ConvertColour24Line(line.data()), 1);
    EXPECT_EQ(head(line, 9), (Bytes{10, 21, 30, 10, 22, 30, 10, 23, 30}));
    EXPECT_EQ(scanner.redSlotEmpty[slot].load(), 1);
    EXPECT_EQ(scanner.greenSlotEmpty[slot].load(), 1);
    EXPECT_EQ(scanner.blueSlotEmpty[slot].load(), 1);
    EXPECT_EQ(scanner.readLineIndex, slot + 1);
}

TEST_F(Converters, ReadyLineIsConvertedEvenWhenAStopIsRequested) {
    monoGeometry(4, 64);
    scanner.stopRequested.store(1);
    fillMono(0, {9, 8, 7, 6});
    Bytes line = hostLine(4);
    ASSERT_EQ(ConvertGreyLine(line.data()), 1);
    EXPECT_EQ(head(line, 4), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(scanner.readLineIndex, 1);
}

TEST_F(Converters, LineIndexWrapsAtSixteenBits) {
    monoGeometry(4, 64);
    scanner.readLineIndex = 65535;  // slot 35
    fillMono(35, {1, 2, 3, 4});
    Bytes line = hostLine(4);
    ASSERT_EQ(ConvertGreyLine(line.data()), 1);
    EXPECT_EQ(head(line, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(scanner.readLineIndex, 0);
}

TEST_F(Converters, NoScanBuffersMeansNoLineCanArrive) {
    ReleaseScanBuffers(scanner);
    monoGeometry(64, 64);
    for (const ConverterEntry& c : kConverters) {
        Bytes line = hostLine(0);
        EXPECT_EQ(c.convert(line.data()), 0) << c.name;
        EXPECT_TRUE(tailUntouched(line, 0)) << c.name;
    }
}

TEST_F(Converters, OversizedGeometryStaysInsideTheRingAndTables) {
    // Fields no SetParameters leaves behind; the converter must still read only its ring.
    scanner.pixelsPerLine = 6000;
    scanner.rawLinePixels = 6000;
    scanner.readLineIndex = 99;
    scanner.redSlotEmpty[99].store(0);
    Bytes line = hostLine(kMaxRawLinePixels);
    EXPECT_EQ(ConvertGreyLine(line.data()), 1);
    EXPECT_TRUE(tailUntouched(line, kMaxRawLinePixels));
}

}  // namespace
}  // namespace rmspi::pipeline
