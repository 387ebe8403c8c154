// Tests of the line converters on ring slots filled by hand: bytes, hand-over, stop, failure.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "pipeline/line_converters.h"
#include "state/slot_handover.h"
#include "platform/platform.h"
#include "rmspi.h"
#include "state/scanner_state.h"
#include "support/test_support.h"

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
        plan_ = std::make_shared<ScanPlan>();
        useGamma(kIdentity);
        run_ = std::make_unique<ScanRun>(plan_, scanner.session.lastResult);
        // A fresh run: ring zeros, identity tables, every slot empty, line 0, RGB positions.
        ASSERT_TRUE(run_->allocateBuffers());
    }
    void TearDown() override {
        endIdleThread();
        run_.reset();
    }

    ScanRun& run() { return *run_; }
    // The run's plan is the test's own, and no other thread reads it: the tests change the
    // fields that SetParameters fixes for a real scan between conversions.
    ScanPlan& plan() { return *plan_; }

    void useGamma(const Gamma& table) {
        gamma_ = table;
        plan_->gammaTable = gamma_.data();
    }

    // Mono geometry: `pixels` host pixels in raw lines of `rawPixels` (sequential ring).
    void monoGeometry(std::uint16_t pixels, std::uint16_t rawPixels) {
        plan().pixelsPerLine = pixels;
        run().rawLinePixels = rawPixels;
    }

    // Slot s holds line s, as it does on the ring's first lap, which is where these tests stay.
    void fillMono(int slot, const Bytes& raw, bool handOver = true) {
        std::memcpy(run().lineRing + slot * run().rawLinePixels, raw.data(), raw.size());
        run().slotLine[slot] = static_cast<std::uint16_t>(slot);
        if (handOver) run().redSlotEmpty[slot].store(0);
    }

    void fillColour(int slot, const Bytes& red, const Bytes& green, const Bytes& blue) {
        std::memcpy(run().redLines[slot], red.data(), red.size());
        std::memcpy(run().greenLines[slot], green.data(), green.size());
        std::memcpy(run().blueLines[slot], blue.data(), blue.size());
        run().slotLine[slot] = static_cast<std::uint16_t>(slot);
        run().redSlotEmpty[slot].store(0);
        run().greenSlotEmpty[slot].store(0);
        run().blueSlotEmpty[slot].store(0);
    }

    std::array<std::int32_t, 3> flagsOf(int slot) {
        return {run().redSlotEmpty[slot].load(), run().greenSlotEmpty[slot].load(),
                run().blueSlotEmpty[slot].load()};
    }

    // Gives the run a thread that hands nothing over, as an acquisition thread waiting for the
    // scanner does: only the run's flags can then tell a converter that no line will come. It
    // stops the run after 10 s, so that a converter that waits when it must not ends the test
    // with a failure instead of hanging it.
    void startIdleThread() {
        ASSERT_TRUE(run().startThread(
            [](void* self) {
                auto* test = static_cast<Converters*>(self);
                if (!test->idleEnd_.wait(10000)) test->run().requestStop();
            },
            this));
    }
    void endIdleThread() {
        if (!run_ || !run_->threadExists()) return;
        idleEnd_.set();
        run_->joinThread();
        idleEnd_.reset();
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

    std::shared_ptr<ScanPlan> plan_;
    std::unique_ptr<ScanRun> run_;
    Gamma gamma_{};
    platform::Event idleEnd_{true, false};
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
    run().readLineIndex = 101;  // slot 1, which starts rawLinePixels into the ring
    fillMono(0, Bytes(64, 0xEE));
    const Bytes raw = ramp(64, 3, 5);
    fillMono(1, raw);
    run().slotLine[1] = 101;  // the ring's second lap
    Bytes line = hostLine(40);
    EXPECT_EQ(ConvertGreyLine(run(), line.data()), LineResult::Delivered);
    EXPECT_EQ(head(line, 40), head(raw, 40));
    EXPECT_TRUE(tailUntouched(line, 40));
    EXPECT_EQ(run().redSlotEmpty[1].load(), 1);  // emptied
    EXPECT_EQ(run().redSlotEmpty[0].load(), 0);  // another line's slot stays filled
    EXPECT_EQ(run().readLineIndex, 102);
}

TEST_F(Converters, GreyUsesEachPixelsGreenTableAndTheLowByteOfTheRedGammaSection) {
    monoGeometry(256, 256);
    for (int p = 0; p < 256; ++p) {
        for (int v = 0; v < 256; ++v) {
            run().tables.green[p][v] = static_cast<std::uint8_t>(v + p);
            run().tables.red[p][v] = 0;
            run().tables.blue[p][v] = 0;
        }
    }
    useGamma(gammaOf([](int section, int v) {
        return static_cast<std::uint16_t>(section == 0 ? 0xAB00 | (255 - v) : 0x0011);
    }));
    const Bytes raw = ramp(256, 7, 3);
    fillMono(0, raw);
    Bytes line = hostLine(256);
    ASSERT_EQ(ConvertGreyLineReference(run(), line.data()), LineResult::Delivered);
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t corrected = static_cast<std::uint8_t>(raw[i] + i);
        ASSERT_EQ(line[i], 255 - corrected) << "pixel " << i;
    }
    EXPECT_TRUE(tailUntouched(line, 256));
}

TEST_F(Converters, WithoutAHostGammaTableAScanConvertsAsTheIdentity) {
    // The plan a run converts with always carries a gamma table: without the host's,
    // SetParameters puts the library's identity table into the plan itself.
    test::useVirtualScanner("ideal=1");
    ASSERT_NE(_Open(), 0);
    RmspiScanParameters record{};
    record.right = 64;
    record.bottom = 10;
    record.resolution = 300;
    record.colourMode = RmspiModeGrey8;
    record.gammaTable = nullptr;
    ASSERT_NE(SetParameters(&record), 0);
    const std::shared_ptr<const ScanPlan> made = scanner.currentPlan();
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made->gammaTable, nullptr);
    ASSERT_GE(made->pixelsPerLine, 8);
    ScanRun scan(made, scanner.session.lastResult);
    ASSERT_TRUE(scan.allocateBuffers());
    scan.rawLinePixels = 5120;
    const Bytes raw = ramp(made->pixelsPerLine, 200, 1);
    std::memcpy(scan.lineRing, raw.data(), raw.size());
    scan.redSlotEmpty[0].store(0);
    Bytes line = hostLine(made->pixelsPerLine);
    ASSERT_EQ(ConvertGreyLine(scan, line.data()), LineResult::Delivered);
    EXPECT_EQ(head(line, raw.size()), raw);
    EXPECT_TRUE(tailUntouched(line, raw.size()));
    EXPECT_EQ(_Close(), 1);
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
        plan().threshold = c.threshold;
        run().readLineIndex = 0;
        fillMono(0, c.raw);
        Bytes line = hostLine(1);
        ASSERT_EQ(ConvertLineartLine(run(), line.data()), LineResult::Delivered) << c.what;
        EXPECT_EQ(line[0], c.bits) << c.what;
        EXPECT_TRUE(tailUntouched(line, 1)) << c.what;
    }
}

TEST_F(Converters, LineartPacksMostSignificantBitFirstIntoExactlyAnEighthOfThePixels) {
    monoGeometry(16, 64);
    plan().threshold = 100;
    struct Case {
        int brightPixel;
        std::uint8_t first, second;
    };
    for (const Case c : {Case{0, 0x80, 0x00}, Case{7, 0x01, 0x00}, Case{8, 0x00, 0x80},
                         Case{9, 0x00, 0x40}, Case{15, 0x00, 0x01}}) {
        Bytes raw(64, 0);
        raw[c.brightPixel] = 255;
        raw[16] = 255;  // beyond the host line: must not show
        run().readLineIndex = 0;
        fillMono(0, raw);
        Bytes line = hostLine(2);
        ASSERT_EQ(ConvertLineartLine(run(), line.data()), LineResult::Delivered);
        EXPECT_EQ(line[0], c.first) << c.brightPixel;
        EXPECT_EQ(line[1], c.second) << c.brightPixel;
        EXPECT_TRUE(tailUntouched(line, 2)) << c.brightPixel;
    }
}

TEST_F(Converters, LineartJudgesTheGreenCorrectedValueAndIgnoresGamma) {
    monoGeometry(8, 64);
    plan().threshold = 127;
    for (int p = 0; p < 8; ++p) {
        for (int v = 0; v < 256; ++v) {
            run().tables.green[p][v] = static_cast<std::uint8_t>(255 - v);  // inverts
            run().tables.red[p][v] = 255;
            run().tables.blue[p][v] = 255;
        }
    }
    useGamma(gammaOf([](int, int) { return std::uint16_t{0}; }));
    fillMono(0, {0, 255, 0, 255, 200, 100, 128, 127});
    Bytes line = hostLine(1);
    ASSERT_EQ(ConvertLineartLineReference(run(), line.data()), LineResult::Delivered);
    EXPECT_EQ(line[0], 0b10100101);
}

// ---- 24-bit colour ----

TEST_F(Converters, Colour24WithIdentitiesDeliversRawBytesInTheRequestedOrder) {
    plan().pixelsPerLine = 5;
    const Bytes red{10, 11, 12, 13, 14}, green{20, 21, 22, 23, 24}, blue{30, 31, 32, 33, 34};

    fillColour(0, red, green, blue);
    Bytes rgb = hostLine(15);
    ASSERT_EQ(ConvertColour24Line(run(), rgb.data()), LineResult::Delivered);
    EXPECT_EQ(head(rgb, 15), (Bytes{10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33, 14, 24, 34}));
    EXPECT_TRUE(tailUntouched(rgb, 15));

    run().redPos = 2;
    run().bluePos = 0;
    fillColour(1, red, green, blue);
    Bytes bgr = hostLine(15);
    ASSERT_EQ(ConvertColour24Line(run(), bgr.data()), LineResult::Delivered);
    EXPECT_EQ(head(bgr, 15), (Bytes{30, 20, 10, 31, 21, 11, 32, 22, 12, 33, 23, 13, 34, 24, 14}));
    for (int s : {0, 1}) {
        EXPECT_EQ(run().redSlotEmpty[s].load(), 1);
        EXPECT_EQ(run().greenSlotEmpty[s].load(), 1);
        EXPECT_EQ(run().blueSlotEmpty[s].load(), 1);
    }
    EXPECT_EQ(run().readLineIndex, 2);
}

TEST_F(Converters, Colour24UsesEachColoursTablesAndGammaSection) {
    const int pixels = 300;
    plan().pixelsPerLine = pixels;
    for (int p = 0; p < pixels; ++p) {
        for (int v = 0; v < 256; ++v) {
            run().tables.red[p][v] = static_cast<std::uint8_t>(v ^ 0x55);
            run().tables.green[p][v] = static_cast<std::uint8_t>(v + p);
            run().tables.blue[p][v] = static_cast<std::uint8_t>(255 - v);
        }
    }
    // Sections told apart by their low bytes; high bytes must never show.
    useGamma(gammaOf([](int section, int v) {
        return static_cast<std::uint16_t>(0x7700 | ((v + 40 * section) & 0xFF));
    }));
    const Bytes red = ramp(pixels, 1, 1), green = ramp(pixels, 50, 3), blue = ramp(pixels, 9, 7);
    fillColour(0, red, green, blue);
    Bytes line = hostLine(3 * pixels);
    ASSERT_EQ(ConvertColour24LineReference(run(), line.data()), LineResult::Delivered);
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
    plan().pixelsPerLine = 1;
    ASSERT_TRUE(run().whiteSums.allocate(64));
    for (const Sample48Case& c : cases) {
        // The raw byte 7 of every colour maps to g in all three gamma sections.
        useGamma(gammaOf([&](int, int v) { return v == 7 ? c.gamma : std::uint16_t{0}; }));
        run().whiteSums.red[0] = c.white;
        run().whiteSums.green[0] = c.white;
        run().whiteSums.blue[0] = c.white;
        run().readLineIndex = 0;
        fillColour(0, {7}, {7}, {7});
        Bytes line = hostLine(6);
        ASSERT_EQ(ConvertColour48Line(run(), line.data()), LineResult::Delivered) << c.what;
        const Bytes sample{static_cast<std::uint8_t>(c.sample & 0xFF),
                           static_cast<std::uint8_t>(c.sample >> 8)};
        const Bytes expected{sample[0], sample[1], sample[0], sample[1], sample[0], sample[1]};
        EXPECT_EQ(head(line, 6), expected) << c.what;
        EXPECT_TRUE(tailUntouched(line, 6)) << c.what;
    }
}

TEST_F(Converters, Colour48PlacesLittleEndianSamplesByColourAndPosition) {
    plan().pixelsPerLine = 2;
    ASSERT_TRUE(run().whiteSums.allocate(64));
    // Per pixel and colour a different white sum; identity gamma and tables.
    // Pixel 0: red 100/51200 -> 32767 (0x7FFF), green 200/51200 -> 65535, blue 0 -> 0.
    // Pixel 1: red 1/65535 -> 255 (0x00FF), green 100/65535 -> 25599 (0x63FF), blue 5/0 -> full.
    const std::uint16_t redWhite[] = {51200, 65535}, greenWhite[] = {51200, 65535},
                        blueWhite[] = {51200, 0};
    for (int p = 0; p < 2; ++p) {
        run().whiteSums.red[p] = redWhite[p];
        run().whiteSums.green[p] = greenWhite[p];
        run().whiteSums.blue[p] = blueWhite[p];
    }
    fillColour(0, {100, 1}, {200, 100}, {0, 5});
    Bytes rgb = hostLine(12);
    ASSERT_EQ(ConvertColour48Line(run(), rgb.data()), LineResult::Delivered);
    EXPECT_EQ(head(rgb, 12),
              (Bytes{0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x63, 0xFF, 0xFF}));

    run().redPos = 2;
    run().bluePos = 0;
    fillColour(1, {100, 1}, {200, 100}, {0, 5});
    Bytes bgr = hostLine(12);
    ASSERT_EQ(ConvertColour48Line(run(), bgr.data()), LineResult::Delivered);
    EXPECT_EQ(head(bgr, 12),
              (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x63, 0xFF, 0x00}));
    EXPECT_TRUE(tailUntouched(bgr, 12));
}

TEST_F(Converters, Colour48WithoutWhiteSumsDeliversFullScaleForAnyValue) {
    plan().pixelsPerLine = 2;
    ASSERT_EQ(run().whiteSums.red, nullptr);
    fillColour(0, {0, 1}, {2, 0}, {255, 0});
    Bytes line = hostLine(12);
    ASSERT_EQ(ConvertColour48Line(run(), line.data()), LineResult::Delivered);
    EXPECT_EQ(head(line, 12),
              (Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

// ---- Hand-over: failure, stop, missing buffers ----

struct ConverterEntry {
    const char* name;
    LineResult (*convert)(ScanRun&, std::uint8_t*);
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

// Why no further line will come: the thread failed, the thread ended, or there is no thread
// (a start that never got one, a child made by fork()).
enum class LinesEnd { Failed, Ended, NoThread };

TEST_F(Converters, OnceNoLineCanComeHandedOverLinesAreDeliveredAndNoneIsWaitedFor) {
    monoGeometry(64, 64);
    struct Case {
        const char* why;
        LinesEnd end;
    };
    const Case cases[] = {{"the acquisition failed", LinesEnd::Failed},
                          {"the acquisition ended", LinesEnd::Ended},
                          {"no thread reads", LinesEnd::NoThread}};
    for (const Case& k : cases) {
        // A fresh run for each case: its own flags, and a thread where the case has one.
        endIdleThread();
        run_ = std::make_unique<ScanRun>(plan_, scanner.session.lastResult);
        ASSERT_TRUE(run().allocateBuffers());
        run().rawLinePixels = 64;
        if (k.end != LinesEnd::NoThread) {
            ASSERT_NO_FATAL_FAILURE(startIdleThread());
        }
        if (k.end == LinesEnd::Failed) run().acquisitionFailed.store(1);
        if (k.end == LinesEnd::Ended) run().acquisitionEnded.store(1);
        for (const ConverterEntry& c : kConverters) {
            SCOPED_TRACE(std::string(c.name) + ", " + k.why);
            // The slot is not filled: a converter that waited for it would wait at least the
            // hand-over limit (and be stopped by the idle thread after 10 s).
            run().readLineIndex = 7;
            Bytes line = hostLine(lineBytesOf(c));
            const std::uint64_t before = platform::monotonicMs();
            EXPECT_EQ(c.convert(run(), line.data()), LineResult::Failed);
            EXPECT_LT(platform::monotonicMs() - before, kHandoverWaitMs) << "it waited";
            EXPECT_TRUE(tailUntouched(line, 0));
            EXPECT_EQ(run().readLineIndex, 7);

            // A line the thread handed over before is still delivered whole: converted, its
            // slot emptied, the index moved on to the next line, which never came.
            fillMono(7, Bytes(64, 1));
            fillColour(7, Bytes(64, 1), Bytes(64, 1), Bytes(64, 1));
            EXPECT_EQ(c.convert(run(), line.data()), LineResult::Delivered);
            EXPECT_FALSE(tailUntouched(line, 0));
            EXPECT_TRUE(tailUntouched(line, lineBytesOf(c)));
            EXPECT_EQ(run().redSlotEmpty[7].load(), 1);
            EXPECT_EQ(run().readLineIndex, 8);
            Bytes next = hostLine(lineBytesOf(c));
            EXPECT_EQ(c.convert(run(), next.data()), LineResult::Failed);
            EXPECT_TRUE(tailUntouched(next, 0));
            EXPECT_EQ(run().readLineIndex, 8);
        }
    }
}

// A stopped scan delivers no line: whether its slot is empty, partly handed over (a colour
// line whose red and blue planes were still being written) or whole, the converter answers
// Stopped, writes nothing, leaves the line index and takes no slot.
TEST_F(Converters, StopWritesNothingAndTakesNothing) {
    monoGeometry(64, 64);
    // The section offsets show any sample the converter would write, zeros included.
    useGamma(gammaOf([](int section, int v) {
        return static_cast<std::uint16_t>((v + 10 * (section + 1)) & 0xFF);
    }));
    ASSERT_NO_FATAL_FAILURE(startIdleThread());  // a thread that could still hand lines over
    run().stopRequested.store(1);
    enum class Slot { Empty, Partly, Whole };
    const struct {
        const char* what;
        Slot slot;
    } cases[] = {{"slot not handed over", Slot::Empty},
                 {"green plane handed over only", Slot::Partly},
                 {"whole line handed over", Slot::Whole}};
    int slot = 3;
    for (const auto& k : cases) {
        for (const ConverterEntry& c : kConverters) {
            SCOPED_TRACE(std::string(c.name) + ", " + k.what);
            if (k.slot == Slot::Partly && !c.colour) continue;  // one plane: empty or whole
            ++slot;
            run().readLineIndex = static_cast<std::uint16_t>(slot);
            std::memset(run().redLines[slot], 0x77, 64);
            std::memset(run().blueLines[slot], 0x77, 64);
            std::memset(run().greenLines[slot], 0x01, 64);
            fillMono(slot, Bytes(64, 0x55), false);
            if (k.slot == Slot::Partly) run().greenSlotEmpty[slot].store(0);
            if (k.slot == Slot::Whole) {
                run().redSlotEmpty[slot].store(0);
                run().greenSlotEmpty[slot].store(0);
                run().blueSlotEmpty[slot].store(0);
            }
            const std::array<std::int32_t, 3> flags = flagsOf(slot);
            Bytes line = hostLine(lineBytesOf(c));
            EXPECT_EQ(c.convert(run(), line.data()), LineResult::Stopped);
            EXPECT_TRUE(tailUntouched(line, 0)) << "a stopped converter wrote the host line";
            EXPECT_EQ(run().readLineIndex, slot);
            EXPECT_EQ(flagsOf(slot), flags) << "a stopped converter took the slot";
        }
    }
}

TEST_F(Converters, LineIndexWrapsAtSixteenBits) {
    monoGeometry(4, 64);
    run().readLineIndex = 65535;  // slot 35
    fillMono(35, {1, 2, 3, 4});
    run().slotLine[35] = 65535;
    Bytes line = hostLine(4);
    ASSERT_EQ(ConvertGreyLine(run(), line.data()), LineResult::Delivered);
    EXPECT_EQ(head(line, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(run().readLineIndex, 0);
}

TEST_F(Converters, NoScanBuffersMeansNoLineCanArrive) {
    // A run whose buffers were never allocated (memory ran out at its start).
    ScanRun bare(plan_, scanner.session.lastResult);
    ASSERT_FALSE(bare.hasBuffers());
    plan().pixelsPerLine = 64;
    bare.rawLinePixels = 64;
    for (const ConverterEntry& c : kConverters) {
        Bytes line = hostLine(0);
        EXPECT_EQ(c.convert(bare, line.data()), LineResult::Failed) << c.name;
        EXPECT_TRUE(tailUntouched(line, 0)) << c.name;
        EXPECT_EQ(bare.readLineIndex, 0) << c.name;
    }
}

TEST_F(Converters, OversizedGeometryStaysInsideTheRingAndTables) {
    // Fields no SetParameters leaves behind; the converter must still read only its ring.
    plan().pixelsPerLine = 6000;
    run().rawLinePixels = 6000;
    run().readLineIndex = 99;
    run().slotLine[99] = 99;
    run().redSlotEmpty[99].store(0);
    Bytes line = hostLine(kMaxRawLinePixels);
    EXPECT_EQ(ConvertGreyLine(run(), line.data()), LineResult::Delivered);
    EXPECT_TRUE(tailUntouched(line, kMaxRawLinePixels));
}

}  // namespace
}  // namespace rmspi::pipeline
