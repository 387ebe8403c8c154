// Storage of the process-wide state record, and what happens to a running scan at unload.
#include "state/scanner_state.h"

namespace rmspi {

namespace {

void wakeAll(SlotFlags& flags) {
    for (auto& flag : flags) platform::wakeByAddress(flag);
}

}  // namespace

ScannerState::~ScannerState() {
    if (!threadHandle.running()) return;
    stopRequested.store(1, std::memory_order_release);
    wakeAll(redSlotEmpty);
    wakeAll(greenSlotEmpty);
    wakeAll(blueSlotEmpty);
    (void)threadHandle.join(platform::kInfinite);
}

ScannerState scanner;

}  // namespace rmspi
