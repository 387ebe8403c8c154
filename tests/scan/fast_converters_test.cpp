// Tests that the fast converters give the reference converters' bytes on real shading tables:
// scans of the chart against the sensor physics, flatbed and through the adapter, in every
// mode; every delivered line, then every line again with other colour orders, thresholds,
// gamma tables (8- and 16-bit values) and white sums (0 included), through both paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pipeline/delivery.h"
#include "pipeline/fast_correction.h"
#include "pipeline/line_converters.h"
#include "platform/platform.h"
#include "scan/physical_scan_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;
using Converter = pipeline::LineResult (*)(ScanRun&, std::uint8_t*);
using Gamma = std::array<std::uint16_t, kGammaEntries>;

struct Paths {
    Converter fast;
    Converter reference;
};

Paths pathsOf(std::uint16_t mode) {
    switch (mode) {
    case RmspiModeLineart:
        return {pipeline::ConvertLineartLine, pipeline::ConvertLineartLineReference};
    case RmspiModeGrey8: return {pipeline::ConvertGreyLine, pipeline::ConvertGreyLineReference};
    case RmspiModeColour24:
        return {pipeline::ConvertColour24Line, pipeline::ConvertColour24LineReference};
    default: return {pipeline::ConvertColour48Line, pipeline::ConvertColour48LineReference};
    }
}

bool colourMode(std::uint16_t mode) {
    return mode == RmspiModeColour24 || mode == RmspiModeColour48;
}

// Hands raw line n's slot over again (its bytes are still in the ring: the scans here are
// shorter than the ring) and converts it with `convert`.
std::vector<std::uint8_t> convertAgain(ScanRun& run, Converter convert, std::uint16_t mode,
                                       std::uint16_t n) {
    const int slot = n % kRingSlots;
    run.slotLine[slot] = n;
    run.redSlotEmpty[slot].store(0);
    if (colourMode(mode)) {
        run.greenSlotEmpty[slot].store(0);
        run.blueSlotEmpty[slot].store(0);
    }
    run.readLineIndex = n;
    std::vector<std::uint8_t> line(run.plan().bytesPerLine + 16, 0xA5);
    EXPECT_EQ(convert(run, line.data()), pipeline::LineResult::Delivered);
    EXPECT_EQ(run.readLineIndex, n + 1);
    return line;
}

void setColourOrder(ScanRun& run, std::uint16_t order) {
    run.redPos = order == 0 ? 0 : 2;
    run.greenPos = 1;
    run.bluePos = order == 0 ? 2 : 0;
}

// The scanned run's raw lines, tables, shading numbers and white sums under another gamma
// table and threshold: a plan is never changed once made, so the variation is a plan of its
// own (the scan's, copied) and a run converting the scan's lines with it.
std::unique_ptr<ScanRun> variantOf(const ScanRun& scanned, const std::uint16_t* gamma,
                                   std::uint16_t threshold) {
    auto plan = std::make_shared<ScanPlan>(scanned.plan());
    plan->gammaTable = gamma;
    plan->threshold = threshold;
    auto run = std::make_unique<ScanRun>(std::move(plan), session().lastResult);
    if (!run->allocateBuffers()) return nullptr;
    std::memcpy(run->lineRing, scanned.lineRing, kRingBytes);
    for (int colour = 0; colour < 3; ++colour) {
        for (int p = 0; p < kMaxRawLinePixels; ++p)
            std::memcpy(run->tables.tables(colour)[p], scanned.tables.tables(colour)[p], 256);
        run->tables.numbers(colour) = scanned.tables.numbers(colour);
    }
    run->rawLinePixels = scanned.rawLinePixels;
    run->lineCount = scanned.lineCount;
    if (scanned.whiteSums.red) {
        if (!run->whiteSums.allocate(scanned.whiteSums.pixels)) return nullptr;
        const std::size_t count = std::max<std::size_t>(scanned.whiteSums.pixels, 1);
        for (int colour = 0; colour < 3; ++colour)
            std::copy_n(scanned.whiteSums.of(colour), count, run->whiteSums.of(colour));
    }
    return run;
}

struct Case {
    std::uint16_t mode;
    int resolution;
    bool adapter;
};

std::string nameOf(const Case& c) {
    const char* modes[] = {"lineart", "grey", "colour24"};
    return std::string(c.mode == RmspiModeColour48 ? "colour48" : modes[c.mode]) + "_" +
           std::to_string(c.resolution) + "dpi_" + (c.adapter ? "adapter" : "flatbed");
}

class FastConverters : public ::testing::TestWithParam<Case> {};

TEST_P(FastConverters, GiveTheReferenceBytesOnRealTables) {
    const Case c = GetParam();
    // A factor other than 100 makes the transparency divisors unlike the white levels.
    openPhysicalScanner("seed=5", c.adapter ? "FACTOR=93\n" : "");
    ScanRequest request;
    request.mode = c.mode;
    request.resolution = static_cast<std::uint16_t>(c.resolution);
    request.source = c.adapter ? 1 : 0;
    // As wide as a raw line allows, 40 lines high: with the lead-in every raw line of the
    // scan stays in the ring.
    request.window.left = 0;
    request.window.top = 600;
    request.window.right = c.resolution == 600 ? calibration::kLevelLinePixels / 2 - 32
                                               : vscan::kSensorPixels / 2;
    request.window.bottom = static_cast<std::uint16_t>(request.window.top + 40 * 300 / c.resolution);
    if (c.adapter) {
        request.window.left = 0;
        request.window.right = 600;
    }
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_NE(startScan().result, 0);
    const std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_NE(run, nullptr);
    const ScanPlan& plan = run->plan();
    ASSERT_LE(run->lineCount, kRingSlots) << "the scan's raw lines must all stay in the ring";
    // The calibration computed tables of the scan's form for (nearly) every pixel of the line.
    int calibrated = 0;
    for (int colour = 0; colour < 3; ++colour) {
        const ShadingNumbers& numbers = run->tables.numbers(colour);
        EXPECT_EQ(numbers.transparency, c.adapter);
        for (int p = 0; p < plan.pixelsPerLine; ++p)
            calibrated += numbers.factor[p] != (c.adapter ? 255.0f : 1.0f) ? 1 : 0;
    }
    EXPECT_GT(calibrated, 3 * plan.pixelsPerLine * 9 / 10);
    const std::uint16_t lines = plan.imageLines;
    const Delivery delivered = readScannedData(lines, 1);
    ASSERT_EQ(delivered.delivered, lines);
    // The thread reads every line and ends; nothing writes the ring any more once it has.
    const std::uint64_t endBy = platform::monotonicMs() + 5000;
    while (run->acquisitionEnded.load() == 0 && platform::monotonicMs() < endBy)
        platform::sleepMs(5);
    ASSERT_NE(run->acquisitionEnded.load(), 0) << "the thread did not end after the last line";
    run->joinThread();

    const Paths paths = pathsOf(c.mode);
    const std::size_t bytes = plan.bytesPerLine;
    const auto rawLineOf = [](int h) { return static_cast<std::uint16_t>(h + pipeline::kLeadInLines); };
    // What the host got, line by line, against the reference on the same raw line.
    for (int h = 0; h < lines; ++h) {
        const auto expected = convertAgain(*run, paths.reference, c.mode, rawLineOf(h));
        const std::vector<std::uint8_t> got(delivered.bytes.begin() + static_cast<std::ptrdiff_t>(h * bytes),
                                            delivered.bytes.begin() + static_cast<std::ptrdiff_t>((h + 1) * bytes));
        ASSERT_EQ(got, std::vector<std::uint8_t>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(bytes)))
            << "host line " << h;
    }

    // Then variations, every line through both paths at every vector level.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> word(0, 65535);
    Gamma eightBit{};
    Gamma sixteenBit{};
    for (int i = 0; i < kGammaEntries; ++i) {
        eightBit[i] = static_cast<std::uint16_t>(255 - (i * 7 + i / 256) % 256);
        sixteenBit[i] = static_cast<std::uint16_t>(word(random));
    }
    sixteenBit[0] = 0;  // a gamma value of 0 on dark pixels
    const std::uint16_t* ownGamma = plan.gammaTable;
    std::vector<const std::uint16_t*> gammas{ownGamma, eightBit.data(), sixteenBit.data()};
    std::vector<std::uint16_t> thresholds{plan.threshold};
    if (c.mode == RmspiModeLineart) thresholds = {0, 1, 64, 128, 200, 254, 255, 256, 65535};
    const bool colour48 = c.mode == RmspiModeColour48;
    int variants = 0;
    for (const std::uint16_t* gamma : gammas) {
        for (std::uint16_t threshold : thresholds) {
            const std::unique_ptr<ScanRun> variant = variantOf(*run, gamma, threshold);
            ASSERT_NE(variant, nullptr);
            for (pipeline::VectorLevel level : {pipeline::VectorLevel::Portable, pipeline::VectorLevel::Sse2,
                                                pipeline::VectorLevel::Avx2}) {
                if (pipeline::UseVectorLevel(level) != level) continue;
                for (std::uint16_t order : {0, 1}) {
                    setColourOrder(*variant, order);
                    for (bool zeroSums : {false, true}) {
                        if (zeroSums && !colour48) continue;
                        // Every fifth pixel's white sums 0, the rest as measured.
                        std::array<std::vector<std::uint32_t>, 3> saved;
                        if (zeroSums) {
                            for (int k = 0; k < 3; ++k) {
                                std::uint32_t* sums = variant->whiteSums.of(k);
                                saved[k].assign(sums, sums + plan.pixelsPerLine);
                                for (int p = 0; p < plan.pixelsPerLine; p += 5) sums[p] = 0;
                            }
                        }
                        ++variants;
                        for (int h = 0; h < lines; ++h) {
                            const auto fast = convertAgain(*variant, paths.fast, c.mode, rawLineOf(h));
                            const auto reference = convertAgain(*variant, paths.reference, c.mode, rawLineOf(h));
                            ASSERT_EQ(fast, reference)
                                << "line " << h << ", level " << static_cast<int>(level)
                                << ", threshold " << threshold << ", order " << order
                                << ", gamma " << (gamma == ownGamma ? "own" : gamma == eightBit.data() ? "8-bit" : "16-bit")
                                << (zeroSums ? ", zero white sums" : "");
                        }
                        if (zeroSums)
                            for (int k = 0; k < 3; ++k)
                                std::copy(saved[k].begin(), saved[k].end(), variant->whiteSums.of(k));
                    }
                }
            }
        }
    }
    if (colour48) {
        // No white sums at all.
        const std::unique_ptr<ScanRun> variant = variantOf(*run, sixteenBit.data(), plan.threshold);
        ASSERT_NE(variant, nullptr);
        variant->whiteSums.red.reset();
        variant->whiteSums.green.reset();
        variant->whiteSums.blue.reset();
        setColourOrder(*variant, 1);
        for (int h = 0; h < lines; ++h)
            ASSERT_EQ(convertAgain(*variant, paths.fast, c.mode, rawLineOf(h)),
                      convertAgain(*variant, paths.reference, c.mode, rawLineOf(h)))
                << "line " << h << ", no white sums";
    }
    pipeline::UseVectorLevel(pipeline::BestVectorLevel());
    note(nameOf(c) + "_variants", std::to_string(variants));
    ASSERT_NE(stopScan().result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, FastConverters,
    ::testing::Values(Case{RmspiModeLineart, 600, false}, Case{RmspiModeGrey8, 600, false},
                      Case{RmspiModeColour24, 600, false}, Case{RmspiModeColour48, 600, false},
                      Case{RmspiModeGrey8, 300, false}, Case{RmspiModeColour48, 150, false},
                      Case{RmspiModeLineart, 600, true}, Case{RmspiModeGrey8, 300, true},
                      Case{RmspiModeColour24, 600, true}, Case{RmspiModeColour48, 300, true}),
    [](const auto& info) { return nameOf(info.param); });

}  // namespace
