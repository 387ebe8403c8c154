/*
 * Answers capability requests against a ScanSettings by first building a View of the requested
 * capability, then letting the message decide what happens to it. Gets pack the View into a
 * container through answer; a set reads one number with readOneValue and hands it to apply; a
 * reset goes through resetOne and then answers with the new current value. The View is rebuilt on
 * every call, so offered lists and measurements that depend on other settings follow them. Pixel
 * type with bit depth and light path with frame are coupled: changing the first of a pair can
 * adjust the second.
 */
#include "capabilities.h"

#include <algorithm>
#include <cmath>

#include "containers.h"
#include "units.h"

namespace rmspi::twain {

namespace {

// The list CAP_SUPPORTEDCAPS reports. Each entry needs a case in viewOf, otherwise the application
// is told of a capability that then answers TWCC_CAPUNSUPPORTED.
constexpr TW_UINT16 kSupported[] = {CAP_XFERCOUNT,        CAP_INDICATORS,    CAP_UICONTROLLABLE,
                                    CAP_SUPPORTEDCAPS,    ICAP_XFERMECH,     ICAP_PIXELTYPE,
                                    ICAP_BITDEPTH,        ICAP_XRESOLUTION,  ICAP_YRESOLUTION,
                                    ICAP_UNITS,           ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT,
                                    ICAP_LIGHTPATH,       ICAP_THRESHOLD};

// What one capability looks like to the application: its type, the values it offers (for
// an enumeration), its current and default values, and whether it can be set.
struct View {
    // Picks the container for MSG_GET. For the current or default value alone, answer uses a
    // one-value container whatever the kind, except for Array.
    enum class Kind { Enumeration, Range, Single, Array } kind;
    Items items;  // enumeration or array items; for a range: min, max, step
    // Raw item bits, in the same form as items.values, because makeEnumeration finds the current
    // and default entries by comparing bits. A transfer count of -1 is held as 0xFFFF.
    TW_UINT32 current;
    TW_UINT32 fallback;
    bool settable;
};

Items uint16Items(std::initializer_list<TW_UINT16> values) {
    Items items{TWTY_UINT16, {}};
    for (TW_UINT16 v : values) items.values.push_back(v);
    return items;
}

// Gives the TW_FIX32 bits of a number. Listed and current values both pass through here, so equal
// numbers compare equal as bits.
TW_UINT32 fix(double value) { return fix32Bits(toFix32(value)); }

// Fills view from the settings as they are now and returns false for a capability that is not
// handled, which the caller reports as TWCC_CAPUNSUPPORTED. It changes no setting.
bool viewOf(const ScanSettings& s, TW_UINT16 cap, View& view) {
    const ScanSettings d = defaultSettings();
    using K = View::Kind;
    switch (cap) {
        case ICAP_XFERMECH:
            view = {K::Enumeration, uint16Items({TWSX_NATIVE, TWSX_MEMORY}), s.xferMech, d.xferMech, true};
            return true;
        case ICAP_PIXELTYPE:
            view = {K::Enumeration, uint16Items({TWPT_BW, TWPT_GRAY, TWPT_RGB}), s.pixelType, d.pixelType, true};
            return true;
        case ICAP_BITDEPTH: {
            std::size_t count = 0;
            // The depths offered belong to the current pixel type, so this list changes after
            // ICAP_PIXELTYPE is set.
            const TW_UINT16* depths = bitDepthsOf(s.pixelType, count);
            Items items{TWTY_UINT16, {}};
            for (std::size_t i = 0; i < count; ++i) items.values.push_back(depths[i]);
            // The default is the pixel type's own.
            view = {K::Enumeration, items, s.bitDepth, depths[0], true};
            return true;
        }
        case ICAP_XRESOLUTION:
        case ICAP_YRESOLUTION: {
            Items items{TWTY_FIX32, {}};
            for (TW_UINT16 r : host::kResolutions) items.values.push_back(fix(r));
            // Both axes read the one resolution in the settings, so they report the same value.
            view = {K::Enumeration, items, fix(s.resolution), fix(d.resolution), true};
            return true;
        }
        case ICAP_UNITS:
            view = {K::Enumeration, uint16Items({TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS}), s.units,
                    d.units, true};
            return true;
        case ICAP_LIGHTPATH:
            view = {K::Enumeration, uint16Items({TWLP_REFLECTIVE, TWLP_TRANSMISSIVE}), s.lightPath,
                    d.lightPath, true};
            return true;
        case ICAP_THRESHOLD:
            view = {K::Range, Items{TWTY_FIX32, {fix(0), fix(255), fix(1)}}, fix(s.threshold),
                    fix(d.threshold), true};
            return true;
        case ICAP_PHYSICALWIDTH:
        case ICAP_PHYSICALHEIGHT: {
            // The size is derived, not stored: the area comes from the light path, and fromInches
            // converts it using the current units and resolution. Changing any of these can change
            // the answer, while the capability itself cannot be set.
            const Area area = areaOf(s.lightPath);
            const double inches = cap == ICAP_PHYSICALWIDTH ? area.width : area.height;
            const TW_UINT32 value = fix(fromInches(inches, s.units, s.resolution));
            view = {K::Single, Items{TWTY_FIX32, {}}, value, value, false};
            return true;
        }
        case CAP_XFERCOUNT:
            // The cast keeps the 16 bits of a negative count and stops the sign spreading into the
            // upper half: -1 becomes 65535, which readOneValue turns back into -1 for TWTY_INT16.
            view = {K::Single, Items{TWTY_INT16, {}}, static_cast<TW_UINT16>(s.xferCount),
                    static_cast<TW_UINT16>(d.xferCount), true};
            return true;
        case CAP_INDICATORS:
            view = {K::Single, Items{TWTY_BOOL, {}}, s.indicators ? 1u : 0u, d.indicators ? 1u : 0u, true};
            return true;
        case CAP_UICONTROLLABLE:
            view = {K::Single, Items{TWTY_BOOL, {}}, 1, 1, false};
            return true;
        case CAP_SUPPORTEDCAPS: {
            Items items{TWTY_UINT16, {}};
            for (TW_UINT16 c : kSupported) items.values.push_back(c);
            view = {K::Array, items, 0, 0, false};
            return true;
        }
        default: return false;
    }
}

Outcome failed(TW_UINT16 condition) { return {TWRC_FAILURE, condition}; }

// Applies a value to a settable capability; TWRC_CHECKSTATUS when it was taken changed.
Outcome apply(ScanSettings& s, TW_UINT16 cap, double value) {
    // True for an integer within both bounds. Testing before a narrowing cast matters: 65544 cast
    // to 16 bits would become 8 and could pass as a bit depth.
    const auto whole = [&](double low, double high) {
        return value == std::floor(value) && value >= low && value <= high;
    };
    switch (cap) {
        case ICAP_XFERMECH:
            if (value != TWSX_NATIVE && value != TWSX_MEMORY) return failed(TWCC_BADVALUE);
            s.xferMech = static_cast<TW_UINT16>(value);
            return {TWRC_SUCCESS, TWCC_SUCCESS};
        case ICAP_PIXELTYPE: {
            if (value != TWPT_BW && value != TWPT_GRAY && value != TWPT_RGB) return failed(TWCC_BADVALUE);
            // Stored before the depth check, since both calls below must look at the new type. A
            // depth the new type also allows is kept.
            s.pixelType = static_cast<TW_UINT16>(value);
            // The bit depth follows to one the new type offers.
            if (!bitDepthAllowed(s.pixelType, s.bitDepth)) {
                std::size_t count = 0;
                s.bitDepth = bitDepthsOf(s.pixelType, count)[0];
            }
            return {TWRC_SUCCESS, TWCC_SUCCESS};
        }
        case ICAP_BITDEPTH:
            if (!whole(0, 0xFFFF) || !bitDepthAllowed(s.pixelType, static_cast<TW_UINT16>(value)))
                return failed(TWCC_BADVALUE);
            s.bitDepth = static_cast<TW_UINT16>(value);
            return {TWRC_SUCCESS, TWCC_SUCCESS};
        case ICAP_XRESOLUTION:
        case ICAP_YRESOLUTION: {
            // Anything from 1 to 65535 is taken and snapped; a request of 40 becomes 50 and
            // returns TWRC_CHECKSTATUS. Setting either axis changes both.
            if (!(value >= 1) || value > 0xFFFF) return failed(TWCC_BADVALUE);
            // As SetParameters does: down to the next resolution offered, 50 at least.
            const TW_UINT16 taken = host::snapResolution(value);
            s.resolution = taken;
            return {taken == value ? TW_UINT16{TWRC_SUCCESS} : TW_UINT16{TWRC_CHECKSTATUS}, TWCC_SUCCESS};
        }
        case ICAP_UNITS:
            if (!unitsSupported(static_cast<TW_UINT16>(value)) || !whole(0, 0xFFFF))
                return failed(TWCC_BADVALUE);
            s.units = static_cast<TW_UINT16>(value);
            return {TWRC_SUCCESS, TWCC_SUCCESS};
        case ICAP_LIGHTPATH:
            if (value != TWLP_REFLECTIVE && value != TWLP_TRANSMISSIVE) return failed(TWCC_BADVALUE);
            // Must be set before the frame is clipped, because clipFrame works from the light path
            // it is given.
            s.lightPath = static_cast<TW_UINT16>(value);
            // The frame stays where it was, within the new area.
            clipFrame(s.frame, s.lightPath);
            return {TWRC_SUCCESS, TWCC_SUCCESS};
        case ICAP_THRESHOLD: {
            if (!(value >= 0 && value <= 255)) return failed(TWCC_BADVALUE);
            // Fractions are rounded, not refused: 127.5 becomes 128 and returns TWRC_CHECKSTATUS,
            // while 128 returns TWRC_SUCCESS.
            const double taken = std::round(value);
            s.threshold = taken;
            return {taken == value ? TW_UINT16{TWRC_SUCCESS} : TW_UINT16{TWRC_CHECKSTATUS}, TWCC_SUCCESS};
        }
        case CAP_XFERCOUNT:
            // Accepts -1 and 1 to 32767, the positive range of TW_INT16; zero is refused.
            if (!whole(-1, 32767) || value == 0) return failed(TWCC_BADVALUE);
            s.xferCount = static_cast<TW_INT16>(value);
            return {TWRC_SUCCESS, TWCC_SUCCESS};
        case CAP_INDICATORS:
            if (value != 0 && value != 1) return failed(TWCC_BADVALUE);
            s.indicators = value != 0;
            return {TWRC_SUCCESS, TWCC_SUCCESS};
        default: return failed(TWCC_CAPBADOPERATION);
    }
}

// Puts one capability back to its default. The coupled ones go through apply so that their side
// effects happen too; the others are assigned directly.
void resetOne(ScanSettings& s, TW_UINT16 cap) {
    const ScanSettings d = defaultSettings();
    switch (cap) {
        case ICAP_XFERMECH: s.xferMech = d.xferMech; break;
        // Through apply, so a bit depth the default pixel type does not offer is replaced as well.
        case ICAP_PIXELTYPE: apply(s, cap, d.pixelType); break;
        case ICAP_BITDEPTH: {
            std::size_t count = 0;
            // Uses the first depth of the current pixel type rather than the one in the default
            // settings, which may belong to another type. This matches the default viewOf reports.
            s.bitDepth = bitDepthsOf(s.pixelType, count)[0];
            break;
        }
        case ICAP_XRESOLUTION:
        case ICAP_YRESOLUTION: s.resolution = d.resolution; break;
        case ICAP_UNITS: s.units = d.units; break;
        // Through apply, so the frame is clipped to the default light path's area.
        case ICAP_LIGHTPATH: apply(s, cap, d.lightPath); break;
        case ICAP_THRESHOLD: s.threshold = d.threshold; break;
        case CAP_XFERCOUNT: s.xferCount = d.xferCount; break;
        case CAP_INDICATORS: s.indicators = d.indicators; break;
        default: break;
    }
}

// The container a get answers with; TWRC_FAILURE with TWCC_LOWMEMORY when it cannot be made.
Outcome answer(const View& view, TW_UINT16 message, TW_CAPABILITY& capability) {
    TW_HANDLE container = nullptr;
    TW_UINT16 conType = TWON_ONEVALUE;
    // Only MSG_GET returns the whole list or range; MSG_GETCURRENT and MSG_GETDEFAULT fall through
    // to a single value.
    if (message == MSG_GET && view.kind == View::Kind::Enumeration) {
        conType = TWON_ENUMERATION;
        container = makeEnumeration(view.items, view.current, view.fallback);
    } else if (message == MSG_GET && view.kind == View::Kind::Range) {
        conType = TWON_RANGE;
        // The items are in the order minimum, maximum, step, and makeRange takes the default
        // before the current value.
        container = makeRange(view.items.type, view.items.values[0], view.items.values[1],
                              view.items.values[2], view.fallback, view.current);
    } else if (view.kind == View::Kind::Array) {
        // An array has no single current value, so all three gets return the full list.
        conType = TWON_ARRAY;
        container = makeArray(view.items);
    } else {
        container = makeOneValue(view.items.type, message == MSG_GETDEFAULT ? view.fallback : view.current);
    }
    // On failure the capability's container type and handle are left as they came in.
    if (container == nullptr) return failed(TWCC_LOWMEMORY);
    capability.ConType = conType;
    capability.hContainer = container;
    return {TWRC_SUCCESS, TWCC_SUCCESS};
}

}  // namespace

// Support is checked before the message, so an unknown capability gives TWCC_CAPUNSUPPORTED even
// with an unknown message. A known one gives TWCC_CAPBADOPERATION for a message not handled here,
// and for a set or reset when it is read-only.
Outcome negotiateCapability(ScanSettings& settings, TW_UINT16 message, TW_CAPABILITY& capability) {
    View view{};
    if (!viewOf(settings, capability.Cap, view)) return failed(TWCC_CAPUNSUPPORTED);
    switch (message) {
        case MSG_GET:
        case MSG_GETCURRENT:
        case MSG_GETDEFAULT:
            return answer(view, message, capability);
        case MSG_SET: {
            if (!view.settable) return failed(TWCC_CAPBADOPERATION);
            double value = 0;
            // Only a one-value container is accepted for a set; an enumeration or range gives
            // TWCC_BADVALUE and leaves the settings alone.
            if (!readOneValue(capability.ConType, capability.hContainer, value)) return failed(TWCC_BADVALUE);
            return apply(settings, capability.Cap, value);
        }
        case MSG_RESET: {
            if (!view.settable) return failed(TWCC_CAPBADOPERATION);
            resetOne(settings, capability.Cap);
            // The view built above still holds the values from before the reset, so it is rebuilt
            // before answering.
            viewOf(settings, capability.Cap, view);
            return answer(view, MSG_GETCURRENT, capability);
        }
        default: return failed(TWCC_CAPBADOPERATION);
    }
}

}  // namespace rmspi::twain
