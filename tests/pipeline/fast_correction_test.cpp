// Exhaustive proofs that the shading numbers give the shading calibration's correction tables exactly, at
// every vector level the processor has, and checks of the 48-bit scaling, of the 48-bit line
// against its stages and of line ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "calibration/shading.h"
#include "pipeline/fast_correction.h"
#include "state/scanner_state.h"

namespace rmspi::pipeline {
namespace {

using calibration::fillFlatbedTable;
using calibration::fillTransparencyTable;
using calibration::flatbedNumbers;
using calibration::transparencyDivisor;

const char* nameOf(VectorLevel level) {
    switch (level) {
    case VectorLevel::Portable: return "portable";
    case VectorLevel::Sse2: return "SSE2";
    case VectorLevel::Avx2: return "AVX2";
    }
    return "?";
}

// The levels this processor runs, the portable code first.
std::vector<VectorLevel> levelsHere() {
    std::vector<VectorLevel> levels;
    for (VectorLevel level : {VectorLevel::Portable, VectorLevel::Sse2, VectorLevel::Avx2})
        if (UseVectorLevel(level) == level) levels.push_back(level);
    UseVectorLevel(BestVectorLevel());
    return levels;
}

class FastCorrection : public ::testing::Test {
protected:
    void TearDown() override { UseVectorLevel(BestVectorLevel()); }

    // Lines of kMaxRawLinePixels pixels: kTablesPerLine tables of 256 pixels each, pixel v of
    // a table reading raw value v.
    static constexpr std::uint32_t kTablesPerLine = kMaxRawLinePixels / 256;

    FastCorrection() : raw_(kMaxRawLinePixels), corrected_(kMaxRawLinePixels) {
        for (std::uint32_t p = 0; p < kMaxRawLinePixels; ++p)
            raw_[p] = static_cast<std::uint8_t>(p % 256);
    }

    // Sets table slot k of the line to one pixel's numbers.
    void setTable(std::uint32_t k, float dark, float factor) {
        std::fill_n(numbers_.dark.begin() + 256 * k, 256, dark);
        std::fill_n(numbers_.factor.begin() + 256 * k, 256, factor);
    }

    // Corrects the line at `level` and compares table slot k with expected[k]; false (with a
    // failure naming `what` and the entry) at the first difference.
    bool lineMatches(VectorLevel level, std::uint32_t tables,
                     const std::vector<std::array<std::uint8_t, 256>>& expected,
                     const std::function<std::string(std::uint32_t)>& what) {
        UseVectorLevel(level);
        CorrectLine(raw_.data(), numbers_, 256 * tables, corrected_.data());
        for (std::uint32_t k = 0; k < tables; ++k) {
            for (int v = 0; v < 256; ++v) {
                if (corrected_[256 * k + v] != expected[k][v]) {
                    ADD_FAILURE() << nameOf(level) << ", " << what(k) << ", v " << v << ": "
                                  << int(corrected_[256 * k + v]) << " instead of "
                                  << int(expected[k][v]);
                    return false;
                }
            }
        }
        return true;
    }

    std::vector<std::uint8_t> raw_;
    std::vector<std::uint8_t> corrected_;
    ShadingNumbers numbers_;
};

// Every white and dark level a trimmed mean of bytes can take, every raw value: the flatbed
// form with kFlatbedHalf gives the table's entry.
TEST_F(FastCorrection, FlatbedNumbersGiveEveryEntryOfEveryTable) {
    const std::vector<VectorLevel> levels = levelsHere();
    std::vector<std::array<std::uint8_t, 256>> expected(kTablesPerLine);
    std::vector<std::array<std::uint32_t, 2>> levelsOf(kTablesPerLine);  // white, dark
    std::uint32_t filled = 0;
    const auto check = [&] {
        for (VectorLevel level : levels) {
            if (!lineMatches(level, filled, expected, [&](std::uint32_t k) {
                    return "W " + std::to_string(levelsOf[k][0]) + ", D " +
                           std::to_string(levelsOf[k][1]);
                }))
                return false;
        }
        filled = 0;
        return true;
    };
    numbers_.transparency = false;
    for (std::uint32_t white = 0; white < 256; ++white) {
        for (std::uint32_t dark = 0; dark < 256; ++dark) {
            const calibration::FlatbedNumbers pixel = flatbedNumbers(white, dark);
            setTable(filled, pixel.dark, pixel.scale);
            fillFlatbedTable(white, dark, expected[filled].data());
            levelsOf[filled] = {white, dark};
            if (++filled == kTablesPerLine) {
                ASSERT_TRUE(check());
            }
        }
    }
    if (filled > 0) {
        ASSERT_TRUE(check());
    }
}

// Every factor the settings file can give (0 to 65535 percent), every span from the dark to
// the white level (whites below 120 are taken as 255, so 0 and 119 stand for them; spans
// below 120 come from a dark level under a white of 255), every raw value: the transparency
// form, with the table formula's own operations, gives the table's entry.
// Split into eighths of the factors, so that each test stays short under the sanitizers.
class TransparencyFactors : public FastCorrection,
                            public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(TransparencyFactors, NumbersGiveEveryEntryOfEveryTable) {
    constexpr std::uint32_t kFactorsPerTest = 0x10000 / 8;
    const std::uint32_t firstFactor = GetParam() * kFactorsPerTest;
    const std::vector<VectorLevel> levels = levelsHere();
    struct Levels {
        std::uint32_t white, dark;
    };
    std::vector<Levels> pairs{{0, 0}, {119, 0}, {200, 20}, {130, 24}};
    for (std::uint32_t white = 120; white < 256; ++white) pairs.push_back({white, 0});
    for (std::uint32_t span = 1; span < 120; ++span) pairs.push_back({255, 255 - span});
    std::vector<std::array<std::uint8_t, 256>> expected(kTablesPerLine);
    std::vector<Levels> pairOf(kTablesPerLine);
    numbers_.transparency = true;
    for (std::uint32_t factor = firstFactor; factor < firstFactor + kFactorsPerTest; ++factor) {
        const auto f = static_cast<std::uint16_t>(factor);
        for (std::size_t first = 0; first < pairs.size(); first += kTablesPerLine) {
            const auto tables =
                static_cast<std::uint32_t>(std::min<std::size_t>(kTablesPerLine, pairs.size() - first));
            for (std::uint32_t k = 0; k < tables; ++k) {
                pairOf[k] = pairs[first + k];
                setTable(k, static_cast<float>(pairOf[k].dark),
                         transparencyDivisor(pairOf[k].white, pairOf[k].dark, f));
                fillTransparencyTable(pairOf[k].white, pairOf[k].dark, f, expected[k].data());
            }
            for (VectorLevel level : levels) {
                ASSERT_TRUE(lineMatches(level, tables, expected, [&](std::uint32_t k) {
                    return "factor " + std::to_string(factor) + ", W " + std::to_string(pairOf[k].white) +
                           ", D " + std::to_string(pairOf[k].dark);
                }));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Eighths, TransparencyFactors, ::testing::Range(0u, 8u),
                         [](const auto& info) {
                             return "factors" + std::to_string(info.param * 8192) + "to" +
                                    std::to_string(info.param * 8192 + 8191);
                         });

// Lines of every length up to 70 pixels, any numbers: every level gives the portable code's
// bytes, reads only the line's raw bytes (the vectors are exactly as long as the line, so a
// sanitizer sees any read past it) and writes only the line's corrected bytes.
TEST_F(FastCorrection, EveryLengthConvertsAlikeAndStaysInsideTheLine) {
    std::mt19937 random(9);
    std::uniform_int_distribution<int> byte(0, 255);
    for (bool transparency : {false, true}) {
        numbers_.transparency = transparency;
        for (std::uint32_t p = 0; p < kMaxRawLinePixels; ++p) {
            const std::uint32_t white = static_cast<std::uint32_t>(byte(random));
            const std::uint32_t dark = static_cast<std::uint32_t>(byte(random));
            const auto factor = static_cast<std::uint16_t>(byte(random) * 3);
            numbers_.dark[p] = transparency ? static_cast<float>(dark) : flatbedNumbers(white, dark).dark;
            numbers_.factor[p] = transparency ? transparencyDivisor(white, dark, factor)
                                              : flatbedNumbers(white, dark).scale;
        }
        for (std::uint32_t pixels = 0; pixels <= 70; ++pixels) {
            std::vector<std::uint8_t> raw(pixels);
            for (auto& b : raw) b = static_cast<std::uint8_t>(byte(random));
            std::vector<std::uint8_t> expected(pixels + 16, 0xA5);
            UseVectorLevel(VectorLevel::Portable);
            CorrectLine(raw.data(), numbers_, pixels, expected.data());
            for (VectorLevel level : levelsHere()) {
                std::vector<std::uint8_t> corrected(pixels + 16, 0xA5);
                UseVectorLevel(level);
                CorrectLine(raw.data(), numbers_, pixels, corrected.data());
                EXPECT_EQ(corrected, expected) << nameOf(level) << ", " << pixels << " pixels";
            }
        }
    }
}

// The reference 48-bit sample, computed without the converters' trick: the single-precision
// ratio, clipped at 1, times 65535 in double precision (exact: 24 + 16 bits), truncated.
std::uint16_t partSample(std::uint16_t gamma, std::uint32_t whiteSum) {
    if (whiteSum == 0) return gamma > 0 ? 65535 : 0;
    const float ratio = std::min(static_cast<float>(gamma) * 256.0f / static_cast<float>(whiteSum), 1.0f);
    return static_cast<std::uint16_t>(static_cast<double>(ratio) * 65535.0);
}

// Every gamma value against white sums of every kind: 0, small, powers of two and their
// neighbours, the sums of 8-bit gamma tables, the largest a 16-bit table gives, and a few
// hundred drawn at random. Every level gives the reference sample; lines of odd lengths check
// that nothing past the line is written.
TEST_F(FastCorrection, ScalingGivesThePartsSampleAtEveryLevel) {
    std::vector<std::uint32_t> sums{0, 1, 2, 3, 5, 255, 256, 257, 51200, 65280, 65535, 65536,
                                    65537, 256u * 65535u, (1u << 24) - 1};
    std::mt19937 random(48);
    std::uniform_int_distribution<std::uint32_t> anySum(1, 256u * 65535u);
    std::uniform_int_distribution<std::uint32_t> eightBitSum(1, 65280);
    for (int i = 0; i < 150; ++i) {
        sums.push_back(anySum(random));
        sums.push_back(eightBitSum(random));
    }
    constexpr std::uint32_t kValues = 65536;
    std::vector<std::uint16_t> gamma(kValues);
    for (std::uint32_t g = 0; g < kValues; ++g) gamma[g] = static_cast<std::uint16_t>(g);
    for (VectorLevel level : levelsHere()) {
        UseVectorLevel(level);
        for (std::uint32_t sum : sums) {
            const std::vector<std::uint32_t> whiteSums(kValues, sum);
            // One value short of whole vectors, so that the tail runs as well.
            const std::uint32_t pixels = kValues - 1;
            std::vector<std::uint16_t> samples(pixels + 1, 0xA5A5);
            ScaleLine48(gamma.data(), whiteSums.data(), pixels, samples.data());
            for (std::uint32_t g = 0; g < pixels; ++g)
                ASSERT_EQ(samples[g], partSample(static_cast<std::uint16_t>(g), sum))
                    << nameOf(level) << ", g " << g << ", W " << sum;
            ASSERT_EQ(samples[pixels], 0xA5A5) << nameOf(level) << ": written past the line";
        }
    }
}

// One 48-bit line case: the form of each colour's numbers and the kind of its gamma values.
// IdentityButBlue: the identity but for one value of the last colour's section.
enum class Gamma48 { Identity, IdentityButBlue, EightBit, SixteenBit };

struct Line48Case {
    const char* name;
    std::array<bool, 3> transparency;
    Gamma48 gamma;
};

// Lines of every length up to 40 pixels and of the widest lengths, through ConvertLine48 at
// every level: the bytes the stages give one after the other at the portable level
// (CorrectLine, the gamma value, ScaleLine48, little-endian words in pixel order), and
// nothing written past the line. The raw bytes and white sums are exactly as long as the
// line, so that a sanitizer sees any read past them. White sums of every size, 0 included.
TEST_F(FastCorrection, Line48GivesItsStagesBytesAtEveryLevel) {
    const Line48Case cases[] = {
        {"flatbed, identity gamma", {false, false, false}, Gamma48::Identity},
        {"flatbed, identity gamma but blue", {false, false, false}, Gamma48::IdentityButBlue},
        {"flatbed, 8-bit gamma", {false, false, false}, Gamma48::EightBit},
        {"flatbed, 16-bit gamma", {false, false, false}, Gamma48::SixteenBit},
        {"transparency, identity gamma", {true, true, true}, Gamma48::Identity},
        {"transparency, 16-bit gamma", {true, true, true}, Gamma48::SixteenBit},
        {"mixed forms, identity gamma", {false, true, false}, Gamma48::Identity},
        {"mixed forms, 16-bit gamma", {true, false, true}, Gamma48::SixteenBit},
    };
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t pixels = 0; pixels <= 40; ++pixels) lengths.push_back(pixels);
    for (std::uint32_t pixels : {5100u, kMaxRawLinePixels - 1u, std::uint32_t{kMaxRawLinePixels}})
        lengths.push_back(pixels);
    std::mt19937 random(4848);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> word(0, 65535);
    std::uniform_int_distribution<std::uint32_t> anySum(0, (1u << 24) - 1);
    std::array<ShadingNumbers, 3> numbers;
    std::array<std::array<std::uint16_t, 256>, 3> gamma{};
    const std::vector<VectorLevel> levels = levelsHere();
    for (const Line48Case& c : cases) {
        for (std::uint32_t k = 0; k < 3; ++k) {
            numbers[k].transparency = c.transparency[k];
            for (std::uint32_t p = 0; p < kMaxRawLinePixels; ++p) {
                const auto white = static_cast<std::uint32_t>(byte(random));
                const auto dark = static_cast<std::uint32_t>(byte(random));
                const auto factor = static_cast<std::uint16_t>(byte(random) * 3);
                numbers[k].dark[p] =
                    c.transparency[k] ? static_cast<float>(dark) : flatbedNumbers(white, dark).dark;
                numbers[k].factor[p] = c.transparency[k] ? transparencyDivisor(white, dark, factor)
                                                         : flatbedNumbers(white, dark).scale;
            }
            for (std::uint32_t v = 0; v < 256; ++v) {
                const bool identity =
                    c.gamma == Gamma48::Identity || c.gamma == Gamma48::IdentityButBlue;
                gamma[k][v] = static_cast<std::uint16_t>(
                    identity ? v : c.gamma == Gamma48::EightBit ? byte(random) : word(random));
            }
            if (c.gamma == Gamma48::IdentityButBlue) gamma[2][200] = 201;
        }
        for (std::uint32_t pixels : lengths) {
            std::array<std::vector<std::uint8_t>, 3> raw;
            std::array<std::vector<std::uint32_t>, 3> sums;
            for (std::uint32_t k = 0; k < 3; ++k) {
                raw[k].resize(pixels);
                sums[k].resize(pixels);
                for (std::uint32_t p = 0; p < pixels; ++p) {
                    raw[k][p] = static_cast<std::uint8_t>(byte(random));
                    // Sums of 0, of 8-bit tables' size and of any size up to the largest.
                    sums[k][p] = p % 7 == 3 ? 0
                                 : p % 2 == 0 ? static_cast<std::uint32_t>(word(random))
                                              : anySum(random);
                }
            }
            // The stages at the portable level.
            UseVectorLevel(VectorLevel::Portable);
            std::vector<std::uint8_t> expected(6 * pixels + 8, 0xA5);
            for (std::uint32_t k = 0; k < 3; ++k) {
                std::vector<std::uint8_t> entries(pixels);
                std::vector<std::uint16_t> samples(pixels);
                CorrectLine(raw[k].data(), numbers[k], pixels, entries.data());
                for (std::uint32_t p = 0; p < pixels; ++p) samples[p] = gamma[k][entries[p]];
                ScaleLine48(samples.data(), sums[k].data(), pixels, samples.data());
                for (std::uint32_t p = 0; p < pixels; ++p) {
                    expected[6 * p + 2 * k] = static_cast<std::uint8_t>(samples[p] & 0xFF);
                    expected[6 * p + 2 * k + 1] = static_cast<std::uint8_t>(samples[p] >> 8);
                }
            }
            std::array<Colour48Source, 3> sources{};
            for (std::uint32_t k = 0; k < 3; ++k)
                sources[k] = {raw[k].data(), &numbers[k], gamma[k].data(), sums[k].data()};
            for (VectorLevel level : levels) {
                UseVectorLevel(level);
                std::vector<std::uint8_t> line(6 * pixels + 8, 0xA5);
                ConvertLine48(sources, pixels, line.data());
                ASSERT_EQ(line, expected) << nameOf(level) << ", " << c.name << ", " << pixels
                                          << " pixels";
            }
        }
    }
}

}  // namespace
}  // namespace rmspi::pipeline
