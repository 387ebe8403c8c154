// Tests of the virtual scanner's sensor physics, including that the library's default
// front-end calibration converges against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "vscan_test_support.h"

namespace vscan::test {
namespace {

using Planes = std::array<std::vector<std::uint8_t>, 3>;  // red, green, blue; lines x 5120
using Six8 = std::array<std::uint8_t, 6>;
using Six16 = std::array<std::uint16_t, 6>;

constexpr int kPixels = 5120;

class VscanPhysics : public ::testing::Test {
public:
    void configure(const std::string& extra) {
        ASSERT_TRUE(vscan::configure("firmware=running;ready_busy=0;page=grey:128;" + extra));
        h = openPipe();
        ASSERT_NE(h, kInvalidHandle);
    }

    // A calibration-style capture: 600 dpi, 5120 pixels from x 0, `lines` lines from y.
    Planes capture(std::uint16_t y, std::uint16_t lines, bool dark, const Six8& afe, const Six16& exposure,
                   std::uint8_t flags20 = 1) {
        ScanWindow w = makeWindow(0, y, kPixels, lines, 600, 600, 4, lines);
        w.flags20 = flags20;
        w.flags21 = dark ? 1 : 0;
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
        return std::accumulate(plane.begin(), plane.end(), 0.0) / plane.size();
    }

    DeviceHandle h = kInvalidHandle;
};

// Levels as the library measures them: blocks of 5 pixels over all lines, white the largest
// block average, dark the smallest.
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

constexpr Six8 kUnity{20, 2, 20, 2, 20, 2};

TEST_F(VscanPhysics, PixelResponseIsUnevenWithDimPixels) {
    configure("seed=3");
    const Six16 exposure{4, 200, 4, 200, 4, 300};
    const auto white = capture(0, 16, false, kUnity, exposure);
    const auto dark = capture(0, 16, true, kUnity, exposure);
    for (int c = 0; c < 3; ++c) {
        std::vector<double> signal(kPixels);
        for (int x = 0; x < kPixels; ++x) {
            double s = 0;
            for (int line = 0; line < 16; ++line) s += white[c][line * kPixels + x] - dark[c][line * kPixels + x];
            signal[x] = s / 16;
        }
        auto sorted = signal;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[kPixels / 2];
        // Peak to peak of the ordinary pixels (the dim ones left out) is at least 10 %.
        EXPECT_GE((sorted[kPixels - 20] - sorted[20]) / median, 0.10) << c;
        EXPECT_LT(sorted[0], 0.8 * median) << c;  // some pixels markedly dim
        EXPECT_GT(sorted[0], 0.3 * median) << c;
    }
}

TEST_F(VscanPhysics, LightExposureGainOffsetAndClamp) {
    configure("seed=1");
    const Six16 e100{4, 104, 4, 104, 4, 104}, e200{4, 204, 4, 204, 4, 204};
    const auto d = capture(0, 2, true, kUnity, e100);
    const auto w1 = capture(0, 2, false, kUnity, e100);
    const auto w2 = capture(0, 2, false, kUnity, e200);
    for (int c = 0; c < 3; ++c) {
        const double s1 = mean(w1[c]) - mean(d[c]), s2 = mean(w2[c]) - mean(d[c]);
        EXPECT_NEAR(s2 / s1, 2.0, 0.05) << c;  // linear in stop minus start
    }
    EXPECT_LT(mean(w1[2]), mean(w1[0]));  // blue is the weakest
    EXPECT_LT(mean(w1[2]), mean(w1[1]));
    // Start after stop gives no light.
    const auto none = capture(0, 2, false, kUnity, Six16{300, 4, 300, 4, 300, 4});
    EXPECT_NEAR(mean(none[1]), mean(d[1]), 0.5);
    // Gain scales monotonically over the whole register range.
    double last = -1;
    for (std::uint8_t g = 0; g < 64; g += 3) {
        const auto p = capture(0, 1, false, Six8{20, g, 20, g, 20, g}, Six16{4, 8, 4, 8, 4, 8});
        const double m = mean(p[1]);
        EXPECT_GE(m, last) << int(g);
        last = m;
    }
    EXPECT_EQ(last, 255.0);  // clamped at the top
    // The offset shifts the level; it clamps at 0.
    const double low = mean(capture(0, 2, true, Six8{25, 2, 25, 2, 25, 2}, e100)[0]);
    const double high = mean(capture(0, 2, true, Six8{45, 2, 45, 2, 45, 2}, e100)[0]);
    EXPECT_NEAR(high - low, 20.0, 1.0);
    EXPECT_EQ(mean(capture(0, 2, true, Six8{0, 2, 0, 2, 0, 2}, e100)[0]), 0.0);
}

TEST_F(VscanPhysics, NoiseAndPixelsFollowTheSeed) {
    const Six16 e{4, 200, 4, 200, 4, 200};
    configure("seed=5");
    const auto a = capture(0, 2, false, kUnity, e);
    configure("seed=5");
    const auto b = capture(0, 2, false, kUnity, e);
    configure("seed=6");
    const auto c = capture(0, 2, false, kUnity, e);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0], c[0]);
    // Two lines of the same place differ by noise only.
    configure("seed=5");
    const auto d = capture(0, 2, false, kUnity, e);
    EXPECT_FALSE(std::equal(d[1].begin(), d[1].begin() + kPixels, d[1].begin() + kPixels));
}

TEST_F(VscanPhysics, IdealSensorIgnoresFrontEndAndExposure) {
    configure("ideal=1");
    const auto a = capture(200, 2, false, Six8{0, 0, 0, 0, 0, 0}, Six16{0, 0, 0, 0, 0, 0});
    for (const auto& plane : a)
        for (auto v : plane) ASSERT_EQ(v, 128);
    const auto strip = capture(0, 2, false, kUnity, Six16{4, 343, 4, 343, 4, 343});
    for (auto v : strip[2]) ASSERT_EQ(v, 255);
    const auto dark = capture(0, 2, true, kUnity, Six16{4, 343, 4, 343, 4, 343});
    for (auto v : dark[0]) ASSERT_EQ(v, 0);
}

// The library's front-end and exposure calibration with its default settings, as a
// compact re-statement, run against the model: it must converge.
class CalibrationRun {
public:
    CalibrationRun(VscanPhysics& t, std::uint16_t y, std::uint8_t laterFlags) : t_(t), y_(y), laterFlags_(laterFlags) {}

    void run() {
        const std::uint16_t e = (6000 - 500) / 16;
        for (int c = 0; c < 3; ++c) stop_[c] = e;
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
        const auto ceiling = stop_;
        gain_ = {2, 2, 2};
        for (;;) {
            offsetSearch(gain_, false);
            white_ = grab(false, gain_);
            bool above = true;
            auto next = gain_;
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
    }

    // Levels with the final settings, as a scan after calibration would see them.
    Levels finalLevels(int c) {
        white_ = grab(false, gain_);
        dark_ = grab(true, gain_);
        return levels(c);
    }
    std::array<int, 3> gains() const { return gain_; }

private:
    // Phase 1 switches the window flags to the later value after its first capture; the
    // other phases keep what phase 1 left.
    void offsetSearch(const std::array<int, 3>& gains, bool phase1) {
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
            if (phase1) flags_ = laterFlags_;
        }
    }
    Planes grab(bool dark, const std::array<int, 3>& gains) {
        Six8 afe{};
        for (int c = 0; c < 3; ++c) {
            afe[2 * c] = static_cast<std::uint8_t>(offset_[c]);
            afe[2 * c + 1] = static_cast<std::uint8_t>(gains[c]);
        }
        Six16 ex{4, static_cast<std::uint16_t>(stop_[0]), 4, static_cast<std::uint16_t>(stop_[1]), 4,
                 static_cast<std::uint16_t>(stop_[2])};
        return t_.capture(y_, 2, dark, afe, ex, flags_);
    }
    Levels levels(int c) const {
        if (white_[c].empty()) return measure(dark_[c], dark_[c], 2);
        if (dark_[c].empty()) return measure(white_[c], white_[c], 2);
        return measure(white_[c], dark_[c], 2);
    }

    VscanPhysics& t_;
    std::uint16_t y_;
    std::uint8_t laterFlags_;
    std::uint8_t flags_ = 1;
    std::array<int, 3> offset_{32, 32, 32}, gain_{2, 2, 2}, stop_{};
    Planes white_, dark_;
};

class VscanCalibration : public VscanPhysics, public ::testing::WithParamInterface<int> {};

TEST_P(VscanCalibration, DefaultCalibrationConvergesOnFlatbedAndAdapter) {
    configure("seed=" + std::to_string(GetParam()));
    for (std::uint16_t y : {std::uint16_t{0}, std::uint16_t{2600}}) {
        CalibrationRun run(*this, y, 7);
        run.run();
        for (int c = 0; c < 3; ++c) {
            const Levels l = run.finalLevels(c);
            EXPECT_GE(l.dark, 15) << "y " << y << " colour " << c;
            EXPECT_LT(l.dark, 25) << "y " << y << " colour " << c;
            EXPECT_GE(l.white - l.dark, 225) << "y " << y << " colour " << c;
            EXPECT_LE(l.white - l.dark, 235) << "y " << y << " colour " << c;
        }
        // Blue is weakest: its gain had to go higher than the others'.
        EXPECT_GT(run.gains()[2], run.gains()[0]);
        EXPECT_GT(run.gains()[2], 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, VscanCalibration, ::testing::Values(1, 2, 3, 17, 1234));

}  // namespace
}  // namespace vscan::test
