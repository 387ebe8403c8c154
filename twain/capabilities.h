// Capability negotiation: what each supported capability offers, holds and accepts.
#ifndef RMSPI_TWAIN_CAPABILITIES_H
#define RMSPI_TWAIN_CAPABILITIES_H

#include "scan_settings.h"
#include "twain_api.h"

namespace rmspi::twain {

struct Outcome {
    TW_UINT16 returnCode;
    TW_UINT16 condition;  // TWCC_SUCCESS unless the operation failed or was changed
};

// MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_SET or MSG_RESET on `capability`. Gets and
// resets fill capability.hContainer with a container the application frees; a set reads it.
// The caller has checked that the state allows the message.
Outcome negotiateCapability(ScanSettings& settings, TW_UINT16 message, TW_CAPABILITY& capability);

}  // namespace rmspi::twain

#endif
