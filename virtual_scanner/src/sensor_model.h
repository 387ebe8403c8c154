// The contact image sensor, its two light sources and its analog front end: what a page value becomes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vscan {

// The least response (against the brightest block of the adapter's calibration area) any
// pixel has under the adapter's lamp. The adapter's calibration brings that block to a white
// near 250 (its white window, 225..235, above a dark level near 20), so every pixel's
// calibrated white stays near 130 or more: well above the 120 below which the library takes a
// transparency pixel's white for missing. Most seeds never come near it (the median of their
// dimmest pixel is 0.57).
inline constexpr float kLeastAdapterResponse = 0.52f;

// The two lamps a scan can use: the sensor's own LEDs (reflected light) and the transparency
// adapter's lamp (light through the transparency).
enum class Lamp { Leds = 0, Adapter = 1 };

// Per-scan coefficients of one colour for the selected pixels of a raw line:
// raw[i] = clamp(scale[i] * pageValue + bias[i] + noiseScale * noise), truncated, 0..255
// (bias carries the +0.5 that makes the truncation a rounding).
struct ColourSetup {
    std::vector<float> scale;
    std::vector<float> bias;
    float noiseScale = 0.0f;
};

// What the front end and the light are set to for a scan.
struct AnalogSettings {
    std::array<std::uint8_t, 6> frontEnd{};   // R offset, R gain, G offset, G gain, B offset, B gain
    std::array<std::uint16_t, 6> exposure{};  // R start, R stop, G start, G stop, B start, B stop
    bool lampOn = true;
    Lamp lamp = Lamp::Leds;
};

// The physics of the non-ideal sensor. Built once per configuration from the seed; prepare()
// runs once per colour per scan, render() once per raw line with no allocation and no
// per-pixel branching on settings.
class SensorModel {
public:
    explicit SensorModel(std::uint64_t seed);

    // Coefficients for the sensor pixels `pixels` (those outside 0..kSensorPixels-1 read 0).
    void prepare(int colour, const std::vector<std::int64_t>& pixels, const AnalogSettings& settings,
                 ColourSetup& out) const;

    // Turns `count` page values in `line` into raw samples, in place. `noiseCursor` advances
    // per pixel.
    void render(const ColourSetup& setup, std::uint8_t* line, std::size_t count, std::uint32_t& noiseCursor) const;

    // Starting point in the noise sequence for a scan (depends on the seed and the scan number).
    std::uint32_t noiseStart(std::uint64_t scanNumber) const;

    // Exposed for tests of the physics: the response of a pixel to a lamp (its brightest
    // aligned block of five pixels in 0..5119 averages 1), its dark signal (levels before the
    // amplifier), the offset DAC's zero code of a colour, the gain of a gain register and what
    // one exposure tick of a lamp gives on the clean white strip (levels at unity gain).
    float response(Lamp lamp, int colour, int pixel) const { return response_[index(lamp)][colour][pixel]; }
    float darkSignal(int colour, int pixel) const { return dark_[colour][pixel]; }
    int dacZero(int colour) const { return dacZero_[colour]; }
    static float gainFactor(std::uint8_t gainRegister);
    static float lampStrength(Lamp lamp, int colour);

private:
    static constexpr std::uint32_t kNoiseSize = 1u << 16;
    static int index(Lamp lamp) { return static_cast<int>(lamp); }
    std::array<std::array<std::vector<float>, 3>, 2> response_;
    std::array<std::vector<float>, 3> dark_;
    std::array<int, 3> dacZero_{};
    std::vector<float> noise_;
    std::uint64_t seed_;
};

}  // namespace vscan
