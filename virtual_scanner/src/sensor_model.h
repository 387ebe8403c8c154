// The contact image sensor, its light and its analog front end: what a page value becomes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vscan {

// Per-scan coefficients of one colour for the selected pixels of a raw line:
// raw[i] = clamp(scale[i] * pageValue + bias[i] + noise), rounded, 0..255.
struct ColourSetup {
    std::vector<float> scale;
    std::vector<float> bias;
};

// What the front end and the light are set to for a scan.
struct AnalogSettings {
    std::array<std::uint8_t, 6> frontEnd{};   // R offset, R gain, G offset, G gain, B offset, B gain
    std::array<std::uint16_t, 6> exposure{};  // R start, R stop, G start, G stop, B start, B stop
    bool lampOn = true;
};

// The physics of the non-ideal sensor. Built once per configuration from the seed; prepare()
// runs once per colour per scan, render() once per raw line with no allocation and no
// per-pixel branching on settings.
class SensorModel {
public:
    explicit SensorModel(std::uint64_t seed);

    // Coefficients for the sensor pixels `pixels` (those at kSensorPixels or beyond read 0).
    void prepare(int colour, const std::vector<std::int64_t>& pixels, const AnalogSettings& settings,
                 ColourSetup& out) const;

    // One raw line: out[i] from row[index[i]]; for i < `run`, index[i] is index[0] + i.
    // `noiseCursor` advances per pixel.
    void render(const ColourSetup& setup, const std::uint8_t* row, const std::uint32_t* index,
                std::size_t count, std::size_t run, std::uint8_t* out, std::uint32_t& noiseCursor) const;

    // Starting point in the noise sequence for a scan (depends on the seed and the scan number).
    std::uint32_t noiseStart(std::uint64_t scanNumber) const;

    // Exposed for tests of the physics.
    float response(int colour, int pixel) const { return response_[colour][pixel]; }
    float darkSignal(int colour, int pixel) const { return dark_[colour][pixel]; }
    static float gainFactor(std::uint8_t gainRegister);

private:
    static constexpr std::uint32_t kNoiseSize = 1u << 16;
    std::array<std::vector<float>, 3> response_;
    std::array<std::vector<float>, 3> dark_;
    std::vector<float> noise_;
    std::uint64_t seed_;
};

}  // namespace vscan
