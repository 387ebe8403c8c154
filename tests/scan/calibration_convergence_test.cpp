// Tests that StartScan's calibration converges against the sensor physics on several devices, flatbed and through the adapter: the calibrated front end and exposure give dark and white levels inside their windows, the searches go out on the wire phase by phase, and the results are the device's own.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scan/physical_scan_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// The windows of the default settings: a calibrated dark level from 15 up to 24, white
// minus dark from 225 to 235.
constexpr int kDarkMin = 15;
constexpr int kDarkMax = 25;
constexpr int kSignalMin = 225;
constexpr int kSignalMax = 235;
constexpr std::uint16_t kFlatbedPosition = 0;     // KSTARTY
constexpr std::uint16_t kAdapterPosition = 2600;  // TAKSTARTY
constexpr std::uint16_t kStartStop = 343;         // (LEDSTOP - 500) / 16
constexpr std::uint8_t kCoarseGainRegister = 2;

// One calibration capture as it went out: its window and the exposure and front end sent
// with it.
struct Capture {
    vscan::ScanWindow window;
    std::array<std::uint16_t, 3> stops{};  // red, green, blue exposure stops
    std::array<std::uint8_t, 3> offsets{};
    std::array<std::uint8_t, 3> gains{};  // gain registers, as sent

    bool dark() const { return window.dark(); }
    int flags() const { return window.flags20 & 7; }
};

std::uint16_t word(const std::vector<std::uint8_t>& request, std::size_t at) {
    return static_cast<std::uint16_t>(request.at(at) | request.at(at + 1) << 8);
}

// Every window sent, with the exposure and front end that followed it before the next
// window; the scan's own window is the last one.
std::vector<Capture> capturesOf(const std::vector<Command>& commands) {
    std::vector<Capture> captures;
    for (const Command& c : commands) {
        if (c.code == 32) {
            captures.push_back({c.window(), {}, {}, {}});
        } else if (!captures.empty() && c.code == 118) {
            for (int k = 0; k < 3; ++k) captures.back().stops[k] = word(c.request, 4 + 4 * k);
        } else if (!captures.empty() && c.code == 34) {
            for (int k = 0; k < 3; ++k) {
                captures.back().offsets[k] = c.request[2 + 2 * k];
                captures.back().gains[k] = c.request[3 + 2 * k];
            }
        }
    }
    return captures;
}

// The front-end calibration captures at one position: two lines of the whole line at 600 dpi.
std::vector<Capture> frontEndCaptures(const std::vector<Capture>& all, std::uint16_t position) {
    std::vector<Capture> run;
    for (const Capture& c : all)
        if (c.window.tail != 16 && c.window.yOrigin == position && c.window.spannedLines == 2 &&
            c.window.xResolution == 600 && c.window.xOrigin == 0)
            run.push_back(c);
    return run;
}

void expectGains(const Capture& c, const std::array<std::uint8_t, 3>& gains, const std::string& what) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.gains[k], gains[k]) << what << ", colour " << k;
}

// Where the four searches of a run lie in its captures ('D' dark, 'W' white): offsets,
// D{1,6}; coarse exposure, W D W*; gain passes, (D{1,6} W)+; fine exposure, W D W*.
// Empty when the captures do not take that shape.
struct Phases {
    std::array<std::size_t, 4> begin{};
    std::array<std::size_t, 4> end{};
};
std::optional<Phases> phasesOf(const std::string& shape) {
    Phases p;
    std::size_t i = 0;
    const auto darkRun = [&]() {
        const std::size_t from = i;
        while (i < shape.size() && shape[i] == 'D') ++i;
        return i - from >= 1 && i - from <= 6;
    };
    const auto whiteThenDark = [&]() {
        if (i + 1 >= shape.size() || shape[i] != 'W' || shape[i + 1] != 'D') return false;
        i += 2;
        while (i < shape.size() && shape[i] == 'W') ++i;
        return true;
    };
    p.begin[0] = i;
    if (!darkRun()) return std::nullopt;
    p.end[0] = p.begin[1] = i;
    if (!whiteThenDark()) return std::nullopt;
    p.end[1] = p.begin[2] = i;
    do {
        if (!darkRun() || i >= shape.size() || shape[i] != 'W') return std::nullopt;
        ++i;
    } while (i < shape.size() && shape[i] == 'D');
    p.end[2] = p.begin[3] = i;
    if (!whiteThenDark() || i != shape.size()) return std::nullopt;
    p.end[3] = i;
    return p;
}

// The four searches of one calibration run in the order they must go out: offsets at gain
// register 2 (dark captures, the first with window flags 1, the later ones with 7); coarse
// exposure at gain register 2 (white captures from the start stop, one dark capture after
// the first); passes of the gain search, each an offset search and one white capture, the
// gain registers rising from pass to pass; fine exposure (white captures from half the
// coarse stops, never above them, one dark capture after the first) at the final gains.
// Returns the run's last capture, whose settings are the run's result.
Capture expectPhases(const std::vector<Capture>& run) {
    std::string shape;
    for (const Capture& c : run) shape += c.dark() ? 'D' : 'W';
    const std::optional<Phases> phases = phasesOf(shape);
    EXPECT_TRUE(phases.has_value()) << "captures out of order: " << shape;
    if (!phases) return run.empty() ? Capture{} : run.back();
    const auto begin = [&phases](int phase) { return phases->begin[phase - 1]; };
    const auto end = [&phases](int phase) { return phases->end[phase - 1]; };
    const std::array<std::uint8_t, 3> coarse{kCoarseGainRegister, kCoarseGainRegister, kCoarseGainRegister};

    // Window flags: 1 for the first capture; 7 from the second on once the offset search
    // needed a second pass, else 1 throughout.
    const int later = end(1) - begin(1) > 1 ? 7 : 1;
    for (std::size_t i = 0; i < run.size(); ++i)
        EXPECT_EQ(run[i].flags(), i == 0 ? 1 : later) << "capture " << i;

    for (std::size_t i = begin(1); i < end(2); ++i) expectGains(run[i], coarse, "coarse phases");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(run[begin(2)].stops[k], kStartStop) << "first coarse capture";
    const std::array<std::uint16_t, 3> ceiling = run[begin(3)].stops;

    // Passes of the gain search: its first at the configured gain codes (2), each later one
    // with no register lower and at least one higher; the exposure stays the coarse one.
    std::array<std::uint8_t, 3> passGains = coarse;
    bool firstPass = true;
    for (std::size_t i = begin(3); i < end(3); ++i) {
        EXPECT_EQ(run[i].stops, ceiling) << "gain search capture " << i;
        if (i > begin(3) && !run[i - 1].dark() && run[i].dark()) {
            bool raised = false;
            for (int k = 0; k < 3; ++k) {
                EXPECT_GE(run[i].gains[k], passGains[k]) << "pass starting at capture " << i;
                raised = raised || run[i].gains[k] > passGains[k];
            }
            EXPECT_TRUE(raised) << "a gain-search pass without a higher gain, capture " << i;
            passGains = run[i].gains;
            firstPass = false;
        }
        expectGains(run[i], passGains, firstPass ? "first gain pass" : "gain pass");
    }

    for (std::size_t i = begin(4); i < end(4); ++i) {
        expectGains(run[i], passGains, "fine exposure");
        EXPECT_EQ(run[i].offsets, run[end(3) - 1].offsets) << "fine exposure capture " << i;
        for (int k = 0; k < 3; ++k) {
            EXPECT_LE(run[i].stops[k], ceiling[k]) << "fine exposure capture " << i;
            if (i == begin(4)) {
                EXPECT_EQ(run[i].stops[k], ceiling[k] / 2) << "first fine capture";
            }
        }
    }
    return run.back();
}

struct Device {
    int seed;
    bool adapter;
};

void PrintTo(const Device& device, std::ostream* os) {
    *os << (device.adapter ? "adapter" : "flatbed") << ", seed " << device.seed;
}

class CalibrationConverges : public ::testing::TestWithParam<Device> {};

TEST_P(CalibrationConverges, IntoTheWindowsPhaseByPhase) {
    const Device device = GetParam();
    const std::string trace = openPhysicalScanner("seed=" + std::to_string(device.seed));
    ScanRequest request;  // colour, 300 dpi, one inch by half an inch
    request.source = device.adapter ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_NE(startScan().result, 0);
    ASSERT_NE(stopScan().result, 0);
    const std::vector<Capture> all = capturesOf(scannerCommands(trace));

    const std::uint16_t position = device.adapter ? kAdapterPosition : kFlatbedPosition;
    const auto levels = measureCalibratedLevels(position);
    const char* names[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c) {
        const int dark = levels[c].darkLevel;
        const int signal = levels[c].whiteLevel - dark;
        note(std::string(names[c]) + "_dark", std::to_string(dark));
        note(std::string(names[c]) + "_white_minus_dark", std::to_string(signal));
        EXPECT_GE(dark, kDarkMin) << names[c];
        EXPECT_LT(dark, kDarkMax) << names[c];
        EXPECT_GE(signal, kSignalMin) << names[c];
        EXPECT_LE(signal, kSignalMax) << names[c];
    }

    ASSERT_FALSE(all.empty());
    // The flatbed run comes first (the scanner was just loaded); the adapter's own run
    // follows it in an adapter scan.
    const auto flatbedRun = frontEndCaptures(all, kFlatbedPosition);
    const auto adapterRun = frontEndCaptures(all, kAdapterPosition);
    const Capture flatbedLast = expectPhases(flatbedRun);
    const Capture last = device.adapter ? expectPhases(adapterRun) : flatbedLast;
    EXPECT_EQ(adapterRun.empty(), !device.adapter);
    const std::size_t shadingCaptures = 2;
    // Nothing else was captured: the calibration runs, the shading, then the scan.
    EXPECT_EQ(all.size(), flatbedRun.size() + adapterRun.size() + shadingCaptures + 1);

    // Shading: a white capture and a dark one of 40 motor lines at the scan's x resolution
    // (and at least 150 dpi down the strip), with the calibrated front end and exposure; then
    // the scan itself with them.
    ASSERT_GE(all.size(), 3u);
    const Capture& scan = all.back();
    EXPECT_EQ(scan.window.tail, 16) << "the last window is the scan's";
    for (std::size_t k = 0; k < shadingCaptures; ++k) {
        const Capture& s = all[all.size() - 1 - shadingCaptures + k];
        SCOPED_TRACE("shading capture " + std::to_string(k));
        EXPECT_EQ(s.dark(), k == 1);
        EXPECT_EQ(s.flags(), k == 1 ? 6 : (device.adapter ? 3 : 1));
        EXPECT_EQ(s.window.yOrigin, kFlatbedPosition);
        EXPECT_EQ(s.window.spannedLines, 40);
        EXPECT_EQ(s.window.xResolution, request.resolution);
        EXPECT_EQ(s.window.yResolution, std::max<int>(request.resolution, 150));
        EXPECT_EQ(s.stops, last.stops);
        EXPECT_EQ(s.offsets, last.offsets);
        EXPECT_EQ(s.gains, last.gains);
    }
    EXPECT_EQ(scan.stops, last.stops);
    EXPECT_EQ(scan.offsets, last.offsets);
    EXPECT_EQ(scan.gains, last.gains);

    // The colours are calibrated each for itself: their LEDs (and the adapter's lamp) differ.
    const auto& g = last.gains;
    const auto& s = last.stops;
    EXPECT_FALSE(g[0] == g[1] && g[1] == g[2]) << "one gain for every colour";
    EXPECT_FALSE(s[0] == s[1] && s[1] == s[2]) << "one exposure for every colour";
    note("front_end", std::to_string(last.offsets[0]) + "/" + std::to_string(last.gains[0]) + " " +
                          std::to_string(last.offsets[1]) + "/" + std::to_string(last.gains[1]) + " " +
                          std::to_string(last.offsets[2]) + "/" + std::to_string(last.gains[2]));
    note("exposure_stops", std::to_string(s[0]) + " " + std::to_string(s[1]) + " " + std::to_string(s[2]));
}

// Another device plugged in in place of the first: SetParameters reconnects, and the next
// StartScan calibrates against the new device. Offsets follow where each device's offset
// converter has its zero, so they come out different; the calibration does not carry the
// first device's values over.
TEST(CalibrationFollowsTheDevice, OffsetsDifferBetweenDevices) {
    openPhysicalScanner("seed=1");
    ScanRequest request;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_NE(startScan().result, 0);
    ASSERT_NE(stopScan().result, 0);
    const protocol::FrontEnd first = session().frontEnd.frontEnd;

    ASSERT_TRUE(vscan::configure("ideal=0;seed=2"));
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_NE(startScan().result, 0);
    ASSERT_NE(stopScan().result, 0);
    const protocol::FrontEnd second = session().frontEnd.frontEnd;
    const auto levels = measureCalibratedLevels(kFlatbedPosition);

    const std::array<std::uint8_t, 3> firstOffsets{first.red.offset, first.green.offset,
                                                   first.blue.offset};
    const std::array<std::uint8_t, 3> secondOffsets{second.red.offset, second.green.offset,
                                                    second.blue.offset};
    EXPECT_NE(firstOffsets, secondOffsets);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(levels[c].darkLevel, kDarkMin) << "colour " << c;
        EXPECT_LT(levels[c].darkLevel, kDarkMax) << "colour " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SeveralDevices, CalibrationConverges,
    ::testing::Values(Device{1, false}, Device{2, false}, Device{17, false}, Device{1234, false},
                      Device{1, true}, Device{2, true}, Device{17, true}, Device{1234, true}),
    [](const auto& info) {
        return std::string(info.param.adapter ? "Adapter" : "Flatbed") + "Seed" +
               std::to_string(info.param.seed);
    });

}  // namespace
