/*
 * Holds the rules that tie the settings to the hardware: the area each light path can scan, the
 * bit depths each pixel type offers and the library mode that results. The functions keep no
 * state, so negotiation, dialog and scan job can share them.
 */
#include "scan_settings.h"

#include "rmspi.h"

#include <algorithm>

namespace rmspi::twain {

namespace {

constexpr TW_UINT16 kBwDepths[] = {1};
constexpr TW_UINT16 kGrayDepths[] = {8};
// 16 bits per sample is the library's 48-bit colour mode.
constexpr TW_UINT16 kRgbDepths[] = {8, 16};

}  // namespace

Area areaOf(TW_UINT16 lightPath) {
    const host::Bed& bed = lightPath == TWLP_TRANSMISSIVE ? host::kTransparencyAdapter : host::kFlatbed;
    return Area{bed.widthInches(), bed.heightInches()};
}

ScanSettings defaultSettings() { return ScanSettings{}; }

// Each edge is clamped by itself, so a frame wholly outside the area collapses instead of failing:
// on the 8.5 inch wide flatbed, left 9 and right 10 both become 8.5. Callers have to test for an
// empty frame afterwards.
bool clipFrame(Frame& frame, TW_UINT16 lightPath) {
    const Area area = areaOf(lightPath);
    const Frame before = frame;
    frame.left = std::clamp(frame.left, 0.0, area.width);
    frame.right = std::clamp(frame.right, 0.0, area.width);
    frame.top = std::clamp(frame.top, 0.0, area.height);
    frame.bottom = std::clamp(frame.bottom, 0.0, area.height);
    return frame.left != before.left || frame.right != before.right || frame.top != before.top ||
           frame.bottom != before.bottom;
}

// The array returned is static and needs no freeing. A type other than black and white or grey
// gets the RGB depths.
const TW_UINT16* bitDepthsOf(TW_UINT16 pixelType, std::size_t& count) {
    switch (pixelType) {
        case TWPT_BW: count = std::size(kBwDepths); return kBwDepths;
        case TWPT_GRAY: count = std::size(kGrayDepths); return kGrayDepths;
        default: count = std::size(kRgbDepths); return kRgbDepths;
    }
}

bool bitDepthAllowed(TW_UINT16 pixelType, TW_UINT16 depth) {
    std::size_t count = 0;
    const TW_UINT16* depths = bitDepthsOf(pixelType, count);
    return std::find(depths, depths + count, depth) != depths + count;
}

std::uint16_t libraryMode(const ScanSettings& settings) {
    switch (settings.pixelType) {
        case TWPT_BW: return RmspiModeLineart;
        case TWPT_GRAY: return RmspiModeGrey8;
        default: return settings.bitDepth == 16 ? RmspiModeColour48 : RmspiModeColour24;
    }
}

}  // namespace rmspi::twain
