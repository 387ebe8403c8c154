/*
 * Builds capability containers in movable global memory and reads single values back out of them.
 * The make functions share one pattern: allocate returns a zeroed, locked block, the fields are
 * filled in, and the block is unlocked before its handle is returned. Items arrive as 32-bit
 * values; in lists putItem narrows them to their type's width, while a one-value or range
 * container keeps all 32 bits.
 */
#include "containers.h"

#include <cstring>

#include "units.h"

namespace rmspi::twain {

namespace {

// Bytes one item takes in a list. Types not named here count as 4, which fits TWTY_FIX32 and the
// 32-bit integers.
std::size_t itemSize(TW_UINT16 type) {
    switch (type) {
        case TWTY_INT8:
        case TWTY_UINT8: return 1;
        case TWTY_INT16:
        case TWTY_UINT16:
        case TWTY_BOOL: return 2;
        default: return 4;
    }
}

// Writes the item in its own width (little-endian, as the system is).
void putItem(unsigned char* at, TW_UINT16 type, TW_UINT32 value) {
    // A byte copy needs no alignment at the target. As TWTY_UINT16, 300 is written as the bytes 2C
    // 01.
    std::memcpy(at, &value, itemSize(type));
}

// Reserves the structure plus extra bytes for list items. On success the block is still locked and
// the caller must unlock it; on failure nothing stays allocated and handle is null.
template <typename Container>
HGLOBAL allocate(std::size_t extra, Container*& locked, HGLOBAL& handle) {
    // GHND zeroes the block, so fields not written later read as 0.
    handle = GlobalAlloc(GHND, sizeof(Container) + extra);
    if (handle == nullptr) return nullptr;
    locked = static_cast<Container*>(GlobalLock(handle));
    if (locked == nullptr) {
        GlobalFree(handle);
        handle = nullptr;
    }
    return handle;
}

}  // namespace

TW_HANDLE makeOneValue(TW_UINT16 type, TW_UINT32 value) {
    TW_ONEVALUE* one = nullptr;
    HGLOBAL handle = nullptr;
    if (allocate(0, one, handle) == nullptr) return nullptr;
    one->ItemType = type;
    one->Item = value;
    GlobalUnlock(handle);
    return handle;
}

TW_HANDLE makeEnumeration(const Items& items, TW_UINT32 current, TW_UINT32 fallback) {
    TW_ENUMERATION* list = nullptr;
    HGLOBAL handle = nullptr;
    if (allocate(items.values.size() * itemSize(items.type), list, handle) == nullptr) return nullptr;
    list->ItemType = items.type;
    list->NumItems = static_cast<TW_UINT32>(items.values.size());
    for (std::size_t i = 0; i < items.values.size(); ++i) {
        putItem(list->ItemList + i * itemSize(items.type), items.type, items.values[i]);
        // The index is stored, not the value: with black-and-white, grey and RGB offered and grey
        // current, it is 1. A value missing from the list leaves the index at 0.
        if (items.values[i] == current) list->CurrentIndex = static_cast<TW_UINT32>(i);
        if (items.values[i] == fallback) list->DefaultIndex = static_cast<TW_UINT32>(i);
    }
    GlobalUnlock(handle);
    return handle;
}

TW_HANDLE makeRange(TW_UINT16 type, TW_UINT32 min, TW_UINT32 max, TW_UINT32 step,
                    TW_UINT32 fallback, TW_UINT32 current) {
    TW_RANGE* range = nullptr;
    HGLOBAL handle = nullptr;
    if (allocate(0, range, handle) == nullptr) return nullptr;
    range->ItemType = type;
    range->MinValue = min;
    range->MaxValue = max;
    range->StepSize = step;
    range->DefaultValue = fallback;
    range->CurrentValue = current;
    GlobalUnlock(handle);
    return handle;
}

TW_HANDLE makeArray(const Items& items) {
    TW_ARRAY* array = nullptr;
    HGLOBAL handle = nullptr;
    if (allocate(items.values.size() * itemSize(items.type), array, handle) == nullptr) return nullptr;
    array->ItemType = items.type;
    array->NumItems = static_cast<TW_UINT32>(items.values.size());
    for (std::size_t i = 0; i < items.values.size(); ++i)
        putItem(array->ItemList + i * itemSize(items.type), items.type, items.values[i]);
    GlobalUnlock(handle);
    return handle;
}

bool readOneValue(TW_UINT16 conType, TW_HANDLE container, double& value) {
    if (conType != TWON_ONEVALUE || container == nullptr) return false;
    const auto* one = static_cast<const TW_ONEVALUE*>(GlobalLock(container));
    if (one == nullptr) return false;
    // Copied out before unlocking, since the pointer must not be used afterwards. The container is
    // not freed here.
    const TW_UINT16 type = one->ItemType;
    const TW_UINT32 item = one->Item;
    GlobalUnlock(container);
    switch (type) {
        case TWTY_INT8: value = static_cast<TW_INT8>(item & 0xFF); return true;
        case TWTY_UINT8: value = item & 0xFF; return true;
        // Only the low 16 bits count, and the cast restores the sign: 0xFFFF gives -1, where
        // TWTY_UINT16 gives 65535.
        case TWTY_INT16: value = static_cast<TW_INT16>(item & 0xFFFF); return true;
        case TWTY_UINT16:
        case TWTY_BOOL: value = item & 0xFFFF; return true;
        case TWTY_INT32: value = static_cast<TW_INT32>(item); return true;
        case TWTY_UINT32: value = item; return true;
        case TWTY_FIX32: value = fromFix32(fix32FromBits(item)); return true;
        default: return false;
    }
}

}  // namespace rmspi::twain
