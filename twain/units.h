// TWAIN's fixed-point numbers and the units a frame or a length is told in.
#ifndef RMSPI_TWAIN_UNITS_H
#define RMSPI_TWAIN_UNITS_H

#include "twain_api.h"

namespace rmspi::twain {

TW_FIX32 toFix32(double value);
double fromFix32(TW_FIX32 value);
// The bits of a TW_FIX32 as a TW_ONEVALUE's item carries them, and back.
TW_UINT32 fix32Bits(TW_FIX32 value);
TW_FIX32 fix32FromBits(TW_UINT32 bits);

bool unitsSupported(TW_UINT16 units);
// A length in inches in `units` (pixels at `resolution` dpi), and back.
double fromInches(double inches, TW_UINT16 units, TW_UINT16 resolution);
double toInches(double value, TW_UINT16 units, TW_UINT16 resolution);

}  // namespace rmspi::twain

#endif
