// The per-pixel correction tables of a scan, and the numbers they were computed from.
#pragma once

#include <array>
#include <cstdint>

#include "state/scan_limits.h"

namespace rmspi {

// One colour's tables: entry p points at pixel p's 256-byte table.
using TableArray = std::array<std::uint8_t*, kMaxRawLinePixels>;

// Added to the flatbed form of a correction entry in place of the table formula's 0.5: the
// scale is rounded to single precision, so a product that should be exactly k + 0.5 may come
// out a hair below it. Any value from 0.5 + 2^-17 to 0.5 + 2^-9 gives every table entry
// exactly for levels 0..255 (the exhaustive test in shading_test proves it); this is their
// middle.
inline constexpr float kFlatbedHalf = 0.5f + 1.0f / 4096.0f;

// The numbers the correction tables of one colour were computed from by the shading
// calibration, per pixel, so that a converter can compute an entry instead of looking it up
// in a table of its own. Entry v of pixel p's table, in single precision with each operation
// rounded, clamped to 0..255 (NaN to 0) and truncated, is
//   flatbed form:      (v - dark[p]) x factor[p] + kFlatbedHalf, factor the scale 255 / (W - D)
//   transparency form: (v - dark[p]) x 255 / factor[p],          factor the divisor (W - D) x F
// The identity is dark 0 with factor 1 in the flatbed form and 255 in the transparency form.
// They are the identity whenever the tables are, and the shading calibration fills both.
struct ShadingNumbers {
    bool transparency = false;
    std::array<float, kMaxRawLinePixels> dark{};
    std::array<float, kMaxRawLinePixels> factor{};

    ShadingNumbers() { resetToIdentity(); }
    void resetToIdentity() {
        transparency = false;
        dark.fill(0.0f);
        factor.fill(1.0f);
    }
};

// The 3 x 5120 per-pixel tables of a scan (red, green, blue) and their numbers. The tables
// point into one block that their owner allocates and releases.
struct CorrectionTables {
    TableArray red{};
    TableArray green{};
    TableArray blue{};
    ShadingNumbers redShading;
    ShadingNumbers greenShading;
    ShadingNumbers blueShading;

    TableArray& tables(int colour) { return colour == 0 ? red : colour == 1 ? green : blue; }
    const TableArray& tables(int colour) const {
        return colour == 0 ? red : colour == 1 ? green : blue;
    }
    ShadingNumbers& numbers(int colour) {
        return colour == 0 ? redShading : colour == 1 ? greenShading : blueShading;
    }
    const ShadingNumbers& numbers(int colour) const {
        return colour == 0 ? redShading : colour == 1 ? greenShading : blueShading;
    }
    void resetNumbers() {
        redShading.resetToIdentity();
        greenShading.resetToIdentity();
        blueShading.resetToIdentity();
    }
};

}  // namespace rmspi
