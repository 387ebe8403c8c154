/*
 * Answers the application's TWAIN requests for one opened scanner. `dispatch` routes each request
 * by group, data type and message to a handler, which returns a TWAIN return code and leaves the
 * reason for a failure in `condition_` for the next status request. Capabilities and image layout
 * both edit `settings_`, and only in state 4. Each such edit makes `job_` forget its preparation,
 * and `ensurePrepared` builds a new one from the current settings when it is next needed.
 */
#include "source.h"

#include <cstring>

#include "capabilities.h"
#include "open_failure.h"
#include "settings_dialog.h"
#include "units.h"

namespace rmspi::twain {

Source::Source(const TW_IDENTITY& self, const TW_IDENTITY& application)
    : self_(self), application_(application), job_(library_), settings_(defaultSettings()) {}

// The order matters: the dialog refers back to this source, and a running scan has to be stopped
// while the library is still open.
Source::~Source() {
    closeDialog();
    job_.forget();
    if (opened_) library_.close();
}

TW_UINT16 Source::open() {
    // The library is looked for beside this module first: any address of ours tells which.
    static const int anchor = 0;
    if (!library_.load(host::moduleFolder(&anchor), "RMspi.dll")) return TWCC_BUMMER;
    if (library_.open() == 0) return openFailureCondition(library_);
    // Set only on success, so the destructor does not close a library that never opened.
    opened_ = true;
    return TWCC_SUCCESS;
}

// Only the Id is compared; the other identity fields play no part.
bool Source::sameApplication(const TW_IDENTITY* origin) const {
    return origin != nullptr && origin->Id == application_.Id;
}

// Records the reason and gives back the return code, so a handler can refuse in one statement.
TW_UINT16 Source::fail(TW_UINT16 condition) {
    condition_ = condition;
    return TWRC_FAILURE;
}

TW_UINT16 Source::dispatch(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
    // A get of the status answers the last failure; anything else clears it first.
    if (group == DG_CONTROL && dat == DAT_STATUS) return status(data);
    condition_ = TWCC_SUCCESS;
    // Checked once for all the handlers below, which cast and dereference `data` without testing
    // it. It also comes before the routing, so an unknown request with null data is answered with
    // TWCC_BADVALUE, not TWCC_BADPROTOCOL.
    if (data == nullptr) return fail(TWCC_BADVALUE);
    if (group == DG_CONTROL) {
        switch (dat) {
            case DAT_CAPABILITY: return capability(message, data);
            case DAT_USERINTERFACE: return userInterface(message, data);
            case DAT_EVENT:
                if (message != MSG_PROCESSEVENT) return fail(TWCC_BADPROTOCOL);
                return event(data);
            case DAT_SETUPMEMXFER:
                if (message != MSG_GET) return fail(TWCC_BADPROTOCOL);
                return setupMemXfer(data);
            case DAT_PENDINGXFERS: return pendingTransfers(message, data);
            default: return fail(TWCC_BADPROTOCOL);
        }
    }
    if (group == DG_IMAGE) {
        switch (dat) {
            case DAT_IMAGELAYOUT: return imageLayout(message, data);
            case DAT_IMAGEINFO:
                if (message != MSG_GET) return fail(TWCC_BADPROTOCOL);
                return imageInfo(data);
            case DAT_IMAGEMEMXFER:
                if (message != MSG_GET) return fail(TWCC_BADPROTOCOL);
                return memoryTransfer(data);
            case DAT_IMAGENATIVEXFER:
                if (message != MSG_GET) return fail(TWCC_BADPROTOCOL);
                return nativeTransfer(data);
            default: return fail(TWCC_BADPROTOCOL);
        }
    }
    return fail(TWCC_BADPROTOCOL);
}

TW_UINT16 Source::status(TW_MEMREF data) {
    // Returns the bare code without `fail`, so the condition still waiting to be read is kept.
    if (data == nullptr) return TWRC_FAILURE;
    auto* out = static_cast<TW_STATUS*>(data);
    out->ConditionCode = condition_;
    out->Reserved = 0;
    // Reading uses the condition up: a second status request in a row reports success.
    condition_ = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

TW_UINT16 Source::capability(TW_UINT16 message, TW_MEMREF data) {
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    const bool changes = message == MSG_SET || message == MSG_RESET;
    if (message != MSG_GET && message != MSG_GETCURRENT && message != MSG_GETDEFAULT && !changes)
        return fail(TWCC_BADPROTOCOL);
    // Capabilities are negotiated before the source is enabled; read at any time after.
    if (changes && state_ != 4) return fail(TWCC_SEQERROR);
    const Outcome outcome = negotiateCapability(settings_, message, *cap);
    // Done whatever the outcome, since a prepared geometry belongs to the settings it was made
    // from.
    if (changes) job_.forget();
    // Copied even when the call did not fail, so the return code and the condition always come
    // from the same outcome.
    condition_ = outcome.condition;
    return outcome.returnCode;
}

TW_UINT16 Source::imageLayout(TW_UINT16 message, TW_MEMREF data) {
    auto* layout = static_cast<TW_IMAGELAYOUT*>(data);
    const auto fill = [&](const Frame& frame) {
        // Frames are kept in inches; the application sees them in its current units, with the
        // resolution supplied for units that depend on it.
        const auto in = [&](double inches) { return toFix32(fromInches(inches, settings_.units, settings_.resolution)); };
        layout->Frame.Left = in(frame.left);
        layout->Frame.Top = in(frame.top);
        layout->Frame.Right = in(frame.right);
        layout->Frame.Bottom = in(frame.bottom);
        layout->DocumentNumber = 1;
        layout->PageNumber = 1;
        layout->FrameNumber = 1;
    };
    const Area area = areaOf(settings_.lightPath);
    const Frame whole{0, 0, area.width, area.height};
    switch (message) {
        case MSG_GET:
        case MSG_GETCURRENT: fill(settings_.frame); return TWRC_SUCCESS;
        case MSG_GETDEFAULT: fill(whole); return TWRC_SUCCESS;
        case MSG_RESET:
            if (state_ != 4) return fail(TWCC_SEQERROR);
            // The whole area of the current light path, so a reset on the transparency adapter
            // gives the film area and not the flatbed.
            settings_.frame = whole;
            job_.forget();
            fill(settings_.frame);
            return TWRC_SUCCESS;
        case MSG_SET: {
            if (state_ != 4) return fail(TWCC_SEQERROR);
            const auto inches = [&](TW_FIX32 value) { return toInches(fromFix32(value), settings_.units, settings_.resolution); };
            Frame frame{inches(layout->Frame.Left), inches(layout->Frame.Top), inches(layout->Frame.Right),
                        inches(layout->Frame.Bottom)};
            const bool cut = clipFrame(frame, settings_.lightPath);
            // Tested after clipping, so a frame lying outside the area is refused along with an
            // empty or reversed one. `settings_` and the preparation are still untouched here.
            if (!(frame.left < frame.right) || !(frame.top < frame.bottom)) return fail(TWCC_BADVALUE);
            settings_.frame = frame;
            job_.forget();
            // With inches on the flatbed, a right edge of 8 is accepted as it is, while 10 is cut
            // to 8.5, written back and answered with TWRC_CHECKSTATUS.
            if (!cut) return TWRC_SUCCESS;
            // The frame was cut to the area: the application reads back what was taken.
            fill(frame);
            return TWRC_CHECKSTATUS;
        }
        default: return fail(TWCC_BADPROTOCOL);
    }
}

// Returns a condition, not a return code, so a caller has to pass a failure through `fail`. A
// preparation that failed is not remembered, and the next call tries again.
TW_UINT16 Source::ensurePrepared() {
    if (job_.prepared()) return TWCC_SUCCESS;
    return job_.prepare(settings_);
}

}  // namespace rmspi::twain
