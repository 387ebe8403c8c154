// The backend's SANE options: descriptors, values, constraints, and the scan they describe.
#pragma once

#include <sane/sane.h>

#include <array>
#include <cstdint>

namespace rmspi::sane {

enum Option : SANE_Int {
    kOptionCount,
    kModeGroup,
    kMode,
    kDepth,
    kResolution,
    kPreview,
    kSource,
    kGeometryGroup,
    kTopLeftX,
    kTopLeftY,
    kBottomRightX,
    kBottomRightY,
    kEnhancementGroup,
    kThreshold,
    kCustomGamma,
    kGammaVector,
    kGammaVectorR,
    kGammaVectorG,
    kGammaVectorB,
    kNumberOfOptions
};

enum class Mode { Lineart, Gray, Color };
enum class Source { Flatbed, Adapter };

inline constexpr int kGammaLength = 256;
inline constexpr int kLibraryGammaEntries = 3 * kGammaLength;

// What the options ask of the library for one scan.
struct ScanSettings {
    Mode mode = Mode::Color;
    int depth = 8;                   // 1, 8 or 16 bits per sample
    std::uint16_t resolution = 150;  // dpi
    Source source = Source::Flatbed;
    // The window in the library's 1/300 inch, left < right and top < bottom unless empty.
    std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
    std::uint16_t threshold = 128;
    // The host gamma table (red, green, blue sections); the identity without custom gamma.
    std::array<std::uint16_t, kLibraryGammaEntries> gamma{};

    std::uint16_t libraryMode() const;
    // Fields that decide the image's size and layout.
    bool sameGeometry(const ScanSettings& other) const;
};

class Options {
public:
    Options();

    const SANE_Option_Descriptor* descriptor(SANE_Int option) const;
    // SANE_ACTION_GET_VALUE: the value into `value`, as large as the descriptor's size.
    SANE_Status get(SANE_Int option, void* value) const;
    // SANE_ACTION_SET_VALUE: takes the value, brought within the option's constraint; a
    // value changed on the way is written back and flagged SANE_INFO_INEXACT.
    SANE_Status set(SANE_Int option, void* value, SANE_Int* info);
    // SANE_ACTION_SET_AUTO, for the options with SANE_CAP_AUTOMATIC.
    SANE_Status setAutomatic(SANE_Int option, SANE_Int* info);

    ScanSettings settings() const;

private:
    void updateDescriptors();
    // Whether the mode and depth take a custom gamma table.
    bool gammaApplies() const;
    void takeSource(Source source);
    SANE_Word maxX() const;
    SANE_Word maxY() const;

    std::array<SANE_Option_Descriptor, kNumberOfOptions> descriptors_{};
    Mode mode_ = Mode::Color;
    SANE_Int colourDepth_ = 8;
    SANE_Int resolution_ = 150;
    SANE_Bool preview_ = SANE_FALSE;
    Source source_ = Source::Flatbed;
    SANE_Fixed tlX_ = 0, tlY_ = 0, brX_ = 0, brY_ = 0;
    SANE_Int threshold_ = 128;
    SANE_Bool customGamma_ = SANE_FALSE;
    // Gray, red, green, blue.
    std::array<std::array<SANE_Word, kGammaLength>, 4> gamma_{};
};

}  // namespace rmspi::sane
