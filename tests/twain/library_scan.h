// The library's own scan of a window, for comparison with what the TWAIN source delivers: the
// RMspi.dll the source uses loaded as a host loads it, one scan through its exports, then
// closed and unloaded, so that the source loads it (and its virtual scanner) afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rmspi.h"

namespace twaintest {

struct LibraryRequest {
    std::uint16_t left = 0;  // window in 1/300 inch
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    std::uint16_t resolution = 150;
    std::uint16_t mode = RmspiModeColour24;
    std::uint16_t threshold = 128;
    std::uint8_t source = 0;  // 0 flatbed, 1 transparency adapter
};

struct LibraryImage {
    std::string failure;  // empty when the scan worked
    RmspiScanGeometry geometry{};
    std::uint16_t resolution = 0;  // as SetParameters snapped it
    std::vector<std::uint8_t> rows;  // geometry.imageLines lines of geometry.bytesPerLine bytes
    std::chrono::duration<double> elapsed{};  // SetParameters to StopScan
};

// Where the source and the library it loads are installed in the Wine prefix.
std::string installedLibraryPath();

LibraryImage scanWithLibrary(const LibraryRequest& request);

// The resolution SetParameters makes of `dpi`, 0 when the library cannot be driven.
std::uint16_t librarySnappedResolution(std::uint16_t dpi);

}  // namespace twaintest
