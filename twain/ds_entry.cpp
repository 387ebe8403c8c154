// DS_Entry, the source's one entry point: its identity, the open and the close, and every
// other operation passed to the open source, which enforces the states.
#include <cstring>
#include <memory>
#include <new>

#include "source.h"
#include "twain_api.h"

namespace {

using rmspi::twain::Source;

// One application at a time; the open's state lives in the Source, not in the module.
std::unique_ptr<Source> openSource;
TW_UINT16 closedCondition = TWCC_SUCCESS;  // the last failure while no source is open

void copyText(TW_STR32& field, const char* text) {
    std::memset(field, 0, sizeof field);
    std::strncpy(field, text, sizeof field - 1);
}

TW_IDENTITY ourIdentity(TW_UINT32 id) {
    TW_IDENTITY identity{};
    identity.Id = id;
    identity.Version.MajorNum = 2;
    identity.Version.MinorNum = 4;
    identity.Version.Language = TWLG_ENGLISH;
    identity.Version.Country = TWCY_USA;
    copyText(identity.Version.Info, "2.4");
    identity.ProtocolMajor = TWON_PROTOCOLMAJOR;
    identity.ProtocolMinor = TWON_PROTOCOLMINOR;
    identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
    copyText(identity.Manufacturer, "RMspi");
    copyText(identity.ProductFamily, "RMspi");
    copyText(identity.ProductName, "RMspi");
    return identity;
}

// The application reads the condition back from the open source, or in state 3 from here.
TW_UINT16 refuse(TW_UINT16 condition) {
    if (openSource) return openSource->refuse(condition);
    closedCondition = condition;
    return TWRC_FAILURE;
}

TW_UINT16 identityOperation(pTW_IDENTITY origin, TW_UINT16 message, TW_MEMREF data) {
    auto* identity = static_cast<TW_IDENTITY*>(data);
    switch (message) {
        case MSG_GET: {
            if (identity == nullptr) return refuse(TWCC_BADVALUE);
            // The manager's number for us, when it has given one, stays.
            *identity = ourIdentity(openSource ? 0 : identity->Id);
            return TWRC_SUCCESS;
        }
        case MSG_OPENDS: {
            if (identity == nullptr || origin == nullptr) return refuse(TWCC_BADVALUE);
            if (openSource) return refuse(TWCC_MAXCONNECTIONS);
            const TW_UINT32 id = identity->Id;
            std::unique_ptr<Source> source(new (std::nothrow) Source(ourIdentity(id), *origin));
            if (!source) return refuse(TWCC_LOWMEMORY);
            const TW_UINT16 condition = source->open();
            if (condition != TWCC_SUCCESS) return refuse(condition);
            *identity = ourIdentity(id);
            openSource = std::move(source);
            closedCondition = TWCC_SUCCESS;
            return TWRC_SUCCESS;
        }
        case MSG_CLOSEDS:
            if (!openSource || !openSource->sameApplication(origin)) return refuse(TWCC_SEQERROR);
            // Closing takes the source back from state 4 only: enabled, it is disabled first.
            if (!openSource->closable()) return refuse(TWCC_SEQERROR);
            openSource.reset();
            closedCondition = TWCC_SUCCESS;
            return TWRC_SUCCESS;
        default: return refuse(TWCC_BADPROTOCOL);
    }
}

}  // namespace

extern "C" TW_UINT16 PASCAL DS_Entry(pTW_IDENTITY origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message,
                                     TW_MEMREF data) {
    try {
        if (group == DG_CONTROL && dat == DAT_IDENTITY) return identityOperation(origin, message, data);
        if (!openSource) {
            // State 3: nothing but the identity and the status answer.
            if (group == DG_CONTROL && dat == DAT_STATUS && data != nullptr) {
                auto* status = static_cast<TW_STATUS*>(data);
                status->ConditionCode = closedCondition;
                status->Reserved = 0;
                closedCondition = TWCC_SUCCESS;
                return TWRC_SUCCESS;
            }
            return refuse(TWCC_SEQERROR);
        }
        return openSource->dispatch(group, dat, message, data);
    } catch (const std::bad_alloc&) {
        // Nothing may cross into the application's code as an exception.
        return refuse(TWCC_LOWMEMORY);
    } catch (...) {
        return refuse(TWCC_BUMMER);
    }
}
