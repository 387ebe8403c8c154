/*
 * Stateless conversions in which both unit directions share one per-inch factor, so they stay
 * inverse, and fixed-point values are rounded only on the way in.
 */
#include "units.h"

#include <cmath>
#include <cstring>

namespace rmspi::twain {

namespace {

double perInch(TW_UINT16 units, TW_UINT16 resolution) {
    switch (units) {
        case TWUN_CENTIMETERS: return 2.54;
        case TWUN_PIXELS: return resolution;
        // Inches, but also any unit that unitsSupported rejects.
        default: return 1.0;
    }
}

}  // namespace

TW_FIX32 toFix32(double value) {
    // Rounded to the nearest 1/65536, as whole part and an unsigned fraction.
    const long scaled = std::lround(value * 65536.0);
    TW_FIX32 fix{};
    // The shift rounds down, so negatives keep a positive fraction: -0.25 scales to -16384, giving
    // Whole -1 and Frac 49152.
    fix.Whole = static_cast<TW_INT16>(scaled >> 16);
    fix.Frac = static_cast<TW_UINT16>(scaled & 0xFFFF);
    return fix;
}

double fromFix32(TW_FIX32 value) { return value.Whole + value.Frac / 65536.0; }

// Copies memory, not the number: on little-endian Windows Whole is the low half, so 1.5 gives
// 0x80000001.
TW_UINT32 fix32Bits(TW_FIX32 value) {
    TW_UINT32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TW_FIX32 fix32FromBits(TW_UINT32 bits) {
    TW_FIX32 value{};
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool unitsSupported(TW_UINT16 units) {
    return units == TWUN_INCHES || units == TWUN_CENTIMETERS || units == TWUN_PIXELS;
}

double fromInches(double inches, TW_UINT16 units, TW_UINT16 resolution) {
    return inches * perInch(units, resolution);
}

// For pixels the resolution is the divisor and must not be zero.
double toInches(double value, TW_UINT16 units, TW_UINT16 resolution) {
    return value / perInch(units, resolution);
}

}  // namespace rmspi::twain
