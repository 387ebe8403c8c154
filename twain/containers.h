// The capability containers handed to the application: global memory it frees itself.
#ifndef RMSPI_TWAIN_CONTAINERS_H
#define RMSPI_TWAIN_CONTAINERS_H

#include <cstddef>
#include <vector>

#include "twain_api.h"

namespace rmspi::twain {

// An item as the application's containers carry it: TW_UINT32 bits for the integer and
// boolean types, the TW_FIX32 bits for TWTY_FIX32.
struct Items {
    TW_UINT16 type;
    std::vector<TW_UINT32> values;
};

// Each returns null when memory runs out.
TW_HANDLE makeOneValue(TW_UINT16 type, TW_UINT32 value);
TW_HANDLE makeEnumeration(const Items& items, TW_UINT32 current, TW_UINT32 fallback);
TW_HANDLE makeRange(TW_UINT16 type, TW_UINT32 min, TW_UINT32 max, TW_UINT32 step,
                    TW_UINT32 fallback, TW_UINT32 current);
TW_HANDLE makeArray(const Items& items);

// The value a TW_ONEVALUE container holds, as a number; false when the container is not one
// or its item type is not a number.
bool readOneValue(TW_UINT16 conType, TW_HANDLE container, double& value);

}  // namespace rmspi::twain

#endif
