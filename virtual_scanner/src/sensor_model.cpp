// The non-ideal sensor: pixel response, dark signal, lamps, exposure, front end, noise.
//
// Raw sample of pixel x in colour c for page value v (0..255), front-end offset register o and
// gain register g, exposure e = stop - start ticks (0 when the stop is not after the start,
// and 0 with the lamp off):
//
//   raw = round(clamp(G(g) * (L[lamp][c] * e * R[lamp][c][x] * v / 255 + D[c][x]
//                             + dacStep * (o - Z[c])) - kAdcZero + noise, 0, 255))
//
// - Front end. The offset DAC adds dacStep (7.16) levels per code before the amplifier, counted
//   from its zero code Z[c], which differs per colour and per device. The converter reads 0
//   kAdcZero (67) levels above the amplifier's zero, so the DAC has to lift the black level into
//   range, and because the lift is amplified a gain change moves the black level: the offset
//   has to be searched again at every gain. The gain register sets G(g) = 1.18^g up to
//   register 8 (3.76x), then G rises linearly to 6x at register 63; the coarse low steps are
//   what lets the calibration's gain search land its white level inside the white window.
//   Noise (Gaussian, from a seeded table) has 0.4 levels from the converter and 0.25 levels
//   before the amplifier.
// - Response R: per pixel and colour the product of the light's profile along the line (the
//   LEDs' light guide: two slow waves, about 11 % peak to peak; the adapter's lamp: bright at
//   its left end over the calibration area, falling off by 11..15 % to the right), a
//   step per chip (12 chips of 432 pixels, +-4 %), an odd/even imbalance (0.8..1.2 %), a
//   pixel-level component (sigma 0.6 %) and a dozen markedly dim pixels (65..80 %). Under the
//   adapter's lamp even the dimmest pixel at the far end keeps its calibrated white well above
//   120, below which the library takes a transparency pixel's white for missing: a dim pixel
//   that would fall below kLeastAdapterResponse there is lifted to it (under both lamps). It is
//   scaled so that the brightest aligned block of five pixels in the range the calibration
//   measures (0..5119 for the LEDs, the adapter's clear area 0..1699 for its lamp) averages 1,
//   and nothing outside that range is brighter; that keeps the calibration's white path the
//   same on every seed, so the white window is reached with the margin worked out below.
// - Dark signal D: a level per chip and colour (up to 1 level above the floor) plus a
//   pixel-level spread (sigma 0.25), shifted so that the darkest aligned block in 0..5119 sits
//   at the dark floor (7.85 levels, see darkFloor()).
//
// Tuning against the library's default calibration (offsets searched from 32 with steps
// 16..1, dark window 15..24, gain codes from 2, exposure stop 343, coarse target 191..201,
// white window 225..235, blocks of five pixels over two lines):
// - The DAC grid is placed so that the offset search ends with the darkest block at 16.5 at
//   gain registers 3 and 5, and at 23.7 and 17.6 at registers 2 and 4; one code there moves
//   the level by 10..16, so exactly one code lies in the dark window. Ending low in the
//   window leaves the white strip's brightest pixels room below 255. Leaving the offsets of
//   gain register 2 in place at a higher gain lifts the black level by 23 (register 3) to 65
//   (register 5) levels.
// - LED strengths: red and green reach the coarse target at gain register 2 below the longest
//   exposure (coarse stops 257 and 215) and land at 192..194, so one gain step (x1.18) takes them
//   to 227..229; blue cannot, keeps stop 343 and needs three steps (register 5, 236.5 at the
//   longest exposure, which the fine exposure search brings back into the window from below
//   with a step to spare on either side).
// - The adapter's lamp, against the LEDs: red -34 % (like blue on the LEDs it climbs to gain
//   register 4, 236.5 at the longest exposure), green -23 %, blue +44 % (both reach the coarse
//   target).
// - The zero codes keep red's and blue's final offsets at least two codes apart (a swap of the
//   two shows), and red's offset at gain register 2 away from 32 (the offset search takes
//   more than one pass, so its later captures use the calibration target's lamp).
#include "sensor_model.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "virtual_scanner/virtual_scanner.h"

namespace vscan {

namespace {

constexpr float kTwoPi = 6.2831853f;

// Front end.
constexpr float kGainStep = 1.18f;   // per register up to the knee
constexpr int kGainKnee = 8;
constexpr float kGainTop = 6.0f;     // register 63
constexpr float kAdcZero = 67.0f;    // levels after the amplifier that read 0
constexpr float kNoiseConverter = 0.4f;
constexpr float kNoiseSensor = 0.25f;

// Where the offset search is meant to leave the darkest block (see the tuning notes above).
constexpr float kDarkTarget = 16.5f;
constexpr int kLandingCodes = 6;  // codes above the zero code at which it lands at register 3

float gainOf(int r) {
    float knee = 1.0f;
    for (int i = 0; i < kGainKnee; ++i) knee *= kGainStep;
    if (r <= kGainKnee) return std::pow(kGainStep, static_cast<float>(r));
    return knee + (kGainTop - knee) * static_cast<float>(r - kGainKnee) / static_cast<float>(63 - kGainKnee);
}

// The DAC step that puts the grid at kDarkTarget at both gain registers 3 and 5 (two codes
// apart), and the dark floor that puts it there kLandingCodes above the zero code.
float dacStep() { return (kDarkTarget + kAdcZero) * (1.0f / gainOf(3) - 1.0f / gainOf(5)) / 2.0f; }
float darkFloor() { return (kDarkTarget + kAdcZero) / gainOf(3) - static_cast<float>(kLandingCodes) * dacStep(); }

// Zero codes of the offset DAC by colour: the first of a range of seeded values.
constexpr int kDacZeroLow[3] = {20, 22, 27};
constexpr int kDacZeroSpan[3] = {4, 5, 4};

// Levels per exposure tick on the clean white strip at unity gain, red, green, blue.
constexpr float kStrength[2][3] = {
    {0.5470f, 0.6560f, 0.3049f},  // LEDs
    {0.3600f, 0.5052f, 0.4380f},  // adapter lamp
};

constexpr int kChipPixels = 432;
constexpr int kMeasuredPixels = 5120;  // what the calibration's level measurement covers
constexpr int kDimPixels = 12;

// Average of the aligned five-pixel blocks of `v` inside [from, to): the largest or smallest.
float blockExtreme(const std::vector<float>& v, int from, int to, bool largest) {
    float best = largest ? -1.0e9f : 1.0e9f;
    for (int b = from; b + 5 <= to; b += 5) {
        float sum = 0.0f;
        for (int k = 0; k < 5; ++k) sum += v[b + k];
        best = largest ? std::max(best, sum / 5.0f) : std::min(best, sum / 5.0f);
    }
    return best;
}

// Scales `r` so that its brightest block in [0, to) averages 1 and caps the rest of the line
// so that no block beyond `to` (aligned to the line) averages more than 0.995.
void normalise(std::vector<float>& r, int to) {
    const float peak = blockExtreme(r, 0, to, true);
    for (auto& value : r) value /= peak;
    const float rest = blockExtreme(r, to - to % 5, kSensorPixels, true);
    if (rest > 0.995f)
        for (int x = to; x < kSensorPixels; ++x) r[x] *= 0.995f / rest;
}

}  // namespace

SensorModel::SensorModel(std::uint64_t seed) : seed_(seed) {
    std::mt19937_64 random(seed ^ 0x5ca11ab1e5eedull);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> phase(0.0f, kTwoPi);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_int_distribution<int> where(0, kSensorPixels - 1);
    std::uniform_real_distribution<float> dim(0.65f, 0.80f);
    constexpr int kChips = kSensorPixels / kChipPixels;
    const float floor = darkFloor();
    for (int c = 0; c < 3; ++c) {
        // The sensor's own sensitivity, shared by both lamps.
        std::vector<float> sensitivity(kSensorPixels);
        std::array<float, kChips> chip{};
        for (auto& step : chip) step = 1.0f + 0.04f * unit(random);
        const float imbalance = (0.010f + 0.002f * unit(random)) * (unit(random) < 0.0f ? -1.0f : 1.0f);
        for (int x = 0; x < kSensorPixels; ++x) {
            const float pixel = 1.0f + std::clamp(0.006f * gauss(random), -0.015f, 0.015f);
            sensitivity[x] = chip[x / kChipPixels] * (x % 2 == 0 ? 1.0f + imbalance : 1.0f - imbalance) * pixel;
        }
        for (int i = 0; i < kDimPixels; ++i) sensitivity[where(random)] *= dim(random);

        auto& led = response_[index(Lamp::Leds)][c];
        const float p1 = phase(random), p2 = phase(random);
        led.resize(kSensorPixels);
        for (int x = 0; x < kSensorPixels; ++x) {
            const float guide = 1.0f + 0.04f * std::sin(kTwoPi * static_cast<float>(x) / 2600.0f + p1) +
                                0.015f * std::sin(kTwoPi * static_cast<float>(x) / 700.0f + p2);
            led[x] = guide * sensitivity[x];
        }
        normalise(led, kMeasuredPixels);

        auto& adapter = response_[index(Lamp::Adapter)][c];
        adapter.resize(kSensorPixels);
        for (int x = 0; x < kSensorPixels; ++x) {
            const float t = static_cast<float>(x) / kSensorPixels;
            adapter[x] = (1.0f - (0.08f + 0.02f * static_cast<float>(c)) * t - 0.03f * t * t) * sensitivity[x];
        }
        normalise(adapter, kAdapterLeft);
        // A dim pixel far along the adapter's fall-off, on a low chip, could come out dimmer
        // than the promise below allows: it is only as dim as that under either lamp.
        for (int x = 0; x < kSensorPixels; ++x) {
            if (adapter[x] >= kLeastAdapterResponse) continue;
            const float lift = kLeastAdapterResponse / adapter[x];
            adapter[x] = kLeastAdapterResponse;
            led[x] *= lift;
        }

        auto& d = dark_[c];
        d.resize(kSensorPixels);
        std::array<float, kChips> chipDark{};
        for (auto& level : chipDark) level = 0.5f + 0.5f * unit(random);
        for (int x = 0; x < kSensorPixels; ++x)
            d[x] = chipDark[x / kChipPixels] + std::clamp(0.25f * gauss(random), -0.75f, 0.75f);
        const float lowest = blockExtreme(d, 0, kMeasuredPixels, false);
        for (auto& value : d) value += floor - lowest;

        dacZero_[c] = kDacZeroLow[c] + static_cast<int>(random() % kDacZeroSpan[c]);
    }
    noise_.resize(kNoiseSize + kSensorPixels);
    for (std::uint32_t i = 0; i < kNoiseSize; ++i) noise_[i] = gauss(random);
    std::copy(noise_.begin(), noise_.begin() + kSensorPixels, noise_.begin() + kNoiseSize);
}

float SensorModel::gainFactor(std::uint8_t gainRegister) { return gainOf(gainRegister & 63); }

float SensorModel::lampStrength(Lamp lamp, int colour) { return kStrength[index(lamp)][colour]; }

std::uint32_t SensorModel::noiseStart(std::uint64_t scanNumber) const {
    return static_cast<std::uint32_t>((seed_ * 2654435761u + scanNumber * 40503u) & (kNoiseSize - 1));
}

void SensorModel::prepare(int colour, const std::vector<std::int64_t>& pixels,
                          const AnalogSettings& settings, ColourSetup& out) const {
    const int offset = settings.frontEnd[2 * colour] & 63;
    const float gain = gainFactor(settings.frontEnd[2 * colour + 1]);
    const int start = settings.exposure[2 * colour], stop = settings.exposure[2 * colour + 1];
    const float ticks = settings.lampOn ? static_cast<float>(std::max(0, stop - start)) : 0.0f;
    const float light = gain * lampStrength(settings.lamp, colour) * ticks / 255.0f;
    const float lift = dacStep() * static_cast<float>(offset - dacZero_[colour]);
    const auto& response = response_[index(settings.lamp)][colour];
    const auto& dark = dark_[colour];
    out.scale.resize(pixels.size());
    out.bias.resize(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::int64_t x = pixels[i];
        if (x < 0 || x >= kSensorPixels) {
            out.scale[i] = 0.0f;
            out.bias[i] = -1.0e6f;  // no sensor: always 0
            continue;
        }
        out.scale[i] = light * response[x];
        out.bias[i] = gain * (dark[x] + lift) - kAdcZero + 0.5f;  // + 0.5: round on truncation
    }
    out.noiseScale = std::sqrt(kNoiseConverter * kNoiseConverter + gain * kNoiseSensor * gain * kNoiseSensor);
}

void SensorModel::render(const ColourSetup& setup, std::uint8_t* line, std::size_t count,
                         std::uint32_t& noiseCursor) const {
    // One straight pass over contiguous arrays that the compiler can vectorise; the noise
    // table is long enough to read `count` values from any cursor.
    const float* scale = setup.scale.data();
    const float* bias = setup.bias.data();
    const float* noise = noise_.data() + noiseCursor;
    const float noiseScale = setup.noiseScale;
    for (std::size_t i = 0; i < count; ++i) {
        float v = scale[i] * static_cast<float>(line[i]) + bias[i] + noiseScale * noise[i];
        v = v < 0.0f ? 0.0f : v;
        v = v > 255.0f ? 255.0f : v;
        line[i] = static_cast<std::uint8_t>(static_cast<int>(v));
    }
    noiseCursor = static_cast<std::uint32_t>((noiseCursor + count) & (kNoiseSize - 1));
}

}  // namespace vscan
