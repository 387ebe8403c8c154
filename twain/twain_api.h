// The TWAIN declarations as the source uses them. The header comes from the build tree (a
// copy made at configure time); the compiler's own system headers come first, so that
// nothing but the TWAIN definitions is taken from there.
#ifndef RMSPI_TWAIN_API_H
#define RMSPI_TWAIN_API_H

#include <windows.h>

// The header marks DS_Entry with this, which mingw's headers lack. The export table comes
// from the module-definition file (the plain name of a __stdcall function), so the mark adds
// nothing: a dllexport would add the decorated name beside it.
#undef DECLSPEC_EXPORT
#define DECLSPEC_EXPORT

#include <twain.h>

#include <cstddef>

// TWAIN structures are packed on 2 bytes; a wrong packing would shift every field the
// application reads. Handles and pointers widen in place on 64-bit builds.
#define RMSPI_TW_PTR_EXTRA (sizeof(void*) - 4)
static_assert(sizeof(TW_FIX32) == 4, "TW_FIX32");
static_assert(sizeof(TW_FRAME) == 16, "TW_FRAME");
static_assert(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY");
static_assert(offsetof(TW_IDENTITY, ProtocolMajor) == 46, "TW_IDENTITY protocol");
static_assert(offsetof(TW_IDENTITY, Manufacturer) == 54, "TW_IDENTITY manufacturer");
static_assert(sizeof(TW_CAPABILITY) == 8 + RMSPI_TW_PTR_EXTRA, "TW_CAPABILITY");
static_assert(offsetof(TW_CAPABILITY, hContainer) == 4, "TW_CAPABILITY container");
static_assert(sizeof(TW_ONEVALUE) == 6, "TW_ONEVALUE");
static_assert(sizeof(TW_ENUMERATION) == 16, "TW_ENUMERATION");
static_assert(offsetof(TW_ENUMERATION, ItemList) == 14, "TW_ENUMERATION items");
static_assert(sizeof(TW_RANGE) == 22, "TW_RANGE");
static_assert(sizeof(TW_ARRAY) == 8, "TW_ARRAY");
static_assert(offsetof(TW_ARRAY, ItemList) == 6, "TW_ARRAY items");
static_assert(sizeof(TW_IMAGEINFO) == 42, "TW_IMAGEINFO");
static_assert(sizeof(TW_IMAGELAYOUT) == 28, "TW_IMAGELAYOUT");
static_assert(sizeof(TW_MEMORY) == 12 + RMSPI_TW_PTR_EXTRA, "TW_MEMORY");
static_assert(sizeof(TW_IMAGEMEMXFER) == 38 + RMSPI_TW_PTR_EXTRA, "TW_IMAGEMEMXFER");
static_assert(offsetof(TW_IMAGEMEMXFER, Memory) == 26, "TW_IMAGEMEMXFER memory");
static_assert(sizeof(TW_SETUPMEMXFER) == 12, "TW_SETUPMEMXFER");
static_assert(sizeof(TW_PENDINGXFERS) == 6, "TW_PENDINGXFERS");
static_assert(sizeof(TW_USERINTERFACE) == 8 + RMSPI_TW_PTR_EXTRA, "TW_USERINTERFACE");
static_assert(sizeof(TW_STATUS) == 4, "TW_STATUS");
static_assert(sizeof(TW_EVENT) == 6 + RMSPI_TW_PTR_EXTRA, "TW_EVENT");
#undef RMSPI_TW_PTR_EXTRA

#endif
