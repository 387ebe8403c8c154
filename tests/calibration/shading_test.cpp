// Tests of the shading calibration: trimmed means, the flatbed and transparency table rules,
// and the white and dark captures the tables are computed from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "calibration/calibration_capture.h"
#include "calibration/shading.h"
#include "pipeline/fast_correction.h"
#include "state/scanner_state.h"
#include "support/scripted_scanner.h"
#include "testing/test_hooks.h"

namespace rmspi::calibration {
namespace {

using test::Colour;
using test::ReadFault;
using test::SampleContext;
using Table = std::array<std::uint8_t, 256>;

// Entry v of a flatbed table in exact arithmetic: floor((v - D) x 255 / (W - D) + 1/2),
// clamped to 0..255; the identity when W = D. Every quotient that is not a half-integer lies
// at least 1 / (2 x 255) away from one, far more than single precision can be off by at these
// magnitudes, so the float rule gives exactly this.
int exactFlatbedEntry(int v, int white, int dark) {
    if (white == dark) return v;
    long numerator = 2L * (v - dark) * 255 + (white - dark);
    long denominator = 2L * (white - dark);
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    const long floored = numerator >= 0 ? numerator / denominator
                                        : -((-numerator + denominator - 1) / denominator);
    return static_cast<int>(std::clamp<long>(floored, 0, 255));
}

// Entry v of a transparency table in exact arithmetic: floor((v - D) x 255 / ((W - D) x
// factor / 100)), clamped to 0..255, with W = 255 for a level below 120 (a factor of 0 gives
// 255 above the dark level, 0 at and below it). Exact for the factors the tests use (0, 50,
// 100, 150, 200: F is exact in single precision), for the same reason as above.
int exactTransparencyEntry(int v, int white, int dark, int factor) {
    if (white < 120) white = 255;
    if (v <= dark) return 0;
    if (factor == 0) return 255;
    const long entry = 100L * 255 * (v - dark) / (static_cast<long>(white - dark) * factor);
    return static_cast<int>(std::min<long>(255, entry));
}

Table flatbed(std::uint32_t white, std::uint32_t dark) {
    Table t{};
    fillFlatbedTable(white, dark, t.data());
    return t;
}

Table transparency(std::uint32_t white, std::uint16_t factor, std::uint32_t dark = 0) {
    Table t{};
    fillTransparencyTable(white, dark, factor, t.data());
    return t;
}

// ---------------------------------------------------------------------------------------------
// Sorting and the trimmed mean

TEST(SortSamples, SortsAscendingInPlace) {
    std::vector<std::uint16_t> samples{5, 65535, 0, 7, 7, 300, 1};
    SortSamples(samples);
    EXPECT_EQ(samples, (std::vector<std::uint16_t>{0, 1, 5, 7, 7, 300, 65535}));
    std::vector<std::uint16_t> only{9};
    SortSamples(only);
    EXPECT_EQ(only, std::vector<std::uint16_t>{9});
}

TEST(TrimmedMean, MeanOfTheRanksFromTwentyToEightyPercentTruncated) {
    struct Case {
        std::uint16_t lines;
        int base, step;    // the sample of rank r is base + step x r ...
        int lo, hi;        // ... plus 1 for ranks lo to hi - 1
        std::uint32_t mean;
    };
    // Sums worked out by hand: n = 40, ranks 8..32: 25 x 10 + 5 x 500 + 24 = 2774, / 25.
    // n = 20, ranks 4..16: 130 + 1300 + 12 = 1442, / 13. n = 5, ranks 1..4: 440 + 3 = 443, / 4.
    // n = 100, ranks 20..80: 610 + 6100 + 60 = 6770, / 61. Every mean is 110.9.. or so: a
    // rounding division would give 111, a rank off by one something else again.
    for (const Case& c : {Case{40, 10, 5, 8, 32, 110}, Case{20, 10, 10, 4, 16, 110},
                          Case{5, 10, 40, 1, 4, 110}, Case{100, 10, 2, 20, 80, 110},
                          Case{1, 77, 0, 0, 0, 77}}) {
        SCOPED_TRACE(c.lines);
        // Pixel 1 of 3; its neighbours hold 0 and 255 to show a wrong stride.
        constexpr std::uint16_t kPixels = 3;
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(kPixels) * c.lines);
        for (int rank = 0; rank < c.lines; ++rank) {
            const int line = (rank * 7) % c.lines;  // the samples arrive unsorted
            const int value = c.base + c.step * rank + (rank >= c.lo && rank < c.hi ? 1 : 0);
            plane[static_cast<std::size_t>(line) * kPixels] = 0;
            plane[static_cast<std::size_t>(line) * kPixels + 1] = static_cast<std::uint8_t>(value);
            plane[static_cast<std::size_t>(line) * kPixels + 2] = 255;
        }
        EXPECT_EQ(TrimmedMean(plane.data(), kPixels, c.lines, 1), c.mean);
    }
}

// ---------------------------------------------------------------------------------------------
// Table rules

TEST(FlatbedTable, WhiteTwoHundredDarkTwenty) {
    const Table t = flatbed(200, 20);
    EXPECT_EQ(t[20], 0);
    EXPECT_EQ(t[110], 128);  // 127.5 + 0.5
    EXPECT_EQ(t[200], 255);
    EXPECT_EQ(t[21], 1);     // 1.42 + 0.5
    EXPECT_EQ(t[199], 254);  // 253.58 + 0.5
    for (int v = 0; v < 20; ++v) EXPECT_EQ(t[v], 0) << v;
    for (int v = 201; v < 256; ++v) EXPECT_EQ(t[v], 255) << v;
}

TEST(FlatbedTable, EqualLevelsGiveTheIdentityAndWhiteBelowDarkAFallingTable) {
    for (std::uint32_t level : {0u, 20u, 128u, 255u}) {
        const Table t = flatbed(level, level);
        for (int v = 0; v < 256; ++v) ASSERT_EQ(t[v], v) << level;
    }
    const Table falling = flatbed(20, 200);
    EXPECT_EQ(falling[200], 0);  // 0 + 0.5
    EXPECT_EQ(falling[110], 128);
    EXPECT_EQ(falling[20], 255);
    for (int v = 0; v < 20; ++v) EXPECT_EQ(falling[v], 255) << v;
    for (int v = 201; v < 256; ++v) EXPECT_EQ(falling[v], 0) << v;
}

TEST(FlatbedTable, AgreesWithExactRoundingForEveryPairOfLevels) {
    for (int white = 0; white < 256; ++white) {
        for (int dark = 0; dark < 256; ++dark) {
            const Table t = flatbed(static_cast<std::uint32_t>(white), static_cast<std::uint32_t>(dark));
            for (int v = 0; v < 256; ++v)
                ASSERT_EQ(t[v], exactFlatbedEntry(v, white, dark))
                    << "W " << white << " D " << dark << " v " << v;
        }
    }
}

TEST(TransparencyTable, WhiteTwoHundredAtFactorHundred) {
    const Table t = transparency(200, 100);
    EXPECT_EQ(t[100], 127);  // 127.5, no rounding term
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(t[199], 253);
    for (int v = 200; v < 256; ++v) EXPECT_EQ(t[v], 255) << v;
}

TEST(TransparencyTable, WhiteBelow120CountsAs255) {
    for (std::uint32_t white : {0u, 100u, 119u}) {
        const Table t = transparency(white, 100);
        for (int v = 0; v < 256; ++v) ASSERT_EQ(t[v], v) << white;
    }
    EXPECT_EQ(transparency(120, 100)[60], 127);  // 120 itself is taken as it is
}

TEST(TransparencyTable, FactorScalesTheWhiteLevel) {
    const Table doubled = transparency(200, 200);
    EXPECT_EQ(doubled[100], 63);  // 100 x 255 / 400
    EXPECT_EQ(doubled[255], 162);
    const Table none = transparency(200, 0);
    EXPECT_EQ(none[0], 0);
    for (int v = 1; v < 256; ++v) EXPECT_EQ(none[v], 255) << v;
}

// The adapter's dark level is subtracted as the flatbed's is: it reads 0, the white 255.
TEST(TransparencyTable, WhiteTwoHundredDarkTwenty) {
    const Table t = transparency(200, 100, 20);
    for (int v = 0; v <= 20; ++v) EXPECT_EQ(t[v], 0) << v;
    EXPECT_EQ(t[21], 1);     // 255 / 180, no rounding term
    EXPECT_EQ(t[110], 127);  // 127.5
    EXPECT_EQ(t[199], 253);  // 253.58
    for (int v = 200; v < 256; ++v) EXPECT_EQ(t[v], 255) << v;
    // Below 120 the white counts as 255, less the dark level all the same.
    EXPECT_EQ(transparency(100, 100, 20)[137], 126);  // 117 x 255 / 235 = 126.96
}

TEST(TransparencyTable, AgreesWithExactTruncationForEveryWhiteAndDarkLevel) {
    for (std::uint16_t factor : {0, 50, 100, 150, 200}) {
        for (int dark : {0, 1, 15, 24, 119}) {
            for (int white = 0; white < 256; ++white) {
                if ((white < 120 ? 255 : white) <= dark) continue;
                const Table t = transparency(static_cast<std::uint32_t>(white), factor,
                                             static_cast<std::uint32_t>(dark));
                for (int v = 0; v < 256; ++v)
                    ASSERT_EQ(t[v], exactTransparencyEntry(v, white, dark, factor))
                        << "F " << factor << " W " << white << " D " << dark << " v " << v;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Tables of a colour

constexpr std::uint8_t kUntouched = 0x5A;

// The three colours' 5120 tables, every one filled with kUntouched, with their numbers.
struct Tables {
    Tables() : storage(3u * kMaxRawLinePixels * 256, kUntouched) {
        for (std::size_t x = 0; x < kMaxRawLinePixels; ++x) {
            red[x] = &storage[(0 * kMaxRawLinePixels + x) * 256];
            green[x] = &storage[(1 * kMaxRawLinePixels + x) * 256];
            blue[x] = &storage[(2 * kMaxRawLinePixels + x) * 256];
        }
    }
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;
    TableArray& of(Colour colour) {
        return colour == Colour::Red ? red : colour == Colour::Green ? green : blue;
    }
    bool untouched() const {
        return std::all_of(storage.begin(), storage.end(), [](std::uint8_t b) { return b == kUntouched; });
    }
    // Tables from `from` on, of every colour, hold nothing new.
    bool untouchedFrom(std::size_t from) {
        for (Colour c : {Colour::Red, Colour::Green, Colour::Blue})
            for (std::size_t x = from; x < kMaxRawLinePixels; ++x)
                if (std::any_of(of(c)[x], of(c)[x] + 256, [](std::uint8_t b) { return b != kUntouched; }))
                    return false;
        return true;
    }
    ShadingNumbers& numbers(Colour colour) { return correction.numbers(static_cast<int>(colour)); }
    std::vector<std::uint8_t> storage;
    CorrectionTables correction;
    TableArray& red = correction.red;
    TableArray& green = correction.green;
    TableArray& blue = correction.blue;
};

template <typename Entry>
void expectTableOf(const std::uint8_t* table, Entry entry, const char* what, std::size_t x) {
    for (int v = 0; v < 256; ++v) {
        if (table[v] != entry(v)) {
            ADD_FAILURE() << what << " table " << x << " entry " << v << ": " << int(table[v])
                          << " instead of " << entry(v);
            return;
        }
    }
}

void expectTable(const std::uint8_t* table, int (*entry)(int, int, int), int a, int b,
                 const char* what, std::size_t x) {
    expectTableOf(table, [=](int v) { return entry(v, a, b); }, what, x);
}

void expectTransparencyTable(const std::uint8_t* table, int white, int dark, int factor,
                             const char* what, std::size_t x) {
    expectTableOf(table, [=](int v) { return exactTransparencyEntry(v, white, dark, factor); }, what, x);
}

// The shading numbers left beside the tables give every entry of the first `pixels` tables,
// and the identity from there on (whose tables the calibration does not touch).
void expectNumbersGiveTables(const ShadingNumbers& numbers, const TableArray& tables,
                             std::uint16_t pixels) {
    std::vector<std::uint8_t> raw(kMaxRawLinePixels), corrected(kMaxRawLinePixels);
    for (int v = 0; v < 256; ++v) {
        std::fill(raw.begin(), raw.end(), static_cast<std::uint8_t>(v));
        pipeline::CorrectLine(raw.data(), numbers, kMaxRawLinePixels, corrected.data());
        for (std::size_t x = 0; x < kMaxRawLinePixels; ++x) {
            const int expected = x < pixels ? tables[x][v] : v;
            if (corrected[x] != expected) {
                ADD_FAILURE() << "pixel " << x << " value " << v << ": " << int(corrected[x])
                              << " instead of " << expected;
                return;
            }
        }
    }
}

TEST(ColourTables, FlatbedTablesFromEachPixelsTrimmedMeans) {
    // 64 pixels, 5 lines: each pixel has one low outlier (0) on one of its lines, which the
    // trimmed mean (ranks 1 to 4) leaves out.
    constexpr std::uint16_t kPixels = 64;
    constexpr std::uint16_t kLines = 5;
    std::vector<std::uint8_t> white(kPixels * kLines), dark(kPixels * kLines);
    const auto whiteOf = [](int x) { return 150 + x; };
    const auto darkOf = [](int x) { return 10 + x % 7; };
    for (int line = 0; line < kLines; ++line) {
        for (int x = 0; x < kPixels; ++x) {
            const bool outlier = x % kLines == line;
            white[line * kPixels + x] = static_cast<std::uint8_t>(outlier ? 0 : whiteOf(x));
            dark[line * kPixels + x] = static_cast<std::uint8_t>(outlier ? 0 : darkOf(x));
        }
    }
    Tables tables;
    ShadingNumbers numbers;
    ComputeFlatbedTable(white.data(), dark.data(), kPixels, kLines, tables.green, numbers);
    for (int x = 0; x < kPixels; ++x)
        expectTable(tables.green[x], exactFlatbedEntry, whiteOf(x), darkOf(x), "green", x);
    EXPECT_TRUE(tables.untouchedFrom(kPixels));
    expectNumbersGiveTables(numbers, tables.green, kPixels);
}

// A plane of `lines` lines in which every pixel's samples, sorted, rise by `step` from
// base(x), with 1 added to ranks lo to hi - 1; pixel x's samples arrive in an order of its own.
template <typename Base>
std::vector<std::uint8_t> rankedPlane(std::uint16_t pixels, std::uint16_t lines, int step, int lo,
                                      int hi, Base base) {
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(pixels) * lines);
    for (int x = 0; x < pixels; ++x) {
        for (int rank = 0; rank < lines; ++rank) {
            const int line = (rank * 7 + x) % lines;
            const int value = base(x) + step * rank + (rank >= lo && rank < hi ? 1 : 0);
            plane[static_cast<std::size_t>(line) * pixels + x] = static_cast<std::uint8_t>(value);
        }
    }
    return plane;
}

TEST(ColourTables, EveryPixelsLevelsAreItsOwnTrimmedMeans) {
    // 37 pixels of 40 lines. White: base + 5 x rank, ranks 8..32 average base + 100 (plus
    // 24/25, truncated). Dark: base + rank, ranks 8..32 average base + 20 (plus 24/25).
    constexpr std::uint16_t kPixels = 37;
    constexpr std::uint16_t kLines = 40;
    const auto whiteBase = [](int x) { return 10 + x % 3; };
    const auto darkBase = [](int x) { return x % 4; };
    const auto white = rankedPlane(kPixels, kLines, 5, 8, 32, whiteBase);
    const auto dark = rankedPlane(kPixels, kLines, 1, 8, 32, darkBase);
    Tables tables;
    ShadingNumbers numbers;
    ComputeFlatbedTable(white.data(), dark.data(), kPixels, kLines, tables.blue, numbers);
    for (int x = 0; x < kPixels; ++x)
        expectTable(tables.blue[x], exactFlatbedEntry, whiteBase(x) + 100, darkBase(x) + 20,
                    "blue", static_cast<std::size_t>(x));
    EXPECT_TRUE(tables.untouchedFrom(kPixels));
    expectNumbersGiveTables(numbers, tables.blue, kPixels);

    // 20 lines: base + 10 x rank, ranks 4..16 average base + 100 (plus 12/13).
    constexpr std::uint16_t kAdapterLines = 20;
    const auto adapterBase = [](int x) { return 20 + x; };  // levels of 120 and above
    const auto adapterWhite = rankedPlane(kPixels, kAdapterLines, 10, 4, 16, adapterBase);
    // Dark: base + rank, ranks 4..16 average base + 10 (plus 12/13).
    const auto adapterDark = rankedPlane(kPixels, kAdapterLines, 1, 4, 16, darkBase);
    ComputeTransparencyTable(adapterWhite.data(), adapterDark.data(), kPixels, kAdapterLines, 100,
                             tables.green, numbers);
    for (int x = 0; x < kPixels; ++x)
        expectTransparencyTable(tables.green[x], adapterBase(x) + 100, darkBase(x) + 10, 100,
                                "green", static_cast<std::size_t>(x));
    EXPECT_TRUE(numbers.transparency);
    expectNumbersGiveTables(numbers, tables.green, kPixels);
}

TEST(ColourTables, TransparencyTablesUseTheGivenFactor) {
    constexpr std::uint16_t kPixels = 64;
    constexpr std::uint16_t kLines = 5;
    std::vector<std::uint8_t> white(kPixels * kLines);
    const auto whiteOf = [](int x) { return 100 + 2 * x; };  // below 120 up to pixel 9
    for (int line = 0; line < kLines; ++line)
        for (int x = 0; x < kPixels; ++x)
            white[line * kPixels + x] = static_cast<std::uint8_t>(line == 2 ? 0 : whiteOf(x));
    std::vector<std::uint8_t> dark(kPixels * kLines);
    const auto darkOf = [](int x) { return 15 + x % 9; };
    for (int line = 0; line < kLines; ++line)
        for (int x = 0; x < kPixels; ++x)
            dark[line * kPixels + x] = static_cast<std::uint8_t>(line == 3 ? 0 : darkOf(x));
    Tables tables;
    ShadingNumbers numbers;
    ComputeTransparencyTable(white.data(), dark.data(), kPixels, kLines, 200, tables.red, numbers);
    for (int x = 0; x < kPixels; ++x)
        expectTransparencyTable(tables.red[x], whiteOf(x), darkOf(x), 200, "red", x);
    EXPECT_TRUE(tables.untouchedFrom(kPixels));
    expectNumbersGiveTables(numbers, tables.red, kPixels);
}

// ---------------------------------------------------------------------------------------------
// CalibrateShading

// Levels the scripted target has at each raw-line pixel: white and dark differ per colour and
// pixel. Lines 0 to 3 read 0 and the last three lines 255, which the trimmed mean leaves out
// of 20 or more lines.
int whiteLevel(Colour c, std::uint32_t pixel) { return 180 + 20 * static_cast<int>(c) + pixel % 16; }
int darkLevel(Colour c, std::uint32_t pixel) { return 5 + 3 * static_cast<int>(c) + pixel % 11; }

class ShadingCalibration : public test::ScriptedScannerTest {
protected:
    void SetUp() override {
        ScriptedScannerTest::SetUp();
        device_.setSamples(target());
    }

    test::SampleSource target() {
        return [this](const SampleContext& s) -> std::uint8_t {
            if (s.line < 4) return 0;
            if (s.line + 3 >= lines_) return 255;
            return static_cast<std::uint8_t>(s.dark ? darkLevel(s.colour, s.pixel)
                                                    : whiteLevel(s.colour, s.pixel));
        };
    }

    // The strip at y 300 from x 1700, with the front end and the capture exposure a session
    // would hand over.
    static ShadingRequest request(std::uint16_t resolution, std::uint16_t width600,
                                  std::uint16_t lines600, bool interleaved, bool adapter) {
        ShadingRequest r;
        r.yOrigin600 = 300;
        r.lines600 = lines600;
        r.xOrigin600 = 1700;
        r.width600 = width600;
        r.resolutionX = resolution;
        r.resolutionY = resolution;
        r.frontEnd = protocol::FrontEnd{{33, 2}, {34, 40}, {35, 60}};
        r.exposure = kInitialCalibrationExposure;
        r.adapter = adapter;
        r.interleaved = interleaved;
        r.shadingFactor = 100;
        r.rawDataMode = false;
        return r;
    }

    bool calibrate(Tables& tables, const ShadingRequest& r) {
        lines_ = r.lines600 * r.resolutionY / 600u;
        const protocol::CommandTarget target{nullptr, 0, kDevice, protocol::kKernelDriverPort,
                                             nullptr};
        return CalibrateShading(target, r, tables.correction);
    }
    bool calibrate(Tables& tables, std::uint16_t resolution, std::uint16_t width600,
                   std::uint16_t lines600, bool interleaved, bool adapter) {
        return calibrate(tables, request(resolution, width600, lines600, interleaved, adapter));
    }

    std::uint32_t lines_ = 0;  // selected lines of the running calibration
};

TEST_F(ShadingCalibration, FlatbedTablesFromAWhiteAndADarkCaptureOfEachColour) {
    struct Case {
        std::uint16_t resolution, width600, lines600;
        bool interleaved;
        std::size_t pixels;  // raw-line pixels of the captures
    };
    // 300 dpi over 256 base pixels: 128 selected and the last one forced, 130 made 192.
    for (const Case& c : {Case{600, 128, 40, false, 128}, Case{300, 256, 40, true, 192},
                          Case{600, 100, 40, false, 128}}) {
        SCOPED_TRACE(::testing::Message() << c.resolution << " dpi, " << c.width600 << " wide"
                                        << (c.interleaved ? ", interleaved" : ""));
        test::ScriptedScanner device;
        device.setSamples(target());
        device.setInterleaved(c.interleaved);
        rmspi::testing::setKernelDriver(&device);

        Tables tables;
        ShadingRequest r = request(c.resolution, c.width600, c.lines600, c.interleaved, false);
        r.exposure = protocol::exposureWithStops(111, 222, 333);
        EXPECT_TRUE(calibrate(tables, r));
        for (Colour colour : {Colour::Red, Colour::Green, Colour::Blue}) {
            for (std::size_t x = 0; x < c.pixels; ++x)
                expectTable(tables.of(colour)[x], exactFlatbedEntry,
                            whiteLevel(colour, static_cast<std::uint32_t>(x)),
                            darkLevel(colour, static_cast<std::uint32_t>(x)), "flatbed", x);
            EXPECT_FALSE(tables.numbers(colour).transparency);
            expectNumbersGiveTables(tables.numbers(colour), tables.of(colour),
                                    static_cast<std::uint16_t>(c.pixels));
        }
        EXPECT_TRUE(tables.untouchedFrom(c.pixels));

        const auto& captures = device.captures();
        ASSERT_EQ(captures.size(), 2u);
        EXPECT_EQ(test::windowFlags(captures[0].window), 1);
        EXPECT_EQ(captures[0].window.dark, 0);
        EXPECT_EQ(test::windowFlags(captures[1].window), 6);
        EXPECT_EQ(captures[1].window.dark, 1);
        for (const auto& capture : captures) {
            EXPECT_EQ(capture.window.yOrigin600, 300);
            EXPECT_EQ(capture.window.spannedLines, c.lines600);
            EXPECT_EQ(capture.window.xOrigin600, 1700);
            EXPECT_EQ(capture.window.xResolution, c.resolution);
            EXPECT_EQ(capture.window.yResolution, c.resolution);
            EXPECT_EQ(capture.frontEnd, (test::FrontEndBytes{33, 2, 34, 52, 35, 63}));
            EXPECT_EQ(capture.exposure, (test::ExposureWordsSent{4, 111, 4, 222, 4, 333}));
            EXPECT_EQ(capture.reads.size(), c.interleaved ? lines_ : 3 * lines_);
        }
        rmspi::testing::setKernelDriver(&device_);
    }
}

// The adapter takes a white capture under its lamp and a dark one with the lamp off, and its
// tables subtract each pixel's dark level under the transparency rule.
TEST_F(ShadingCalibration, AdapterTakesAWhiteAndADarkCaptureAndUsesTheTransparencyRule) {
    Tables tables;
    ShadingRequest r = request(600, 128, 40, false, true);
    r.shadingFactor = 150;
    EXPECT_TRUE(calibrate(tables, r));
    for (Colour colour : {Colour::Red, Colour::Green, Colour::Blue}) {
        for (std::size_t x = 0; x < 128; ++x)
            expectTransparencyTable(tables.of(colour)[x],
                                    whiteLevel(colour, static_cast<std::uint32_t>(x)),
                                    darkLevel(colour, static_cast<std::uint32_t>(x)), 150,
                                    "adapter", x);
        EXPECT_TRUE(tables.numbers(colour).transparency);
        expectNumbersGiveTables(tables.numbers(colour), tables.of(colour), 128);
    }
    EXPECT_TRUE(tables.untouchedFrom(128));
    ASSERT_EQ(device_.captures().size(), 2u);
    EXPECT_EQ(test::windowFlags(device_.captures()[0].window), 3);
    EXPECT_EQ(device_.captures()[0].window.dark, 0);
    EXPECT_EQ(test::windowFlags(device_.captures()[1].window), 6);
    EXPECT_EQ(device_.captures()[1].window.dark, 1);
}

TEST_F(ShadingCalibration, RawDataModeTakesTheCapturesButComputesNoTable) {
    Tables tables;
    // Numbers a calibration would never leave, so that any change to them shows.
    tables.correction.greenShading.transparency = true;
    tables.correction.greenShading.dark.fill(7.0f);
    ShadingRequest r = request(600, 128, 40, false, false);
    r.rawDataMode = true;
    EXPECT_TRUE(calibrate(tables, r));
    EXPECT_TRUE(tables.untouched());
    EXPECT_TRUE(tables.correction.greenShading.transparency);
    EXPECT_EQ(tables.correction.greenShading.dark[0], 7.0f);
    EXPECT_EQ(tables.correction.greenShading.dark[kMaxRawLinePixels - 1], 7.0f);
    EXPECT_EQ(device_.captures().size(), 2u);
}

TEST_F(ShadingCalibration, FailedCaptureLeavesEveryTableAsItWas) {
    for (const auto& [failing, adapter] :
         {std::tuple{0u, 0}, std::tuple{1u, 0}, std::tuple{0u, 1}, std::tuple{1u, 1}}) {
        SCOPED_TRACE(::testing::Message() << "capture " << failing << " adapter " << adapter);
        test::ScriptedScanner device;
        device.setSamples(target());
        rmspi::testing::setKernelDriver(&device);
        device.failRead(failing, 4, ReadFault::Short, 10);
        Tables tables;
        EXPECT_FALSE(calibrate(tables, 600, 128, 40, false, adapter != 0));
        EXPECT_TRUE(tables.untouched());
        EXPECT_EQ(device.captures().size(), failing + 1);
        rmspi::testing::setKernelDriver(&device_);
    }
}

TEST_F(ShadingCalibration, CapturesBeyondThePlanesOrTheTrimmedMeanFail) {
    struct Case {
        std::uint16_t width600, lines600;
        bool result;
    };
    // 100 lines are the most the trimmed mean takes; 5120 x 50 bytes fill a plane exactly.
    for (const Case& c : {Case{64, 100, true}, Case{64, 101, false}, Case{5120, 50, true},
                          Case{5120, 51, false}}) {
        SCOPED_TRACE(::testing::Message() << c.width600 << " x " << c.lines600);
        Tables tables;
        EXPECT_EQ(calibrate(tables, 600, c.width600, c.lines600, false, false), c.result);
        if (!c.result) EXPECT_TRUE(tables.untouched());
        else EXPECT_FALSE(tables.untouched());
    }
}

}  // namespace
}  // namespace rmspi::calibration
