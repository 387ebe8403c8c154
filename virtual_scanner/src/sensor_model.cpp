// The non-ideal sensor: pixel response, dark signal, LED strength, exposure, front end, noise.
//
// Output of pixel x in colour c, page value v (0..255):
//   raw = G(gain) * (L[c] * e * R[c][x] * v / 255 + D[c][x]) + (offset - 20) + noise
// with e = stop - start exposure ticks (0 when the stop is not after the start, and with the
// lamp off), G(gain) = 1.25^(gain - 2) for the 6-bit gain register, D the dark signal and R the
// response. L is what one tick of exposure gives at unity gain on the white strip: red 0.767,
// green 0.855, blue 0.445 (blue weakest). These are tuned against the library's default
// calibration (offsets from 32, gain code 2, exposure stop 343, dark window 15..24, white
// window 225..235): at gain code 2 red and green reach the coarse target with a shorter
// exposure, blue cannot and keeps the longest; one gain step (x1.25) then carries red and
// green, two carry blue, past the white limit with room for the fine exposure search.
// R has a smooth component (two slow waves, about 16 % peak to peak), a pixel-level one
// (+-4 %) and some markedly dim pixels (55..75 %); it is scaled so that the brightest block of
// five pixels averages 1, which keeps the calibration's white level independent of the seed.
#include "sensor_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "virtual_scanner/virtual_scanner.h"

namespace vscan {

namespace {

constexpr float kLedStrength[3] = {0.767f, 0.855f, 0.445f};
constexpr float kOffsetZero = 20.0f;  // offset register value that adds nothing
constexpr float kNoiseSigma = 0.7f;
constexpr float kTwoPi = 6.2831853f;

}  // namespace

SensorModel::SensorModel(std::uint64_t seed) : seed_(seed) {
    std::mt19937_64 random(seed ^ 0x5ca11ab1e5eedull);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> phase(0.0f, kTwoPi);
    for (int c = 0; c < 3; ++c) {
        auto& r = response_[c];
        auto& d = dark_[c];
        r.resize(kSensorPixels);
        d.resize(kSensorPixels);
        const float p1 = phase(random), p2 = phase(random);
        for (int x = 0; x < kSensorPixels; ++x) {
            const float smooth = 1.0f + 0.05f * std::sin(kTwoPi * x / 2300.0f + p1) +
                                 0.03f * std::sin(kTwoPi * x / 410.0f + p2);
            r[x] = smooth * (1.0f + 0.04f * unit(random));
            d[x] = 2.75f + 1.25f * unit(random);
        }
        std::uniform_int_distribution<int> where(0, kSensorPixels - 1);
        std::uniform_real_distribution<float> dim(0.55f, 0.75f);
        for (int i = 0; i < 13; ++i) r[where(random)] *= dim(random);
        // Scale so that the brightest aligned block of five pixels averages 1.
        float best = 0.0f;
        for (int b = 0; b + 5 <= 5120; b += 5) {
            float sum = 0.0f;
            for (int k = 0; k < 5; ++k) sum += r[b + k];
            best = std::max(best, sum / 5.0f);
        }
        for (auto& value : r) value /= best;
    }
    std::normal_distribution<float> gauss(0.0f, kNoiseSigma);
    noise_.resize(kNoiseSize + kSensorPixels);
    for (std::uint32_t i = 0; i < kNoiseSize; ++i) noise_[i] = gauss(random);
    std::copy(noise_.begin(), noise_.begin() + kSensorPixels, noise_.begin() + kNoiseSize);
}

float SensorModel::gainFactor(std::uint8_t gainRegister) {
    return std::pow(1.25f, static_cast<float>(static_cast<int>(gainRegister & 63) - 2));
}

std::uint32_t SensorModel::noiseStart(std::uint64_t scanNumber) const {
    return static_cast<std::uint32_t>((seed_ * 2654435761u + scanNumber * 40503u) & (kNoiseSize - 1));
}

void SensorModel::prepare(int colour, const std::vector<std::int64_t>& pixels,
                          const AnalogSettings& settings, ColourSetup& out) const {
    const std::uint8_t offset = settings.frontEnd[2 * colour] & 63;
    const float gain = gainFactor(settings.frontEnd[2 * colour + 1]);
    const int start = settings.exposure[2 * colour], stop = settings.exposure[2 * colour + 1];
    const float ticks = settings.lampOn ? static_cast<float>(std::max(0, stop - start)) : 0.0f;
    const float light = gain * kLedStrength[colour] * ticks / 255.0f;
    const float shift = static_cast<float>(offset) - kOffsetZero;
    out.scale.resize(pixels.size());
    out.bias.resize(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::int64_t x = pixels[i];
        if (x < 0 || x >= kSensorPixels) {
            out.scale[i] = 0.0f;
            out.bias[i] = -1.0e6f;  // no sensor: always 0
            continue;
        }
        out.scale[i] = light * response_[colour][x];
        out.bias[i] = gain * dark_[colour][x] + shift + 0.5f;  // + 0.5: round on truncation
    }
}

void SensorModel::render(const ColourSetup& setup, const std::uint8_t* row, const std::uint32_t* index,
                         std::size_t count, std::size_t run, std::uint8_t* out,
                         std::uint32_t& noiseCursor) const {
    // Gather first, then one straight pass over contiguous arrays that the compiler can
    // vectorise; the noise table is long enough to read `count` values from any cursor.
    if (run > 0) std::memcpy(out, row + index[0], run);
    for (std::size_t i = run; i < count; ++i) out[i] = row[index[i]];
    const float* scale = setup.scale.data();
    const float* bias = setup.bias.data();
    const float* noise = noise_.data() + noiseCursor;
    for (std::size_t i = 0; i < count; ++i) {
        float v = scale[i] * static_cast<float>(out[i]) + bias[i] + noise[i];
        v = v < 0.0f ? 0.0f : v;
        v = v > 255.0f ? 255.0f : v;
        out[i] = static_cast<std::uint8_t>(static_cast<int>(v));
    }
    noiseCursor = static_cast<std::uint32_t>((noiseCursor + count) & (kNoiseSize - 1));
}

}  // namespace vscan
