// The backend's SANE options: descriptors, values, constraints, and the scan they describe.
#include "options.h"

#include <sane/saneopts.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rmspi.h"
#include "rmspi_host.hpp"

namespace rmspi::sane {

namespace {

// The order follows the enumerators of Mode: get indexes this list with the mode and set casts the
// found index back to one, so the two must change together. The closing null ends the loops of
// longestName and findName.
constexpr SANE_String_Const kModeNames[] = {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY,
                                            SANE_VALUE_SCAN_MODE_COLOR, nullptr};
// Same pairing as the mode names, here with Source, whose value also picks the entry of kAreas.
constexpr SANE_String_Const kSourceNames[] = {"Flatbed", "Transparency Adapter", nullptr};

// Word lists start with their length.
constexpr SANE_Word kLineartDepths[] = {1, 1};
// One permitted depth, 8. The leading 1 is the length of the list and not a depth.
constexpr SANE_Word kGrayDepths[] = {1, 8};
constexpr SANE_Word kColorDepths[] = {2, 8, 16};
// Built from the host's own table at compile time, so a resolution added there is offered here
// too. Slot 0 takes the count, which shifts entry k to slot k + 1 and makes the list one longer
// than the table.
constexpr auto kResolutions = [] {
    std::array<SANE_Word, host::kResolutions.size() + 1> list{static_cast<SANE_Word>(host::kResolutions.size())};
    for (std::size_t k = 0; k < host::kResolutions.size(); ++k) list[k + 1] = host::kResolutions[k];
    return list;
}();
// A preview is scanned at this resolution or below, in 8-bit samples.
constexpr SANE_Int kPreviewResolution = 75;
// Handed out by setAutomatic for the threshold.
constexpr SANE_Int kDefaultThreshold = 128;

// The area a window may cover on each source, in 1/300 inch and as the options' ranges.
struct Area {
    // Limits in whole units, which settings uses to clamp the converted window edges.
    std::uint16_t width;
    std::uint16_t height;
    // The same limits as fixed-point millimetres. Descriptors point straight at these ranges, so
    // an Area must live as long as the descriptors do; the ones in kAreas are static.
    SANE_Range x;
    SANE_Range y;
};

// The cast cuts off the fraction, so a range can end slightly short of the true edge. toUnits
// rounds to the nearest unit and so still reaches the full area: 300 units are 25.4 mm, stored as
// 1664614 instead of 1664614.4, and convert back to 299.99993, which rounds to 300.
constexpr SANE_Word fixedMillimetres(std::uint16_t units) {
    return static_cast<SANE_Word>(host::unitsToMillimetres(units) * (1 << SANE_FIXED_SCALE_SHIFT));
}

// Both ranges start at 0 and have quant 0, meaning no step: constrainWord then only clamps an edge
// and leaves its fraction of a millimetre alone.
constexpr Area makeArea(const host::Bed& bed) {
    return {bed.width, bed.height, {0, fixedMillimetres(bed.width), 0}, {0, fixedMillimetres(bed.height), 0}};
}

// In the order of Source.
constexpr Area kAreas[] = {makeArea(host::kFlatbed), makeArea(host::kTransparencyAdapter)};
constexpr SANE_Range kSampleRange{0, 255, 1};

// Returns a reference into the static table, not a copy, because updateDescriptors stores the
// addresses of its ranges. An enumerator added to Source needs an entry in kAreas, as the index is
// not checked.
const Area& areaOf(Source source) { return kAreas[static_cast<int>(source)]; }

// Size in bytes of the buffer a string option needs, with the terminating null counted:
// "Transparency Adapter" has 20 characters, so the source option gets 21. The strcpy calls in get
// rely on the frontend providing that much.
std::size_t longestName(const SANE_String_Const* names) {
    std::size_t longest = 0;
    for (; *names != nullptr; ++names) longest = std::max(longest, std::strlen(*names));
    return longest + 1;
}

// The window edge in 1/300 inch, to the nearest unit and within the area.
std::uint16_t toUnits(SANE_Fixed millimetres, std::uint16_t limit) {
    // Clamping is done in long, before the value is narrowed to 16 bits; a negative or too large
    // edge would otherwise wrap around to some other position.
    const long units = std::lround(host::millimetresToUnits(SANE_UNFIX(millimetres)));
    return static_cast<std::uint16_t>(std::clamp<long>(units, 0, limit));
}

// Brings a word within a range or word list; true when it had to change.
bool constrainWord(const SANE_Option_Descriptor& descriptor, SANE_Word& word) {
    // The caller's word is overwritten below, so the original is kept for the distance measure and
    // for the final comparison.
    SANE_Word wanted = word;
    if (descriptor.constraint_type == SANE_CONSTRAINT_RANGE) {
        const SANE_Range& range = *descriptor.constraint.range;
        // Clamping comes first, so the step arithmetic below starts from a value inside the range.
        SANE_Word value = std::clamp(wanted, range.min, range.max);
        if (range.quant > 0) {
            // Rounds to the nearest step counted from the minimum. The last step may overshoot a
            // maximum that is not itself on a step: with range 0 to 10 and quant 4, 10 becomes (10
            // + 2) / 4 * 4 = 12 and is taken back to 8.
            value = range.min + (value - range.min + range.quant / 2) / range.quant * range.quant;
            if (value > range.max) value -= range.quant;
        }
        word = value;
    } else if (descriptor.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        const SANE_Word* list = descriptor.constraint.word_list;
        // The nearest entry wins, and on a tie the earlier one, since only a strictly smaller
        // distance replaces it: a colour depth of 12 is 4 away from both 8 and 16 and becomes 8.
        // Distances are taken in long long because the difference of two words may not fit in a
        // word.
        SANE_Word best = list[1];
        for (SANE_Word k = 1; k <= list[0]; ++k)
            if (std::llabs(static_cast<long long>(list[k]) - wanted) <
                std::llabs(static_cast<long long>(best) - wanted))
                best = list[k];
        word = best;
    }
    // For a descriptor with neither kind of constraint the word is untouched and this is false.
    return word != wanted;
}

// The index of `text` in a string list (case aside), or -1.
int findName(const SANE_String_Const* names, const char* text) {
    for (int k = 0; names[k] != nullptr; ++k)
        if (strcasecmp(names[k], text) == 0) return k;
    return -1;
}

// The inactive bit is what makes set and setAutomatic refuse an option; get does not look at it,
// so the stored value stays readable and returns to use when the option becomes active again.
void setActive(SANE_Option_Descriptor& descriptor, bool active) {
    if (active)
        descriptor.cap &= ~SANE_CAP_INACTIVE;
    else
        descriptor.cap |= SANE_CAP_INACTIVE;
}

}  // namespace

// Depth matters in colour alone, where 16 bits per sample times three samples gives the 48-bit
// mode; any other colour depth gives the 24-bit one.
std::uint16_t ScanSettings::libraryMode() const {
    switch (mode) {
        case Mode::Lineart: return RmspiModeLineart;
        case Mode::Gray: return RmspiModeGrey8;
        case Mode::Color: break;
    }
    return depth == 16 ? RmspiModeColour48 : RmspiModeColour24;
}

// Threshold and gamma are left out on purpose of the comparison: two settings that differ in those
// alone still count as the same here.
bool ScanSettings::sameGeometry(const ScanSettings& other) const {
    return mode == other.mode && depth == other.depth && resolution == other.resolution &&
           source == other.source && left == other.left && top == other.top &&
           right == other.right && bottom == other.bottom;
}

Options::Options() {
    // Fills one descriptor in place and returns its address inside descriptors_, so the caller can
    // add a constraint to it. Each starts without a constraint.
    const auto describe = [this](Option option, SANE_String_Const name, SANE_String_Const title,
                                 SANE_String_Const description, SANE_Value_Type type,
                                 SANE_Unit unit, SANE_Int size, SANE_Int cap) {
        SANE_Option_Descriptor& d = descriptors_[option];
        d.name = name;
        d.title = title;
        d.desc = description;
        d.type = type;
        d.unit = unit;
        d.size = size;
        d.cap = cap;
        d.constraint_type = SANE_CONSTRAINT_NONE;
        return &d;
    };
    constexpr SANE_Int kWord = sizeof(SANE_Word);
    // Both bits together mean the frontend may set and read the option. set tests the first of
    // them, which is why the option count and the groups, described without it, cannot be written.
    constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

    describe(kOptionCount, SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
             SANE_TYPE_INT, SANE_UNIT_NONE, kWord, SANE_CAP_SOFT_DETECT);

    describe(kModeGroup, "", SANE_TITLE_STANDARD, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
    auto* d = describe(kMode, SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE,
                       SANE_TYPE_STRING, SANE_UNIT_NONE,
                       static_cast<SANE_Int>(longestName(kModeNames)), kSettable);
    d->constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d->constraint.string_list = kModeNames;
    // No word list yet: which depths are allowed depends on the mode, and updateDescriptors
    // supplies the list at the end of the constructor.
    d = describe(kDepth, SANE_NAME_BIT_DEPTH, SANE_TITLE_BIT_DEPTH,
                 "Bits per sample: 1 in lineart, 8 in gray, 8 or 16 in color", SANE_TYPE_INT,
                 SANE_UNIT_BIT, kWord, kSettable);
    d->constraint_type = SANE_CONSTRAINT_WORD_LIST;
    d = describe(kResolution, SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                 SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, kWord, kSettable);
    d->constraint_type = SANE_CONSTRAINT_WORD_LIST;
    d->constraint.word_list = kResolutions.data();
    describe(kPreview, SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW,
             "Request a quick scan: at most 75 dpi and 8 bits per sample", SANE_TYPE_BOOL,
             SANE_UNIT_NONE, kWord, kSettable);
    d = describe(kSource, SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE,
                 SANE_TYPE_STRING, SANE_UNIT_NONE,
                 static_cast<SANE_Int>(longestName(kSourceNames)), kSettable);
    d->constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d->constraint.string_list = kSourceNames;

    describe(kGeometryGroup, "", SANE_TITLE_GEOMETRY, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
    // The four edges get only their constraint type here. Their ranges belong to the current
    // source and are also filled in by updateDescriptors.
    describe(kTopLeftX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X,
             SANE_TYPE_FIXED, SANE_UNIT_MM, kWord, kSettable | SANE_CAP_AUTOMATIC);
    describe(kTopLeftY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y,
             SANE_TYPE_FIXED, SANE_UNIT_MM, kWord, kSettable | SANE_CAP_AUTOMATIC);
    describe(kBottomRightX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X,
             SANE_TYPE_FIXED, SANE_UNIT_MM, kWord, kSettable | SANE_CAP_AUTOMATIC);
    describe(kBottomRightY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y,
             SANE_TYPE_FIXED, SANE_UNIT_MM, kWord, kSettable | SANE_CAP_AUTOMATIC);
    for (Option option : {kTopLeftX, kTopLeftY, kBottomRightX, kBottomRightY})
        descriptors_[option].constraint_type = SANE_CONSTRAINT_RANGE;

    describe(kEnhancementGroup, "", SANE_TITLE_ENHANCEMENT, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
    d = describe(kThreshold, SANE_NAME_THRESHOLD, SANE_TITLE_THRESHOLD,
                 "Lineart: pixels brighter than this are white, the others black", SANE_TYPE_INT,
                 SANE_UNIT_NONE, kWord, kSettable | SANE_CAP_AUTOMATIC);
    d->constraint_type = SANE_CONSTRAINT_RANGE;
    d->constraint.range = &kSampleRange;
    describe(kCustomGamma, SANE_NAME_CUSTOM_GAMMA, SANE_TITLE_CUSTOM_GAMMA, SANE_DESC_CUSTOM_GAMMA,
             SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord, kSettable);
    // Option sizes are in bytes, so a table of kGammaLength entries is that many words long.
    constexpr SANE_Int kVector = kGammaLength * kWord;
    describe(kGammaVector, "gamma-vector", SANE_TITLE_GAMMA_VECTOR, SANE_DESC_GAMMA_VECTOR,
             SANE_TYPE_INT, SANE_UNIT_NONE, kVector, kSettable);
    describe(kGammaVectorR, "gamma-vector-r", SANE_TITLE_GAMMA_VECTOR_R, SANE_DESC_GAMMA_VECTOR_R,
             SANE_TYPE_INT, SANE_UNIT_NONE, kVector, kSettable);
    describe(kGammaVectorG, "gamma-vector-g", SANE_TITLE_GAMMA_VECTOR_G, SANE_DESC_GAMMA_VECTOR_G,
             SANE_TYPE_INT, SANE_UNIT_NONE, kVector, kSettable);
    describe(kGammaVectorB, "gamma-vector-b", SANE_TITLE_GAMMA_VECTOR_B, SANE_DESC_GAMMA_VECTOR_B,
             SANE_TYPE_INT, SANE_UNIT_NONE, kVector, kSettable);
    for (Option option : {kGammaVector, kGammaVectorR, kGammaVectorG, kGammaVectorB}) {
        descriptors_[option].constraint_type = SANE_CONSTRAINT_RANGE;
        descriptors_[option].constraint.range = &kSampleRange;
    }

    // Every table starts as the identity, entry i holding i, so switching on custom gamma without
    // loading a table changes no sample.
    for (auto& vector : gamma_)
        for (int i = 0; i < kGammaLength; ++i) vector[i] = i;
    // The default window reaches the far corner of the source's area. updateDescriptors has to run
    // after this setup, since until then the depth list and the edge ranges are not set.
    brX_ = areaOf(source_).x.max;
    brY_ = areaOf(source_).y.max;
    updateDescriptors();
}

// Lineart is decided by the threshold alone: the library applies no gamma table to it. In
// 48-bit colour the library divides every sample by white sums taken through the same table,
// so a table's shape cancels out (a curve ending at half still reaches full scale): offering
// it there would promise an image it cannot give.
bool Options::gammaApplies() const {
    // Reads the stored colour depth, not the depth of the scan that results, so a preview of a
    // 16-bit setting is still treated as 16-bit.
    return mode_ == Mode::Gray || (mode_ == Mode::Color && colourDepth_ != 16);
}

SANE_Word Options::maxX() const { return areaOf(source_).x.max; }
SANE_Word Options::maxY() const { return areaOf(source_).y.max; }

// Activity and constraints follow the mode, the source and custom gamma.
void Options::updateDescriptors() {
    // The list must match what get and settings report for each mode. Switching to lineart or gray
    // does not touch colourDepth_, so a 16-bit choice is back when colour is selected again.
    const SANE_Word* depths = mode_ == Mode::Lineart ? kLineartDepths
                              : mode_ == Mode::Gray  ? kGrayDepths
                                                     : kColorDepths;
    descriptors_[kDepth].constraint.word_list = depths;
    const Area& area = areaOf(source_);
    descriptors_[kTopLeftX].constraint.range = &area.x;
    descriptors_[kBottomRightX].constraint.range = &area.x;
    descriptors_[kTopLeftY].constraint.range = &area.y;
    descriptors_[kBottomRightY].constraint.range = &area.y;
    setActive(descriptors_[kThreshold], mode_ == Mode::Lineart);
    setActive(descriptors_[kCustomGamma], gammaApplies());
    // Custom gamma keeps its value while it does not apply, so both conditions are needed before a
    // table is shown. Gray then offers the single table, colour the three tables for red, green
    // and blue, never both kinds at once.
    const bool custom = customGamma_ == SANE_TRUE && gammaApplies();
    setActive(descriptors_[kGammaVector], custom && mode_ == Mode::Gray);
    for (Option option : {kGammaVectorR, kGammaVectorG, kGammaVectorB})
        setActive(descriptors_[option], custom && mode_ == Mode::Color);
}

// A new source brings its own area: a window edge at the old area's far side moves to the
// new one's (the whole area stays the whole area); every edge is then kept within it.
void Options::takeSource(Source source) {
    // Both tests must come before source_ changes, because maxX and maxY answer for the current
    // source. Afterwards a full-width window would be compared with the new area and could be
    // mistaken for a partial one.
    const bool wholeWidth = brX_ == maxX();
    const bool wholeHeight = brY_ == maxY();
    source_ = source;
    if (wholeWidth) brX_ = maxX();
    if (wholeHeight) brY_ = maxY();
    // Clamping cuts an edge off at the new area without keeping the window's size: a window lying
    // wholly beyond the new limit has both its edges moved to that limit.
    tlX_ = std::clamp(tlX_, 0, maxX());
    brX_ = std::clamp(brX_, 0, maxX());
    tlY_ = std::clamp(tlY_, 0, maxY());
    brY_ = std::clamp(brY_, 0, maxY());
    // The edge descriptors still point at the old source's ranges until this call.
    updateDescriptors();
}

const SANE_Option_Descriptor* Options::descriptor(SANE_Int option) const {
    if (option < 0 || option >= kNumberOfOptions) return nullptr;
    // The pointer leads into descriptors_, so it stays the same for an option while its contents
    // change with the mode, source and gamma. The reload flags of set tell the frontend to read it
    // again.
    return &descriptors_[option];
}

// Copies the current value into the caller's buffer, which must hold the size given in the
// option's descriptor. Inactive options can be read as well; groups have no value and are refused.
SANE_Status Options::get(SANE_Int option, void* value) const {
    if (option < 0 || option >= kNumberOfOptions || value == nullptr) return SANE_STATUS_INVAL;
    auto* word = static_cast<SANE_Word*>(value);
    switch (static_cast<Option>(option)) {
        case kOptionCount: *word = kNumberOfOptions; break;
        case kMode: std::strcpy(static_cast<char*>(value), kModeNames[static_cast<int>(mode_)]); break;
        case kDepth: *word = mode_ == Mode::Lineart ? 1 : mode_ == Mode::Gray ? 8 : colourDepth_; break;
        case kResolution: *word = resolution_; break;
        case kPreview: *word = preview_; break;
        case kSource: std::strcpy(static_cast<char*>(value), kSourceNames[static_cast<int>(source_)]); break;
        case kTopLeftX: *word = tlX_; break;
        case kTopLeftY: *word = tlY_; break;
        case kBottomRightX: *word = brX_; break;
        case kBottomRightY: *word = brY_; break;
        case kThreshold: *word = threshold_; break;
        case kCustomGamma: *word = customGamma_; break;
        case kGammaVector:
        case kGammaVectorR:
        case kGammaVectorG:
        case kGammaVectorB:
            // The subtraction gives 0 for the gray table and 1 to 3 for red, green and blue, so
            // these four enumerators must stay consecutive and in this order.
            std::memcpy(value, gamma_[option - kGammaVector].data(), sizeof(SANE_Word) * kGammaLength);
            break;
        case kModeGroup:
        case kGeometryGroup:
        case kEnhancementGroup:
        case kNumberOfOptions: return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

// Checks the value against the descriptor, stores it and reports the side effects in info, which
// may be null. A value that was adjusted is also written back to the caller's buffer. On refusal
// neither the stored options nor info are touched.
SANE_Status Options::set(SANE_Int option, void* value, SANE_Int* info) {
    if (option < 0 || option >= kNumberOfOptions || value == nullptr) return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = descriptors_[option];
    // Keeps out the option count, the groups and whatever updateDescriptors has switched off for
    // the present mode.
    if ((d.cap & SANE_CAP_SOFT_SELECT) == 0 || (d.cap & SANE_CAP_INACTIVE) != 0) return SANE_STATUS_INVAL;
    SANE_Int flags = 0;

    if (d.type == SANE_TYPE_STRING) {
        auto* text = static_cast<char*>(value);
        const int index = findName(d.constraint.string_list, text);
        // An unknown name is refused, as there is no nearest string to fall back on the way
        // constrainWord does for numbers.
        if (index < 0) return SANE_STATUS_INVAL;
        // Found regardless of case: the frontend learns the exact spelling (same length).
        if (std::strcmp(text, d.constraint.string_list[index]) != 0) {
            std::strcpy(text, d.constraint.string_list[index]);
            flags |= SANE_INFO_INEXACT;
        }
        // Choosing the current mode again raises no reload flag. A real change alters both the set
        // of active options and the size of the image data, hence both flags.
        if (option == kMode && index != static_cast<int>(mode_)) {
            mode_ = static_cast<Mode>(index);
            updateDescriptors();
            flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
        } else if (option == kSource && index != static_cast<int>(source_)) {
            takeSource(static_cast<Source>(index));
            flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
        }
        if (info != nullptr) *info = flags;
        return SANE_STATUS_GOOD;
    }

    if (d.type == SANE_TYPE_BOOL) {
        const SANE_Bool wanted = *static_cast<SANE_Bool*>(value);
        // Checked by hand because a boolean descriptor carries no constraint.
        if (wanted != SANE_TRUE && wanted != SANE_FALSE) return SANE_STATUS_INVAL;
        // Preview and custom gamma are the only boolean options; a third would end up in
        // customGamma_ unless this choice is extended.
        SANE_Bool& target = option == kPreview ? preview_ : customGamma_;
        if (target != wanted) {
            target = wanted;
            if (option == kPreview) {
                // Preview changes the resolution and perhaps the depth of the scan, but no
                // descriptor. Custom gamma is the reverse: it shows or hides the tables and leaves
                // the scan's dimensions alone.
                flags |= SANE_INFO_RELOAD_PARAMS;
            } else {
                updateDescriptors();
                flags |= SANE_INFO_RELOAD_OPTIONS;
            }
        }
        if (info != nullptr) *info = flags;
        return SANE_STATUS_GOOD;
    }

    auto* words = static_cast<SANE_Word*>(value);
    // Works only while the gamma tables are the last options in the enumeration, since everything
    // from the first table onwards is handled as a vector.
    if (option >= kGammaVector) {
        auto& vector = gamma_[option - kGammaVector];
        for (int i = 0; i < kGammaLength; ++i) {
            // Each sample is limited to 0 to 255 in the caller's array and then stored, so one
            // entry out of range, such as 300, becomes 255 and marks the whole call inexact
            // instead of failing it.
            if (constrainWord(d, words[i])) flags |= SANE_INFO_INEXACT;
            vector[i] = words[i];
        }
        if (info != nullptr) *info = flags;
        return SANE_STATUS_GOOD;
    }

    SANE_Word word = *words;
    if (constrainWord(d, word)) {
        *words = word;
        flags |= SANE_INFO_INEXACT;
    }
    SANE_Word* target = nullptr;
    switch (static_cast<Option>(option)) {
        // In lineart a request for 8 has by now been turned into 1 and flagged inexact. With no
        // target nothing is stored, the call still succeeds, and the depth chosen for colour is
        // preserved.
        case kDepth:
            // Only color has a choice; the other modes' single depth is already taken.
            if (mode_ == Mode::Color) target = &colourDepth_;
            break;
        case kResolution: target = &resolution_; break;
        case kTopLeftX: target = &tlX_; break;
        case kTopLeftY: target = &tlY_; break;
        case kBottomRightX: target = &brX_; break;
        case kBottomRightY: target = &brY_; break;
        case kThreshold: target = &threshold_; break;
        default: return SANE_STATUS_INVAL;
    }
    // Setting the value already held raises no reload flag, though the inexact flag from above
    // still stands.
    if (target != nullptr && *target != word) {
        *target = word;
        // The threshold decides which pixels are white, not how many there are, so the frame
        // parameters stay valid.
        if (option != kThreshold) flags |= SANE_INFO_RELOAD_PARAMS;
        // The colour depth decides whether the gamma options take part.
        if (option == kDepth) {
            updateDescriptors();
            flags |= SANE_INFO_RELOAD_OPTIONS;
        }
    }
    if (info != nullptr) *info = flags;
    return SANE_STATUS_GOOD;
}

SANE_Status Options::setAutomatic(SANE_Int option, SANE_Int* info) {
    if (option < 0 || option >= kNumberOfOptions) return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = descriptors_[option];
    // Of the options described in the constructor, the four edges and the threshold carry the
    // automatic bit, and the threshold only counts while lineart makes it active.
    if ((d.cap & SANE_CAP_AUTOMATIC) == 0 || (d.cap & SANE_CAP_INACTIVE) != 0) return SANE_STATUS_INVAL;
    // Automatic geometry is the whole area of the source; the automatic threshold its middle.
    SANE_Word value = 0;
    switch (static_cast<Option>(option)) {
        case kBottomRightX: value = maxX(); break;
        case kBottomRightY: value = maxY(); break;
        case kThreshold: value = kDefaultThreshold; break;
        // The top and left edges keep the 0 from above.
        default: break;
    }
    SANE_Int flags = 0;
    // Going through set gives the same constraints and reload flags as a value chosen by the user.
    const SANE_Status status = set(option, &value, &flags);
    if (info != nullptr) *info = flags;
    return status;
}

// Turns the stored options into a self-contained description of one scan: preview limits applied,
// edges in units and in order, gamma tables laid out one after another.
ScanSettings Options::settings() const {
    ScanSettings s;
    s.mode = mode_;
    s.depth = mode_ == Mode::Lineart ? 1 : mode_ == Mode::Gray ? 8 : colourDepth_;
    s.resolution = static_cast<std::uint16_t>(resolution_);
    if (preview_ == SANE_TRUE) {
        // Preview only ever lowers the resolution: 300 becomes 75, while a setting already below
        // 75 is kept. The stored options are not altered, so switching preview off restores the
        // full scan.
        s.resolution = static_cast<std::uint16_t>(std::min(resolution_, kPreviewResolution));
        if (s.depth == 16) s.depth = 8;
    }
    s.source = source_;
    const Area& area = areaOf(source_);
    // Conversion happens here and not in set, so get hands back the frontend's millimetres without
    // a rounding to units.
    const std::uint16_t x0 = toUnits(tlX_, area.width), x1 = toUnits(brX_, area.width);
    const std::uint16_t y0 = toUnits(tlY_, area.height), y1 = toUnits(brY_, area.height);
    // Edges given the wrong way round still describe the same rectangle.
    s.left = std::min(x0, x1);
    s.right = std::max(x0, x1);
    s.top = std::min(y0, y1);
    s.bottom = std::max(y0, y1);
    s.threshold = static_cast<std::uint16_t>(threshold_);
    // Inactive options have no say: a table kept from an 8-bit setting does not reach a
    // 48-bit scan (nor its 8-bit preview, which shows what the scan will give).
    const bool custom = customGamma_ == SANE_TRUE && gammaApplies();
    // Three sections lie end to end in one array, so entry i of section 2 sits at 2 * kGammaLength
    // + i. In colour, sections 0, 1 and 2 take the tables at 1, 2 and 3, since index 0 is the gray
    // one.
    for (int section = 0; section < 3; ++section) {
        // The library's grey line takes the red section; every section gets the gray curve.
        const auto& vector = !custom ? gamma_[0] : mode_ == Mode::Gray ? gamma_[0] : gamma_[1 + section];
        // Without custom gamma the identity is written instead of the chosen table, so the array
        // is filled completely in either case.
        for (int i = 0; i < kGammaLength; ++i)
            s.gamma[section * kGammaLength + i] = static_cast<std::uint16_t>(custom ? vector[i] : i);
    }
    return s;
}

}  // namespace rmspi::sane
