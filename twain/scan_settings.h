// What the application (or the dialog) has chosen for the next image, kept in the
// library's terms where they meet: the frame in inches from the area's top-left corner.
#ifndef RMSPI_TWAIN_SCAN_SETTINGS_H
#define RMSPI_TWAIN_SCAN_SETTINGS_H

#include <cstdint>

#include "rmspi_host.hpp"
#include "twain_api.h"

namespace rmspi::twain {

struct Frame {
    double left = 0;  // inches
    double top = 0;
    double right = 0;
    double bottom = 0;
};

struct Area {
    double width;  // inches
    double height;
};

// Flatbed 8.5 x 11.7 inches, the transparency adapter's film 5 x 9 inches.
Area areaOf(TW_UINT16 lightPath);

struct ScanSettings {
    TW_UINT16 xferMech = TWSX_NATIVE;
    TW_UINT16 pixelType = TWPT_RGB;
    TW_UINT16 bitDepth = 8;
    TW_UINT16 resolution = 150;  // X and Y: the library scans both at one resolution
    TW_UINT16 units = TWUN_INCHES;
    TW_UINT16 lightPath = TWLP_REFLECTIVE;
    double threshold = 128;
    TW_INT16 xferCount = -1;
    bool indicators = true;
    Frame frame{0, 0, host::kFlatbed.widthInches(), host::kFlatbed.heightInches()};
};

// The settings a source opens with.
ScanSettings defaultSettings();

// The frame cut to the light path's area; false when nothing had to change.
bool clipFrame(Frame& frame, TW_UINT16 lightPath);

// The bit depths a pixel type offers (per sample), the first being its default.
const TW_UINT16* bitDepthsOf(TW_UINT16 pixelType, std::size_t& count);
bool bitDepthAllowed(TW_UINT16 pixelType, TW_UINT16 depth);

// The library's colour mode for the settings.
std::uint16_t libraryMode(const ScanSettings& settings);

}  // namespace rmspi::twain

#endif
