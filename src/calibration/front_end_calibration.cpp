// The front-end and exposure calibration: offsets, gain codes and exposure stops searched
// on short captures of the calibration target.
#include "calibration/front_end_calibration.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "calibration/calibration_capture.h"
#include "calibration/settings.h"
#include "diagnostics/session_log.h"

namespace rmspi::calibration {

namespace {

using protocol::kColours;
// Middle of the offset range: the search moves away from 32 by at most 16 + 8 + 4 + 2 + 1 = 31, so
// an offset stays within 1..63 and the 8-bit arithmetic never wraps.
constexpr std::uint8_t kStartOffset = 32;
constexpr std::uint16_t kStartOffsetStep = 32;
// Five passes use the steps 16, 8, 4, 2 and 1; the sixth has step 0 and only captures with the
// offsets the fifth left.
constexpr int kOffsetPasses = 6;
constexpr std::uint16_t kCoarseGainCode = 2;
constexpr std::uint16_t kCalibrationResolution = 600;
constexpr std::uint16_t kMaxExposureTarget = 240;
constexpr std::int32_t kCoarseTolerance = 10;
// Passes of the gain search at most: as many as a gain code that starts at 0 and rises every
// pass takes to pass kMaxSearchGainCode. A white level that sits exactly at its W_MIN neither
// ends the search nor raises its code, so without this bound a scanner that keeps giving that
// level would hold the search (and StartScan) forever.
constexpr int kMaxGainPasses = kMaxSearchGainCode + 1;
// Window flags of the run's very first capture, and of the later captures of the offset
// search at gain code 2.
constexpr std::uint8_t kFirstCaptureFlags = 1;
constexpr std::uint8_t kLaterCaptureFlags = 7;

// The settings a run reads when it starts, each narrowed to 16 bits.
struct RunSettings {
    std::uint16_t rawDataMode = 0;
    std::uint16_t shadingFactor = 100;
    std::uint16_t ledStop = 0;
    std::uint16_t cisVSat = 0;
    std::array<std::uint16_t, kColours> gainInit{};
    std::array<std::uint16_t, kColours> darkMin{};
    std::array<std::uint16_t, kColours> darkMax{};
    std::array<std::uint16_t, kColours> whiteMin{};
    std::array<std::uint16_t, kColours> whiteMax{};
};

// Keeps the low 16 bits of a setting, so 65537 reads as 1.
std::uint16_t read16(const std::string& path, const SettingKey& key) {
    return static_cast<std::uint16_t>(ReadSetting(path, key));
}

// Looks up the settings path once and reads each key from it, so a run works on one set of values
// even if the file changes while it is capturing.
RunSettings readRunSettings() {
    const std::string path = SettingsFilePath();
    RunSettings s;
    s.rawDataMode = read16(path, kRawData);
    s.shadingFactor = read16(path, kFactor);
    s.ledStop = read16(path, kLedStop);
    s.cisVSat = read16(path, kCisVSat);
    for (int c = 0; c < kColours; ++c) {
        s.gainInit[c] = read16(path, kGainInit[c]);
        s.darkMin[c] = read16(path, kDarkMin[c]);
        s.darkMax[c] = read16(path, kDarkMax[c]);
        s.whiteMin[c] = read16(path, kWhiteMin[c]);
        s.whiteMax[c] = read16(path, kWhiteMax[c]);
    }
    return s;
}

// A stop moved down by a step ends at 0 rather than wrapping to a huge exposure.
std::uint16_t lowered(std::uint16_t stop, std::uint16_t step) {
    return stop > step ? static_cast<std::uint16_t>(stop - step) : 0;
}

// Keeps the low byte first and clamps second: 300 becomes 44, not 63, while 0 becomes 1 and 200
// becomes 63.
std::uint8_t clampRegister(std::uint16_t value) {
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    return std::clamp<std::uint8_t>(byte, 1, 63);
}

// One calibration run: its working values and its captures.
class FrontEndRun {
public:
    // Copies the request's fields, so the request need not outlive the constructor. A plane takes
    // one byte per pixel: 2 lines make 2 x 5120 = 10240 bytes.
    FrontEndRun(const protocol::CommandTarget& target, const FrontEndRequest& request)
        : target_(target), yOrigin600_(request.yOrigin600), lines600_(request.lines600),
          faults_(request.faults),
          planeBytes_(static_cast<std::size_t>(request.lines600) * kLevelLinePixels) {}

    // False when a tested capture failed (or the planes could not be had).
    bool run() {
        // Must come before the first search, since each phase takes its limits from settings_.
        settings_ = readRunSettings();
        // The start stop is derived from ledStop: 5700 gives (5700 - 500) / 16 = 325. It is also
        // the first step size of the coarse exposure search.
        const auto e = static_cast<std::uint16_t>((static_cast<int>(settings_.ledStop) - 500) / 16);
        exposure_ = protocol::exposureWithStops(e, e, e);
        // Comes after the exposure is set, because the caller reports the exposure even when the
        // run fails here.
        if (!allocatePlanes()) return false;

        // Phase 1: offsets at gain code 2.
        const std::array<std::uint16_t, kColours> coarseGains{kCoarseGainCode, kCoarseGainCode,
                                                              kCoarseGainCode};
        if (!searchOffsets(coarseGains, true)) return false;

        // Phase 2: coarse exposure at gain code 2.
        if (!searchCoarseExposure(e)) return false;
        // Copied before the fine search halves the stops in place; read any later, the limit would
        // shrink with them.
        const std::array<std::uint16_t, kColours> ceiling = stops();

        // Phase 3: gains, the offsets searched again at every gain.
        if (!searchGains()) return false;

        // Phase 4: fine exposure, never above the coarse result.
        if (!searchFineExposure(ceiling)) return false;

        // The injected faults are applied only after the searches, so they alter the reported
        // result and none of the run's own captures.
        if (faults_.keepStartExposure)
            for (int c = 0; c < kColours; ++c) setStop(c, e);
        // Only the offsets change places; the gain codes stay with their colours.
        if (faults_.swapRedBlueOffsets) std::swap(offsets_[0], offsets_[2]);
        return true;
    }

    // Builds the reported values from the working ones. Only this copy is clamped; the captures of
    // the searches send offsets_ and the gains as they stand.
    protocol::FrontEnd frontEnd() const {
        protocol::FrontEnd values;
        for (int c = 0; c < kColours; ++c) {
            values.offset(c) = clampRegister(offsets_[c]);
            values.gain(c) = clampRegister(gains_[c]);
        }
        return values;
    }

    const protocol::Exposure& exposure() const { return exposure_; }
    const RunSettings& settings() const { return settings_; }

    // Returns a copy in red, green, blue order, the same colour index that setStop and the setting
    // arrays use.
    std::array<std::uint16_t, kColours> stops() const {
        return {exposure_.red.stop, exposure_.green.stop, exposure_.blue.stop};
    }

private:
    bool allocatePlanes() {
        // nothrow turns a failed allocation into a null pointer, which the check below reports as
        // a failed run instead of an exception. The trailing parentheses zero the bytes.
        for (auto& plane : white_) plane.reset(new (std::nothrow) std::uint8_t[planeBytes_]());
        for (auto& plane : dark_) plane.reset(new (std::nothrow) std::uint8_t[planeBytes_]());
        return std::all_of(white_.begin(), white_.end(), [](const auto& p) { return p != nullptr; }) &&
               std::all_of(dark_.begin(), dark_.end(), [](const auto& p) { return p != nullptr; });
    }

    void setStop(int colour, std::uint16_t stop) { exposure_.stop(colour) = stop; }
    std::uint16_t stop(int colour) const { return exposure_.stop(colour); }

    // One capture with the current offsets, `gains` and exposure into the white or the dark
    // planes. The run's first capture goes out with window flags 1.
    bool capture(bool dark, const std::array<std::uint16_t, kColours>& gains) {
        // White and dark samples live in separate planes, so a white capture leaves the last dark
        // one intact. The exposure searches rely on this when they take the dark capture once and
        // subtract it in each pass.
        auto& planes = dark ? dark_ : white_;
        CaptureRequest request;
        request.xOrigin600 = 0;
        request.yOrigin600 = yOrigin600_;
        request.width600 = kLevelLinePixels;
        request.lines600 = lines600_;
        request.xResolution = kCalibrationResolution;
        request.yResolution = kCalibrationResolution;
        for (int c = 0; c < kColours; ++c) {
            request.frontEnd.offset(c) = offsets_[c];
            // Gains are kept as 16-bit values because the settings are read that way; the request
            // takes one byte.
            request.frontEnd.gain(c) = static_cast<std::uint8_t>(gains[c]);
        }
        request.exposure = exposure_;
        request.dark = dark;
        request.windowFlags = windowFlags_;
        const CaptureResult result = CaptureCalibrationLines(
            target_, request, {plane(planes[0]), plane(planes[1]), plane(planes[2])});
        // One pair of counts serves both sets of planes, so levels() measures white and dark with
        // the size of the latest capture. That works because the captures of a run all ask for the
        // same window. The counts are stored on failure too, but the searches return before
        // measuring then.
        capturedLines_ = result.lines;
        capturedPixels_ = result.pixels;
        return result.ok;
    }

    std::span<std::uint8_t> plane(const std::unique_ptr<std::uint8_t[]>& p) const {
        return {p.get(), planeBytes_};
    }

    Levels levels(int colour) const {
        // The planes hold lines600 lines; a capture cannot deliver more at 600 dpi.
        const auto lines = std::min<std::uint16_t>(capturedLines_, lines600_);
        // The planes and the column sums are sized for 5120 pixels, so the count is capped there
        // before measuring.
        const auto pixels = std::min<std::uint16_t>(capturedPixels_, kLevelLinePixels);
        // Both levels are computed on each call, even where a search uses just one. The level of a
        // plane not yet captured comes from its zeroed bytes.
        return MeasureLevels(white_[colour].get(), dark_[colour].get(), lines, pixels);
    }

    // Searches the three offsets together by step halving, each judged by its own colour's dark
    // level. It restarts from 32 on each call, so nothing carries over from an earlier gain. Only
    // a failed capture returns false; running out of steps returns true with the nearest offsets
    // found, even if a colour is still outside its limits.
    bool searchOffsets(const std::array<std::uint16_t, kColours>& gains, bool firstPhase) {
        offsets_.fill(kStartOffset);
        std::array<bool, kColours> done{};
        std::uint16_t step = kStartOffsetStep;
        for (int pass = 0; pass < kOffsetPasses; ++pass) {
            // Halved before use, so the first move is 16. A colour too dark twice and then too
            // bright goes 32, 48, 56, 52.
            step /= 2;
            if (!capture(true, gains)) return false;
            // The later captures of the first search, and everything after it, use the
            // later flags (the first search's last capture decides for the phases after it).
            if (firstPhase) windowFlags_ = kLaterCaptureFlags;
            for (int c = 0; c < kColours; ++c) {
                const std::uint16_t dark = levels(c).darkLevel;
                // The accepted range includes darkMin and excludes darkMax: with limits 5 and 10,
                // a level of 5 is accepted and a level of 10 lowers the offset. A colour inside
                // its range keeps its offset while the others go on moving.
                if (dark < settings_.darkMin[c])
                    offsets_[c] = static_cast<std::uint8_t>(offsets_[c] + step);
                else if (dark < settings_.darkMax[c])
                    done[c] = true;
                else
                    offsets_[c] = static_cast<std::uint8_t>(offsets_[c] - step);
            }
            // With step 0 no offset can move any more, so the sixth pass ends the search whether
            // or not the colours are done.
            if ((done[0] && done[1] && done[2]) || step == 0) {
                // When the very first capture already satisfies all three colours, the flags go
                // back to 1 and the rest of the run keeps them; otherwise it continues with 7.
                if (firstPhase && pass == 0) windowFlags_ = kFirstCaptureFlags;
                return true;
            }
        }
        return true;
    }

    // Signed on purpose: a white level of 40 over a dark level of 60 gives -20, which the searches
    // treat as too dim. Unsigned arithmetic would wrap it to a huge value and lower the exposure
    // instead.
    std::int32_t whiteMinusDark(int colour) const {
        const Levels l = levels(colour);
        return static_cast<std::int32_t>(l.whiteLevel) - static_cast<std::int32_t>(l.darkLevel);
    }

    // Moves each stop until white minus dark lies between the target and 10 above it. The step
    // halves per pass, which bounds the loop: from e = 325 the steps are 162, 81, 40, 20, 10, 5, 2
    // and 1, so at most eight passes. Running out of steps is a success too, with the stops
    // reached so far.
    bool searchCoarseExposure(std::uint16_t e) {
        // Scales cisVSat so that 20 stands for full range: 15 gives 15 x 255 / 20 = 191, while 19
        // gives 242 and is capped at 240.
        const std::uint32_t target =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(settings_.cisVSat) * 255u / 20u,
                                    kMaxExposureTarget);
        const std::array<std::uint16_t, kColours> gains{kCoarseGainCode, kCoarseGainCode,
                                                        kCoarseGainCode};
        std::uint16_t step = e;
        for (bool first = true;; first = false) {
            step /= 2;
            if (step < 1) return true;
            // A failed capture would leave stale levels behind: the run fails instead.
            if (!capture(false, gains)) return false;
            // Offsets and gains do not change during this search, so one dark capture serves all
            // its passes.
            if (first && !capture(true, gains)) return false;
            bool settled = true;
            for (int c = 0; c < kColours; ++c) {
                const std::int32_t d = whiteMinusDark(c);
                const auto t = static_cast<std::int32_t>(target);
                if (d > t + kCoarseTolerance) {
                    setStop(c, lowered(stop(c), step));
                } else if (d < t) {
                    // The sum is formed wider than 16 bits before it is capped: 325 + 162 = 487
                    // becomes 343.
                    setStop(c, std::min<std::uint32_t>(stop(c) + step, kCoarseExposureCeiling));
                }
                settled = settled && d >= t && d <= t + kCoarseTolerance;
            }
            if (settled) return true;
        }
    }

    // Raises the gain code of each colour whose white level is below its whiteMin, by one per
    // pass, until all three are above. Offsets are searched again first in each pass, at the gains
    // about to be tested, so the white level is measured with offsets that match them.
    bool searchGains() {
        gains_ = settings_.gainInit;
        // The offsets of the first phase, kept for the injected fault that leaves out the repeated
        // search.
        const std::array<std::uint8_t, kColours> firstOffsets = offsets_;
        for (int pass = 1;; ++pass) {
            if (faults_.skipGainPhaseOffsetSearch)
                offsets_ = firstOffsets;
            else if (!searchOffsets(gains_, false))
                return false;
            if (!capture(false, gains_)) return false;
            // Increments go into a copy, so gains_ still holds the codes that were just captured
            // if the search ends in this pass.
            std::array<std::uint16_t, kColours> next = gains_;
            bool allAbove = true;
            for (int c = 0; c < kColours; ++c) {
                const std::uint16_t white = levels(c).whiteLevel;
                // Strictly above is required here and strictly below for the increment, so a level
                // equal to whiteMin does neither.
                allAbove = allAbove && white > settings_.whiteMin[c];
                if (white < settings_.whiteMin[c]) ++next[c];
            }
            if (allAbove) return true;
            // One colour passing 20 ends the search for all three: with codes 20, 12, 12 and red
            // still too dim, the result stays 20, 12, 12 even if green was due to rise as well.
            if (std::any_of(next.begin(), next.end(),
                            [](std::uint16_t g) { return g > kMaxSearchGainCode; }))
                return true;  // this pass's gains stand; the increments are not used
            if (pass == kMaxGainPasses) return true;  // as above
            gains_ = next;
        }
    }

    // Restarts each stop at half its coarse value and searches upwards or downwards with the gains
    // now fixed, aiming for white minus dark within whiteMin..whiteMax, both included. No raise
    // goes past the colour's own coarse stop.
    bool searchFineExposure(const std::array<std::uint16_t, kColours>& ceiling) {
        std::uint16_t step = 0;
        for (int c = 0; c < kColours; ++c) {
            setStop(c, static_cast<std::uint16_t>(stop(c) / 2));
            // All colours share one step, taken from the largest halved stop. With coarse stops
            // 300, 200 and 100 they start at 150, 100 and 50 with step 150, and the first move is
            // 75.
            step = std::max(step, stop(c));
        }
        for (bool first = true;; first = false) {
            if (!capture(false, gains_)) return false;
            // The gains and offsets differ from those of the coarse search, so the dark level is
            // captured afresh, once.
            if (first && !capture(true, gains_)) return false;
            step /= 2;
            // Checked after the capture, so the last stops are captured once more before the
            // search gives up refining; this also counts as success.
            if (step < 1) return true;
            bool settled = true;
            for (int c = 0; c < kColours; ++c) {
                const std::int32_t d = whiteMinusDark(c);
                if (d > settings_.whiteMax[c])
                    setStop(c, lowered(stop(c), step));
                else if (d < settings_.whiteMin[c])
                    setStop(c, std::min<std::uint32_t>(stop(c) + step, ceiling[c]));
                settled = settled && d >= settings_.whiteMin[c] && d <= settings_.whiteMax[c];
            }
            if (settled) return true;
        }
    }

    const protocol::CommandTarget target_;
    const std::uint16_t yOrigin600_;
    const std::uint16_t lines600_;
    const CalibrationFaults faults_;
    const std::size_t planeBytes_;
    RunSettings settings_;
    protocol::Exposure exposure_ = kInitialCalibrationExposure;
    std::array<std::unique_ptr<std::uint8_t[]>, kColours> white_;
    std::array<std::unique_ptr<std::uint8_t[]>, kColours> dark_;
    std::array<std::uint8_t, kColours> offsets_{kStartOffset, kStartOffset, kStartOffset};
    std::array<std::uint16_t, kColours> gains_{kCoarseGainCode, kCoarseGainCode, kCoarseGainCode};
    // Set by the first offset search and sent with each capture; the later searches leave it
    // alone.
    std::uint8_t windowFlags_ = kFirstCaptureFlags;
    std::uint16_t capturedLines_ = 0;
    std::uint16_t capturedPixels_ = 0;
};

}  // namespace

Levels MeasureLevels(const std::uint8_t* whitePlane, const std::uint8_t* darkPlane,
                     std::uint16_t lineCount, std::uint16_t pixelCount) {
    Levels levels;
    // Also keeps the fixed arrays below from being overrun by a wider line.
    if (lineCount == 0 || pixelCount < kLevelBlockPixels || pixelCount > kLevelLinePixels)
        return levels;
    // Pixels left over at the end of a line are ignored: 5118 pixels make 1023 blocks, and the
    // last 3 are not used.
    const std::uint32_t blocks = pixelCount / kLevelBlockPixels;
    const std::uint32_t used = blocks * kLevelBlockPixels;
    // Divisor of a block's sum: 5 pixels x 2 lines = 10 samples, so a sum of 1999 gives 199. The
    // sums fit 32 bits even at 65535 lines.
    const std::uint32_t samples = kLevelBlockPixels * lineCount;
    // Column sums first (a straight pass per line), then the blocks of five.
    std::array<std::uint32_t, kLevelLinePixels> white{};
    std::array<std::uint32_t, kLevelLinePixels> dark{};
    for (std::uint32_t line = 0; line < lineCount; ++line) {
        const std::uint8_t* w = whitePlane + line * std::size_t{kLevelLinePixels};
        const std::uint8_t* d = darkPlane + line * std::size_t{kLevelLinePixels};
        for (std::uint32_t x = 0; x < used; ++x) {
            white[x] += w[x];
            dark[x] += d[x];
        }
    }
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const std::uint32_t x = b * kLevelBlockPixels;
        const auto whiteAverage = static_cast<std::uint16_t>(
            (white[x] + white[x + 1] + white[x + 2] + white[x + 3] + white[x + 4]) / samples);
        const auto darkAverage = static_cast<std::uint16_t>(
            (dark[x] + dark[x + 1] + dark[x + 2] + dark[x + 3] + dark[x + 4]) / samples);
        // The extremes are kept, not a mean: a single bright block sets the white level and a
        // single dark one the dark level.
        if (whiteAverage > levels.whiteLevel) levels.whiteLevel = whiteAverage;
        if (darkAverage < levels.darkLevel) levels.darkLevel = darkAverage;
    }
    return levels;
}

FrontEndResult CalibrateFrontEnd(const protocol::CommandTarget& target,
                                 const FrontEndRequest& request) {
    FrontEndRun run(target, request);
    FrontEndResult result;
    // Has to run before the getters below, which read the state it leaves behind.
    result.ok = run.run();
    result.exposure = run.exposure();
    result.rawDataMode = run.settings().rawDataMode;
    result.shadingFactor = run.settings().shadingFactor;
    const auto stops = run.stops();
    const protocol::FrontEnd values = run.frontEnd();
    const std::array<std::uint8_t, 6> bytes{values.red.offset,   values.red.gain,
                                            values.green.offset, values.green.gain,
                                            values.blue.offset,  values.blue.gain};
    // Logged for failed runs too, with the values reached by then; the result's front end is
    // filled only on success.
    diagnostics::Event("calibration")
        .text("phase", "frontend")
        .number("ok", result.ok ? 1 : 0)
        .bytes("afe", bytes.data(), bytes.size())
        .number("exposureRed", stops[0])
        .number("exposureGreen", stops[1])
        .number("exposureBlue", stops[2])
        .submit();
    if (result.ok) result.frontEnd = values;
    return result;
}

}  // namespace rmspi::calibration
