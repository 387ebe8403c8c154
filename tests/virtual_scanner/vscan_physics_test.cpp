// Tests of the virtual scanner's sensor physics, including that the library's default
// front-end calibration converges against it and that wrong calibrations show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "vscan_test_support.h"

namespace vscan::test {
namespace {

using Planes = std::array<std::vector<std::uint8_t>, 3>;  // red, green, blue; lines x 5120
using Six8 = std::array<std::uint8_t, 6>;
using Six16 = std::array<std::uint16_t, 6>;
using Three = std::array<int, 3>;

constexpr int kPixels = 5120;
constexpr std::uint16_t kFlatbedY = 0;
constexpr std::uint16_t kAdapterY = 2600;

Six16 exposureOf(const Three& stops) {
    return {4, static_cast<std::uint16_t>(stops[0]), 4, static_cast<std::uint16_t>(stops[1]), 4,
            static_cast<std::uint16_t>(stops[2])};
}

Six8 frontEndOf(const Three& offsets, const Three& gains) {
    Six8 afe{};
    for (int c = 0; c < 3; ++c) {
        afe[2 * c] = static_cast<std::uint8_t>(offsets[c]);
        afe[2 * c + 1] = static_cast<std::uint8_t>(gains[c]);
    }
    return afe;
}

class VscanPhysics : public ::testing::Test {
public:
    void configure(const std::string& extra) {
        ASSERT_TRUE(vscan::configure("firmware=running;ready_busy=0;page=grey:128;" + extra));
        for (const bool transparency : {false, true})
            ASSERT_LE(vscan::kGlassLine + vscan::pageSize(transparency).second, kCleanWhiteLine);
        h = openPipe();
        ASSERT_NE(h, kInvalidHandle);
    }

    // A calibration-style capture: 600 dpi, 5120 pixels from x 0, `lines` lines from y, with
    // `flags20` in byte 20 and `flags21` (plus the dark bit) in byte 21.
    Planes capture(std::uint16_t y, std::uint16_t lines, bool dark, const Six8& afe, const Six16& exposure,
                   std::uint8_t flags20 = 1, std::uint8_t flags21 = 0) {
        ScanWindow w = makeWindow(0, y, kPixels, lines, 600, 600, 4, lines);
        w.flags20 = flags20;
        w.flags21 = static_cast<std::uint8_t>(flags21 | (dark ? 1 : 0));
        Block fe = request(34);
        std::copy(afe.begin(), afe.end(), fe.begin() + 2);
        EXPECT_EQ(command(h, fe), 0);
        Block ex = request(118);
        for (int i = 0; i < 6; ++i) {
            ex[2 + 2 * i] = static_cast<std::uint8_t>(exposure[i]);
            ex[3 + 2 * i] = static_cast<std::uint8_t>(exposure[i] >> 8);
        }
        EXPECT_EQ(command(h, ex), 0);
        startScan(h, w);
        Planes planes;
        for (auto& p : planes) p.resize(static_cast<std::size_t>(lines) * kPixels);
        for (int line = 0; line < lines; ++line) {
            for (int k = 0; k < 3; ++k) {
                auto r = readOnce(h, planes[2 - k].data() + line * kPixels, kPixels);
                EXPECT_EQ(r.transferred, static_cast<std::uint32_t>(kPixels));
            }
        }
        EXPECT_EQ(command(h, request(66)), 0);
        return planes;
    }

    static double mean(const std::vector<std::uint8_t>& plane) {
        return std::accumulate(plane.begin(), plane.end(), 0.0) / static_cast<double>(plane.size());
    }
    static double mean(const std::vector<std::uint8_t>& plane, int from, int to, int lines) {
        double sum = 0;
        for (int line = 0; line < lines; ++line)
            for (int x = from; x < to; ++x) sum += plane[line * kPixels + x];
        return sum / ((to - from) * lines);
    }
    // Per-pixel average over the lines of a plane.
    static std::vector<double> columns(const std::vector<std::uint8_t>& plane, int lines) {
        std::vector<double> out(kPixels);
        for (int x = 0; x < kPixels; ++x) {
            double sum = 0;
            for (int line = 0; line < lines; ++line) sum += plane[line * kPixels + x];
            out[x] = sum / lines;
        }
        return out;
    }

    // Offsets that put each colour's mean dark level near `target` at `gains`: a bisection on
    // the line's mean, which rises with the offset.
    Three offsetsForDark(const Three& gains, double target) {
        Three offsets{32, 32, 32};
        for (int step = 16; step >= 1; step /= 2) {
            const auto dark = capture(kCleanWhiteLine, 2, true, frontEndOf(offsets, gains), exposureOf({4, 4, 4}));
            for (int c = 0; c < 3; ++c) offsets[c] += mean(dark[c]) < target ? step : -step;
        }
        return offsets;
    }

    // Per pixel and colour, averaged over `lines` lines of the lid (white and clear of dust):
    // the dark level and the signal (white minus dark) at the given settings.
    struct Profile {
        std::array<std::vector<double>, 3> dark, signal;
    };
    Profile profile(const Six8& afe, const Six16& exposure, int lines = 16, std::uint8_t flags20 = 1) {
        const auto white = capture(kCleanWhiteLine, static_cast<std::uint16_t>(lines), false, afe, exposure, flags20);
        const auto dark = capture(kCleanWhiteLine, static_cast<std::uint16_t>(lines), true, afe, exposure, flags20);
        Profile p;
        for (int c = 0; c < 3; ++c) {
            p.dark[c] = columns(dark[c], lines);
            p.signal[c] = columns(white[c], lines);
            for (int x = 0; x < kPixels; ++x) p.signal[c][x] -= p.dark[c][x];
        }
        return p;
    }

    // The white lid beyond the built-in pages (7020 lines from the glass): as white as the
    // clean strip, and unlike the strip free of dust, for 60 lines.
    static constexpr std::uint16_t kCleanWhiteLine = 7140;
    DeviceHandle h = kInvalidHandle;
};

double average(const std::vector<double>& v, int from, int to) {
    return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Levels as the library measures them: blocks of 5 pixels over all lines, white the largest
// block average, dark the smallest, both truncated.
struct Levels {
    int dark = 255, white = 0;
};
Levels measure(const std::vector<std::uint8_t>& white, const std::vector<std::uint8_t>& dark, int lines) {
    Levels l;
    for (int b = 0; b < kPixels / 5; ++b) {
        int ws = 0, ds = 0;
        for (int line = 0; line < lines; ++line)
            for (int k = 0; k < 5; ++k) {
                ws += white[line * kPixels + 5 * b + k];
                ds += dark[line * kPixels + 5 * b + k];
            }
        l.white = std::max(l.white, ws / (5 * lines));
        l.dark = std::min(l.dark, ds / (5 * lines));
    }
    return l;
}

// The library's front-end and exposure calibration with its default settings (offsets from
// 32 in steps 16..1 into the dark window 15..24; exposure stops from 343 towards the coarse
// target 191..201 at gain code 2; gain codes from 2 until every white level passes 225, the
// offsets searched again at each; the stops halved and moved back towards the white window
// 225..235, never above the coarse result), as a compact re-statement run against the
// model. `skipGainPhaseOffsets` leaves the offsets of the first search in place during the
// gain search, a calibration fault that the model must make visible.
class CalibrationRun {
public:
    CalibrationRun(VscanPhysics& t, std::uint16_t y, bool skipGainPhaseOffsets = false)
        : t_(t), y_(y), skipGainPhaseOffsets_(skipGainPhaseOffsets) {}

    void run() {
        const int e = (6000 - 500) / 16;
        stop_ = {e, e, e};
        flags_ = 1;
        offsetSearch({2, 2, 2}, true);
        const int target = 15 * 255 / 20;
        int step = e;
        for (bool first = true;; first = false) {
            step /= 2;
            if (step < 1) break;
            white_ = grab(false, {2, 2, 2});
            if (first) dark_ = grab(true, {2, 2, 2});
            bool all = true;
            for (int c = 0; c < 3; ++c) {
                const int d = levels(c).white - levels(c).dark;
                if (d > target + 10) stop_[c] -= step;
                else if (d < target) stop_[c] = std::min(stop_[c] + step, 343);
                all = all && d >= target && d <= target + 10;
            }
            if (all) break;
        }
        const Three ceiling = stop_;
        gain_ = {2, 2, 2};
        for (;;) {
            if (!skipGainPhaseOffsets_) offsetSearch(gain_, false);
            white_ = grab(false, gain_);
            bool above = true;
            Three next = gain_;
            for (int c = 0; c < 3; ++c) {
                above = above && levels(c).white > 225;
                if (levels(c).white < 225) ++next[c];
            }
            if (above || *std::max_element(next.begin(), next.end()) > 20) break;
            gain_ = next;
        }
        int step4 = 0;
        for (int c = 0; c < 3; ++c) {
            stop_[c] /= 2;
            step4 = std::max(step4, stop_[c]);
        }
        for (bool first = true;; first = false) {
            white_ = grab(false, gain_);
            if (first) dark_ = grab(true, gain_);
            step4 /= 2;
            if (step4 < 1) break;
            bool all = true;
            for (int c = 0; c < 3; ++c) {
                const int d = levels(c).white - levels(c).dark;
                if (d > 235) stop_[c] = std::max(0, stop_[c] - step4);
                else if (d < 225) stop_[c] = std::min(stop_[c] + step4, ceiling[c]);
                all = all && d >= 225 && d <= 235;
            }
            if (all) break;
        }
        for (int c = 0; c < 3; ++c) {
            offset_[c] = std::clamp(offset_[c], 1, 63);
            gain_[c] = std::clamp(gain_[c], 1, 63);
        }
    }

    // Levels with the final settings, as a scan after calibration would see them.
    std::array<Levels, 3> finalLevels() {
        white_ = grab(false, gain_);
        dark_ = grab(true, gain_);
        return {levels(0), levels(1), levels(2)};
    }
    Six8 frontEnd() const { return frontEndOf(offset_, gain_); }
    Three offsets() const { return offset_; }
    Three gains() const { return gain_; }
    Three stops() const { return stop_; }

private:
    // Phase 1 switches the window flags to 7 after its first capture; the other phases keep
    // what phase 1 left.
    void offsetSearch(const Three& gains, bool phase1) {
        offset_ = {32, 32, 32};
        std::array<bool, 3> done{};
        int step = 32;
        for (int pass = 0; pass < 6; ++pass) {
            step /= 2;
            dark_ = grab(true, gains);
            for (int c = 0; c < 3; ++c) {
                const int d = levels(c).dark;
                if (d < 15) offset_[c] += step;
                else if (d < 25) done[c] = true;
                else offset_[c] -= step;
            }
            if ((done[0] && done[1] && done[2]) || step == 0) break;
            if (phase1) flags_ = 7;
        }
    }
    Planes grab(bool dark, const Three& gains) {
        return t_.capture(y_, 2, dark, frontEndOf(offset_, gains), exposureOf(stop_), flags_);
    }
    Levels levels(int c) const {
        if (white_[c].empty()) return measure(dark_[c], dark_[c], 2);
        if (dark_[c].empty()) return measure(white_[c], white_[c], 2);
        return measure(white_[c], dark_[c], 2);
    }

    VscanPhysics& t_;
    std::uint16_t y_;
    bool skipGainPhaseOffsets_;
    std::uint8_t flags_ = 1;
    Three offset_{32, 32, 32}, gain_{2, 2, 2}, stop_{};
    Planes white_, dark_;
};

// Share of samples at 255 per colour in the shading calibration's white capture with the
// calibrated settings: 40 lines at 600 dpi from the strip's first line, 5120 pixels from x 0,
// the adapter's lamp with `adapter`.
std::array<double, 3> saturatedShare(VscanPhysics& t, const Six8& afe, const Three& stops, bool adapter) {
    const auto white = t.capture(0, 40, false, afe, exposureOf(stops), adapter ? 3 : 1);
    std::array<double, 3> share{};
    for (int c = 0; c < 3; ++c)
        share[c] = static_cast<double>(std::count(white[c].begin(), white[c].end(), 255)) /
                   static_cast<double>(white[c].size());
    return share;
}

// ---- Front end -----------------------------------------------------------------------------

// The offset DAC lifts the signal before the amplifier, against a converter zero above the
// amplified black: a gain change moves the dark level, and one offset code moves it by as
// many times more as the gain amplifies the light.
TEST_F(VscanPhysics, OffsetActsBeforeTheAmplifier) {
    configure("seed=2");
    const Three low{2, 2, 2}, high{5, 5, 5};
    const Three offsets = offsetsForDark(low, 60);
    Three next = offsets;
    for (auto& o : next) ++o;
    const Six16 exposure{4, 44, 4, 44, 4, 44};
    const auto d0Low = capture(kCleanWhiteLine, 2, true, frontEndOf(offsets, low), exposure);
    const auto d1Low = capture(kCleanWhiteLine, 2, true, frontEndOf(next, low), exposure);
    const auto d0High = capture(kCleanWhiteLine, 2, true, frontEndOf(offsets, high), exposure);
    const auto d1High = capture(kCleanWhiteLine, 2, true, frontEndOf(next, high), exposure);
    const auto wLow = capture(kCleanWhiteLine, 2, false, frontEndOf(offsets, low), exposure);
    const auto wHigh = capture(kCleanWhiteLine, 2, false, frontEndOf(offsets, high), exposure);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        ASSERT_LT(mean(d1High[c]), 250.0);  // nothing clipped in what follows
        EXPECT_GT(mean(d0High[c]) - mean(d0Low[c]), 15.0);
        const double codeLow = mean(d1Low[c]) - mean(d0Low[c]);
        const double codeHigh = mean(d1High[c]) - mean(d0High[c]);
        const double lightLow = mean(wLow[c]) - mean(d0Low[c]);
        const double lightHigh = mean(wHigh[c]) - mean(d0High[c]);
        EXPECT_GT(codeLow, 5.0);
        EXPECT_NEAR(codeHigh / codeLow, lightHigh / lightLow, 0.03 * lightHigh / lightLow);
    }
}

// The gain register's gain, measured as the light signal at the same exposure relative to
// register 0: monotonic, about 1x to 6x, with steps of at least 15 % at the low registers the
// calibration's gain search walks through (finer steps would let it stop short of the white
// window).
TEST_F(VscanPhysics, GainRunsFromOneToSixTimesWithCoarseLowSteps) {
    configure("seed=4");
    const Six16 exposure{4, 34, 4, 34, 4, 34};
    std::vector<double> gain;
    for (int g = 0; g < 64; ++g) {
        const Three gains{g, g, g};
        const Three offsets = offsetsForDark(gains, 50);
        const auto dark = capture(kCleanWhiteLine, 2, true, frontEndOf(offsets, gains), exposure);
        const auto white = capture(kCleanWhiteLine, 2, false, frontEndOf(offsets, gains), exposure);
        ASSERT_GT(mean(dark[1]), 5.0) << g;
        ASSERT_EQ(std::count(white[1].begin(), white[1].end(), 255), 0) << g;
        gain.push_back(mean(white[1]) - mean(dark[1]));
    }
    const double unity = gain[0];
    for (auto& g : gain) g /= unity;
    for (int g = 1; g < 64; ++g) EXPECT_GT(gain[g], gain[g - 1]) << g;
    for (int g = 1; g <= 8; ++g) EXPECT_GT(gain[g] / gain[g - 1], 1.15) << g;
    EXPECT_NEAR(gain[63], 6.0, 0.3);
}

// The converter clamps at both ends of its range.
TEST_F(VscanPhysics, OutputClampsAtZeroAndFullScale) {
    configure("seed=1");
    const auto bright = capture(kCleanWhiteLine, 2, false, Six8{63, 63, 63, 63, 63, 63}, Six16{4, 343, 4, 343, 4, 343});
    const auto black = capture(kCleanWhiteLine, 2, true, Six8{1, 2, 1, 2, 1, 2}, Six16{4, 343, 4, 343, 4, 343});
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(mean(bright[c]), 255.0) << c;
        EXPECT_EQ(mean(black[c]), 0.0) << c;
    }
}

// ---- Sensor --------------------------------------------------------------------------------

// The response along the line: at least 10 % peak to peak, a step at chip boundaries, an
// imbalance between odd and even pixels and some markedly dim pixels. Neighbouring pixels
// differ enough that a correction table applied one pixel off shows.
TEST_F(VscanPhysics, ResponseHasChipStepsOddEvenImbalanceAndDimPixels) {
    configure("seed=3");
    const Three gains{2, 2, 2};
    const auto p = profile(frontEndOf(offsetsForDark(gains, 30), gains), Six16{4, 200, 4, 180, 4, 343});
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const auto& s = p.signal[c];
        auto sorted = s;
        std::sort(sorted.begin(), sorted.end());
        const double mid = sorted[kPixels / 2];
        EXPECT_GE((sorted[kPixels - 20] - sorted[20]) / mid, 0.10);  // the ordinary pixels
        EXPECT_LT(sorted[0], 0.8 * mid);                             // markedly dim ones
        EXPECT_GT(sorted[0], 0.3 * mid);
        // Odd and even pixels.
        double even = 0, odd = 0;
        for (int x = 0; x < kPixels; x += 2) {
            even += s[x];
            odd += s[x + 1];
        }
        EXPECT_GT(std::abs(even / odd - 1.0), 0.005);
        // Chip boundaries (every 432 pixels) against places halfway between them: the step
        // between the 16 pixels either side, less the slope of the light's profile there. The
        // level of 16 pixels is the median of their odd/even pairs, which a dim pixel does not
        // move.
        auto level = [&](int from) {
            std::vector<double> pairs;
            for (int x = from; x < from + 16; x += 2) pairs.push_back(s[x] + s[x + 1]);
            return median(pairs);
        };
        auto jump = [&](int at) {
            const double a = level(at - 32), b = level(at - 16), c = level(at), d = level(at + 16);
            return std::abs((c - b) - ((b - a) + (d - c)) / 2) / b;
        };
        double atChips = 0, between = 0;
        for (int k = 1; k * 432 < kPixels; ++k) {
            atChips += jump(k * 432) / 11;
            between += jump(k * 432 - 216) / 11;
        }
        EXPECT_GT(atChips, 0.01);
        EXPECT_GT(atChips, 2.5 * between);
        // Pixel to pixel.
        double step = 0;
        for (int x = 0; x + 1 < kPixels; ++x) step += std::abs(s[x + 1] / s[x] - 1.0);
        EXPECT_GT(step / (kPixels - 1), 0.015);
    }
}

// The dark signal has a level per chip and colour and a spread from pixel to pixel.
TEST_F(VscanPhysics, DarkSignalHasALevelPerChipAndColourAndAPixelSpread) {
    configure("seed=5");
    const Three gains{5, 5, 5};
    const auto p = profile(frontEndOf(offsetsForDark(gains, 40), gains), Six16{4, 4, 4, 4, 4, 4}, 32);
    std::array<std::vector<double>, 3> chips;
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const auto& d = p.dark[c];
        for (int k = 0; (k + 1) * 432 <= kPixels; ++k) chips[c].push_back(average(d, k * 432, (k + 1) * 432));
        const auto [lo, hi] = std::minmax_element(chips[c].begin(), chips[c].end());
        EXPECT_GT(*hi - *lo, 1.0);
        // Within a chip, pixels spread by more than the noise left after 32 lines (about 0.13).
        const double chipMean = chips[c][3];
        double var = 0;
        for (int x = 3 * 432; x < 4 * 432; ++x) var += (d[x] - chipMean) * (d[x] - chipMean);
        EXPECT_GT(std::sqrt(var / 432), 0.35);
    }
    // The chip pattern is not shared between colours.
    auto relative = [&](int c) {
        std::vector<double> r;
        const double m = std::accumulate(chips[c].begin(), chips[c].end(), 0.0) / static_cast<double>(chips[c].size());
        for (double v : chips[c]) r.push_back(v - m);
        return r;
    };
    const auto red = relative(0), green = relative(1), blue = relative(2);
    double rg = 0, rb = 0;
    for (std::size_t k = 0; k < red.size(); ++k) {
        rg = std::max(rg, std::abs(red[k] - green[k]));
        rb = std::max(rb, std::abs(red[k] - blue[k]));
    }
    EXPECT_GT(rg, 0.5);
    EXPECT_GT(rb, 0.5);
}

// Responses differ per seed and per colour, pixel by pixel: a table of the wrong colour or
// from another device shows.
TEST_F(VscanPhysics, ResponseDiffersBySeedAndColour) {
    const Six16 exposure{4, 200, 4, 180, 4, 343};
    const Three gains{2, 2, 2};
    configure("seed=7");
    const auto a = profile(frontEndOf(offsetsForDark(gains, 30), gains), exposure);
    configure("seed=8");
    const auto b = profile(frontEndOf(offsetsForDark(gains, 30), gains), exposure);
    // Mean relative difference of two profiles after scaling them to the same average.
    auto apart = [](const std::vector<double>& u, const std::vector<double>& v) {
        const double scale = average(u, 0, kPixels) / average(v, 0, kPixels);
        double sum = 0;
        for (int x = 0; x < kPixels; ++x) sum += std::abs(u[x] / (scale * v[x]) - 1.0);
        return sum / kPixels;
    };
    for (int c = 0; c < 3; ++c) EXPECT_GT(apart(a.signal[c], b.signal[c]), 0.015) << c;
    EXPECT_GT(apart(a.signal[0], a.signal[1]), 0.015);
    EXPECT_GT(apart(a.signal[0], a.signal[2]), 0.015);
    EXPECT_GT(apart(a.signal[1], a.signal[2]), 0.015);
}

TEST_F(VscanPhysics, NoiseAndPixelsFollowTheSeed) {
    const Six8 afe{32, 2, 32, 2, 32, 2};
    const Six16 e{4, 200, 4, 200, 4, 200};
    configure("seed=5");
    const auto a = capture(kCleanWhiteLine, 2, false, afe, e);
    configure("seed=5");
    const auto b = capture(kCleanWhiteLine, 2, false, afe, e);
    configure("seed=6");
    const auto c = capture(kCleanWhiteLine, 2, false, afe, e);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0], c[0]);
    // Two lines of the same place differ by noise only.
    EXPECT_FALSE(std::equal(a[1].begin(), a[1].begin() + kPixels, a[1].begin() + kPixels));
}

// ---- Light ---------------------------------------------------------------------------------

TEST_F(VscanPhysics, ExposureIsLinearAndTheLedsDifferWithBlueWeakest) {
    configure("seed=1");
    const Three gains{2, 2, 2};
    const Six8 afe = frontEndOf(offsetsForDark(gains, 30), gains);
    const Six16 e100{4, 104, 4, 104, 4, 104}, e200{4, 204, 4, 204, 4, 204};
    const auto d = capture(kCleanWhiteLine, 2, true, afe, e100);
    const auto w1 = capture(kCleanWhiteLine, 2, false, afe, e100);
    const auto w2 = capture(kCleanWhiteLine, 2, false, afe, e200);
    std::array<double, 3> s1{};
    for (int c = 0; c < 3; ++c) {
        s1[c] = mean(w1[c]) - mean(d[c]);
        EXPECT_NEAR((mean(w2[c]) - mean(d[c])) / s1[c], 2.0, 0.03) << c;  // linear in stop minus start
    }
    EXPECT_LT(s1[2], 0.7 * s1[0]);
    EXPECT_LT(s1[2], 0.7 * s1[1]);
    EXPECT_GT(std::abs(s1[0] / s1[1] - 1.0), 0.1);
    // A start at or after the stop gives no light; so does the dark bit.
    for (const Six16& none : {Six16{300, 4, 300, 4, 300, 4}, Six16{200, 200, 200, 200, 200, 200}}) {
        const auto w = capture(kCleanWhiteLine, 2, false, afe, none);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean(w[c]), mean(d[c]), 0.05) << c;
    }
}

// The adapter's lamp has a colour balance of its own: against the LEDs it is weaker in red and
// green and stronger in blue, by a quarter or more in red and blue.
TEST_F(VscanPhysics, AdapterLampHasItsOwnColourBalance) {
    configure("seed=2");
    const Three gains{2, 2, 2};
    const Six8 afe = frontEndOf(offsetsForDark(gains, 30), gains);
    const Six16 exposure{4, 154, 4, 154, 4, 154};
    const auto leds = profile(afe, exposure, 4, 1);
    const auto adapter = profile(afe, exposure, 4, 3);
    std::array<double, 3> ratio{};
    for (int c = 0; c < 3; ++c) ratio[c] = average(adapter.signal[c], 0, 1700) / average(leds.signal[c], 0, 1700);
    EXPECT_LT(ratio[0], 0.75);
    EXPECT_LT(ratio[1], 0.9);
    EXPECT_GT(ratio[2], 1.25);
    // Its light falls off away from its calibration area: the transparency's part of the line
    // is never brighter than that area's brightest block.
    for (int c = 0; c < 3; ++c) {
        double left = 0, right = 0;
        for (int b = 0; b + 5 <= kPixels; b += 5) {
            double& side = b < 1700 ? left : right;
            side = std::max(side, average(adapter.signal[c], b, b + 5));
        }
        EXPECT_LT(right, 0.99 * left) << c;
    }
}

// Which lamp lights a window, told apart by the colour balance (blue against red) of a white
// capture over the adapter's clear area, with the page and the transparency both white.
struct LampCase {
    const char* name;
    std::uint8_t flags20, flags21;
    std::uint16_t y;
    bool adapter;
};

class VscanLampRule : public VscanPhysics, public ::testing::WithParamInterface<LampCase> {};

TEST_P(VscanLampRule, SelectsTheLampFromTheFlagsAndThePosition) {
    configure("seed=3;page=white;ta_page=white");
    const auto& c = GetParam();
    const Three gains{2, 2, 2};
    const Six8 afe = frontEndOf(offsetsForDark(gains, 30), gains);
    const Six16 exposure{4, 154, 4, 154, 4, 154};
    const auto white = capture(c.y, 2, false, afe, exposure, c.flags20, c.flags21);
    const auto dark = capture(c.y, 2, true, afe, exposure, c.flags20, c.flags21);
    const double red = mean(white[0], 0, 1600, 2) - mean(dark[0], 0, 1600, 2);
    const double blue = mean(white[2], 0, 1600, 2) - mean(dark[2], 0, 1600, 2);
    // LEDs: blue about 0.55 of red; the adapter's lamp: about 1.2.
    EXPECT_EQ(blue / red > 0.85, c.adapter) << blue / red;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VscanLampRule,
    ::testing::Values(LampCase{"plainOnStrip", 0, 0, 0, false}, LampCase{"plainOnGlass", 0, 0, 2600, false},
                      LampCase{"firstCaptureOnStrip", 1, 0, 0, false},
                      LampCase{"firstCaptureAtAdapterPosition", 1, 0, 2600, false},
                      LampCase{"laterCaptureOnStrip", 7, 0, 0, false},
                      LampCase{"laterCaptureAtAdapterPosition", 7, 0, 2600, true},
                      LampCase{"laterCaptureOnLastStripLine", 7, 0, 119, false},
                      LampCase{"laterCaptureOnFirstGlassLine", 7, 0, 120, true},
                      LampCase{"adapterShadingOnStrip", 3, 0, 0, true},
                      LampCase{"adapterScan", 2 | 8, 0, 300, true},
                      LampCase{"preparationByte21", 0, 8, 0, true},
                      LampCase{"byte21WithTargetsLampOnStrip", 4, 8, 0, false},
                      LampCase{"byte21WithTargetsLampOnGlass", 4, 8, 300, true},
                      LampCase{"targetsLampAloneAtAdapterPosition", 4, 0, 2600, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bed -----------------------------------------------------------------------------------

// Whether dust on `lines` (a pixel's dusty strip lines, 0..119) stays within the budget of a
// sound calibration: at most a fifth of any 40 neighbouring lines, and of any evenly spaced
// sample of at least 10 lines that stands for at least 40 (every s-th line from a, n lines
// with n s >= 40). Returns what breaks it, empty when nothing does.
std::string budgetBreach(const std::set<int>& lines) {
    constexpr int kStrip = 120;
    std::array<bool, kStrip> dusty{};
    for (int line : lines) dusty[line] = true;
    for (int a = 0; a + 40 <= kStrip; ++a) {
        int count = 0;
        for (int line = a; line < a + 40; ++line) count += dusty[line] ? 1 : 0;
        if (count * 5 > 40) return std::to_string(count) + " of the 40 lines from " + std::to_string(a);
    }
    for (int step = 1; 9 * step < kStrip; ++step) {
        for (int a = 0; a < kStrip; ++a) {
            int count = 0;
            for (int n = 1; a + (n - 1) * step < kStrip; ++n) {
                count += dusty[a + (n - 1) * step] ? 1 : 0;
                if (n >= 10 && n * step >= 40 && count * 5 > n)
                    return std::to_string(count) + " of " + std::to_string(n) + " lines every " +
                           std::to_string(step) + " from " + std::to_string(a);
            }
        }
    }
    return "";
}

// The specks the model lists lie where a real strip's dust lies (anywhere on its 120 lines,
// on one line or several neighbouring ones), are narrow and apart, and on every seed keep
// within the budget a sound calibration rejects. That budget promises nothing to a sample of
// fewer lines: some seeds have dust on one of four lines twelve apart.
TEST(VscanDust, SpecksLieAnywhereOnTheStripWithinTheBudgetOfASoundCalibration) {
    std::set<int> firstLines, heights;
    int seedsWithSparseLinesHit = 0;
    for (int seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_TRUE(vscan::configure("page=white;ta_page=white;seed=" + std::to_string(seed)));
        const auto specks = vscan::dustSpecks();
        ASSERT_GE(specks.size(), 8u);
        std::map<int, std::set<int>> linesOf;
        bool sparseHit = false;
        for (const auto& speck : specks) {
            EXPECT_GE(speck.x1 - speck.x0, 2);
            EXPECT_LE(speck.x1 - speck.x0, 5);
            EXPECT_GE(speck.x0, 0);
            EXPECT_LE(speck.x1, kPixels);  // under the calibration's whole line
            EXPECT_GE(speck.y0, 0);
            EXPECT_LT(speck.y0, speck.y1);
            EXPECT_LE(speck.y1, vscan::kGlassLine);
            EXPECT_GE(speck.transmission, 0.2f);
            EXPECT_LE(speck.transmission, 0.5f);
            firstLines.insert(speck.y0);
            heights.insert(speck.y1 - speck.y0);
            for (int x = speck.x0; x < speck.x1; ++x)
                for (int y = speck.y0; y < speck.y1; ++y) linesOf[x].insert(y);
            for (int y = 0; y < 40; y += 12) sparseHit = sparseHit || (y >= speck.y0 && y < speck.y1);
        }
        seedsWithSparseLinesHit += sparseHit ? 1 : 0;
        for (const auto& [x, lines] : linesOf) {
            const std::string breach = budgetBreach(lines);
            EXPECT_EQ(breach, "") << "pixel " << x;
        }
        // Apart: a few clean pixels between any two.
        for (std::size_t i = 0; i < specks.size(); ++i)
            for (std::size_t k = i + 1; k < specks.size(); ++k)
                EXPECT_TRUE(specks[i].x1 + 8 <= specks[k].x0 || specks[k].x1 + 8 <= specks[i].x0) << i << ", " << k;
    }
    // Anywhere: on the strip's first lines, beyond the shading capture's 40, up to its last.
    EXPECT_LE(*firstLines.begin(), 2);
    EXPECT_GE(*firstLines.rbegin(), 110);
    EXPECT_GT(std::count_if(firstLines.begin(), firstLines.end(), [](int y) { return y >= 40; }), 40);
    // From a single line to several neighbouring ones.
    EXPECT_EQ(*heights.begin(), 1);
    EXPECT_GE(*heights.rbegin(), 5);
    EXPECT_GT(seedsWithSparseLinesHit, 30);
    // The budget check itself: a seven-line speck breaks it (three of the 14 lines every
    // third line), six do not; nine lines of 40 break it, two specks far apart do not.
    std::set<int> seven, six, nine, twoApart;
    for (int y = 50; y < 57; ++y) seven.insert(y);
    for (int y = 50; y < 56; ++y) six.insert(y);
    for (int y = 10; y < 19; ++y) nine.insert(y);
    for (int y : {3, 4, 5, 90, 91, 92}) twoApart.insert(y);
    EXPECT_NE(budgetBreach(seven), "");
    EXPECT_EQ(budgetBreach(six), "");
    EXPECT_NE(budgetBreach(nine), "");
    EXPECT_EQ(budgetBreach(twoApart), "");
}

// The sensor sees exactly the listed specks: on the whole strip, captured line by line, the
// samples under a speck (and only those) read well below the pixel's clean white, so a
// plain mean over 40 strip lines that take in a speck is pulled down while the 20 %/80 %
// trimmed mean is not.
TEST_F(VscanPhysics, DustSpecksDarkenTheirPixelsOnTheirLinesOnly) {
    std::set<int> thirds;
    for (int seed : {1, 2, 3, 4}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        configure("seed=" + std::to_string(seed));
        const Three gains{3, 3, 3};
        const Six8 afe = frontEndOf(offsetsForDark(gains, 20), gains);
        const Six16 exposure{4, 250, 4, 210, 4, 343};
        constexpr int kStrip = vscan::kGlassLine;
        const auto strip = capture(0, kStrip, false, afe, exposure);
        const auto lid = capture(kCleanWhiteLine, 40, false, afe, exposure);
        std::map<int, std::pair<int, int>> listed;  // pixel: its speck's lines
        for (const auto& speck : vscan::dustSpecks()) {
            thirds.insert(speck.y0 / 40);
            for (int x = speck.x0; x < speck.x1; ++x) listed[x] = {speck.y0, speck.y1};
        }
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(c);
            const auto& plane = strip[c];
            for (int x = 0; x < kPixels; ++x) {
                const double clean = mean(lid[c], x, x + 1, 40);
                const auto it = listed.find(x);
                for (int line = 0; line < kStrip; ++line) {
                    const bool under = it != listed.end() && line >= it->second.first && line < it->second.second;
                    const int v = plane[line * kPixels + x];
                    if (under)
                        ASSERT_LT(v, 0.6 * clean) << "pixel " << x << ", line " << line;
                    else
                        ASSERT_GT(v, 0.85 * clean) << "pixel " << x << ", line " << line;
                }
                if (it == listed.end()) continue;
                // The 40 lines from the speck's first (or the strip's last 40).
                const int from = std::min(it->second.first, kStrip - 40);
                std::vector<int> samples;
                for (int line = from; line < from + 40; ++line) samples.push_back(plane[line * kPixels + x]);
                std::sort(samples.begin(), samples.end());
                const double plain = std::accumulate(samples.begin(), samples.end(), 0.0) / 40;
                const double trimmed = std::accumulate(samples.begin() + 8, samples.begin() + 33, 0.0) / 25;
                EXPECT_LT(plain, trimmed - 1.0) << "pixel " << x;
                EXPECT_NEAR(trimmed, clean, 0.01 * clean) << "pixel " << x;
            }
        }
    }
    EXPECT_EQ(thirds.size(), 3u) << "dust in every third of the strip on these seeds";
}

// ---- Ideal device --------------------------------------------------------------------------

TEST_F(VscanPhysics, IdealSensorIsPerfect) {
    configure("ideal=1;ta_page=grey:90");
    const Six8 none{0, 0, 0, 0, 0, 0};
    const auto glass = capture(200, 2, false, none, Six16{0, 0, 0, 0, 0, 0});
    for (const auto& plane : glass)
        for (auto v : plane) ASSERT_EQ(v, 128);
    // The whole strip, dust and all, reads 255 with the LEDs and with the adapter's lamp.
    for (std::uint8_t flags : {1, 3}) {
        const auto strip = capture(0, 120, false, Six8{63, 63, 1, 1, 30, 9}, Six16{4, 343, 4, 343, 4, 343}, flags);
        for (const auto& plane : strip)
            for (auto v : plane) ASSERT_EQ(v, 255) << int(flags);
    }
    const auto film = capture(2600, 2, false, none, Six16{4, 343, 4, 343, 4, 343}, 7);
    for (const auto& plane : film) {
        for (int x = 0; x < kPixels; ++x) ASSERT_EQ(plane[x], x < 1700 ? 255 : 90) << x;
    }
    const auto dark = capture(0, 2, true, none, Six16{4, 343, 4, 343, 4, 343});
    for (const auto& plane : dark)
        for (auto v : plane) ASSERT_EQ(v, 0);
}

// ---- Calibration ---------------------------------------------------------------------------

struct CalibrationCase {
    int seed;
    std::uint16_t y;
};

class VscanCalibration : public VscanPhysics, public ::testing::WithParamInterface<CalibrationCase> {};

// With default settings the calibration converges (dark levels in 15..24, white minus dark
// in 225..235) and leaves the strip's white at most 0.1 % saturated in the shading capture.
TEST_P(VscanCalibration, DefaultCalibrationConvergesWithoutSaturatingTheStrip) {
    const auto [seed, y] = GetParam();
    configure("seed=" + std::to_string(seed));
    CalibrationRun run(*this, y);
    run.run();
    const auto levels = run.finalLevels();
    const auto saturated = saturatedShare(*this, run.frontEnd(), run.stops(), y == kAdapterY);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        EXPECT_GE(levels[c].dark, 15);
        EXPECT_LE(levels[c].dark, 24);
        EXPECT_GE(levels[c].white - levels[c].dark, 225);
        EXPECT_LE(levels[c].white - levels[c].dark, 235);
        EXPECT_LE(saturated[c], 0.001);
    }
    if (y == kFlatbedY) {
        // Blue's LED is the weakest: its gain had to go higher than the others'.
        EXPECT_GT(run.gains()[2], run.gains()[0]);
        EXPECT_GT(run.gains()[2], run.gains()[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SeedsAndPositions, VscanCalibration,
    ::testing::Values(CalibrationCase{1, kFlatbedY}, CalibrationCase{2, kFlatbedY}, CalibrationCase{3, kFlatbedY},
                      CalibrationCase{17, kFlatbedY}, CalibrationCase{1234, kFlatbedY},
                      CalibrationCase{1, kAdapterY}, CalibrationCase{2, kAdapterY}, CalibrationCase{3, kAdapterY},
                      CalibrationCase{17, kAdapterY}, CalibrationCase{1234, kAdapterY}),
    [](const auto& info) {
        return "seed" + std::to_string(info.param.seed) + (info.param.y == kFlatbedY ? "Flatbed" : "Adapter");
    });

// What the calibration finds differs between seeds and between colours.
TEST_F(VscanPhysics, CalibrationResultsDifferBySeedAndColour) {
    for (std::uint16_t y : {kFlatbedY, kAdapterY}) {
        std::set<std::array<int, 9>> results;
        for (int seed : {1, 2, 3, 17, 1234}) {
            configure("seed=" + std::to_string(seed));
            CalibrationRun run(*this, y);
            run.run();
            std::set<std::array<int, 3>> colours;
            std::array<int, 9> all{};
            for (int c = 0; c < 3; ++c) {
                colours.insert({run.offsets()[c], run.gains()[c], run.stops()[c]});
                all[3 * c] = run.offsets()[c];
                all[3 * c + 1] = run.gains()[c];
                all[3 * c + 2] = run.stops()[c];
            }
            EXPECT_EQ(colours.size(), 3u) << "seed " << seed << " y " << y;
            results.insert(all);
        }
        EXPECT_EQ(results.size(), 5u) << "y " << y;
    }
}

// ---- Wrong calibrations show ---------------------------------------------------------------

class VscanMiscalibration : public VscanPhysics, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override { configure("seed=" + std::to_string(GetParam())); }
};

// Gain search without its offset searches: the offsets found at gain code 2 lift the black
// level at the final gains far above the dark window, and the white strip saturates.
TEST_P(VscanMiscalibration, GainSearchWithoutOffsetSearchMovesTheBlackLevel) {
    CalibrationRun run(*this, kFlatbedY, true);
    run.run();
    const auto levels = run.finalLevels();
    const auto saturated = saturatedShare(*this, run.frontEnd(), run.stops(), false);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(levels[c].dark, 35) << c;
        EXPECT_GT(saturated[c], 0.01) << c;
    }
}

// A transparency calibration run on the strip calibrates against the LEDs; the adapter's
// stronger blue then saturates the transparency's white.
TEST_P(VscanMiscalibration, AdapterCalibratedAgainstTheLedsSaturatesBlue) {
    CalibrationRun strip(*this, kFlatbedY);
    strip.run();
    EXPECT_GT(saturatedShare(*this, strip.frontEnd(), strip.stops(), true)[2], 0.5);
}

// An exposure left at its start value overexposes red and green, which the calibration
// shortens.
TEST_P(VscanMiscalibration, ExposureLeftAtItsStartValueSaturates) {
    CalibrationRun run(*this, kFlatbedY);
    run.run();
    const auto saturated = saturatedShare(*this, run.frontEnd(), {343, 343, 343}, false);
    EXPECT_GT(saturated[0], 0.5);
    EXPECT_GT(saturated[1], 0.5);
}

// Red's and blue's offsets swapped: red's black rises out of the dark window and its white
// saturates, blue's black is clipped to 0.
TEST_P(VscanMiscalibration, SwappedRedAndBlueOffsetsClip) {
    CalibrationRun run(*this, kFlatbedY);
    run.run();
    Six8 afe = run.frontEnd();
    std::swap(afe[0], afe[4]);
    const auto dark = capture(0, 2, true, afe, exposureOf(run.stops()));
    const auto white = capture(0, 2, false, afe, exposureOf(run.stops()));
    EXPECT_GE(measure(white[0], dark[0], 2).dark, 35);
    EXPECT_EQ(measure(white[0], dark[0], 2).white, 255);
    EXPECT_EQ(measure(white[2], dark[2], 2).dark, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, VscanMiscalibration, ::testing::Values(1, 2, 3, 17, 1234));

}  // namespace
}  // namespace vscan::test
