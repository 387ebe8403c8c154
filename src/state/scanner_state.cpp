// Storage of the process-wide state record, and what happens to a running scan at unload.
#include "state/scanner_state.h"

namespace rmspi {

namespace {

void wakeAll(SlotFlags& flags) {
    for (auto& flag : flags) platform::wakeByAddress(flag);
}

}  // namespace

ScannerState::~ScannerState() {
    if (threadHandle.running()) {
        stopRequested.store(1, std::memory_order_release);
        wakeAll(redSlotEmpty);
        wakeAll(greenSlotEmpty);
        wakeAll(blueSlotEmpty);
        (void)threadHandle.join(platform::kInfinite);
    }
    // A scan that was never stopped still holds its buffers; with the thread gone nothing
    // uses them, and a host that loads the library again must not lose them for good.
    delete[] redLut[0];  // the one block of all correction tables
    delete[] (lineRing != nullptr ? lineRing : redLines[0]);  // the slot tables name it too
    if (ownsGammaTable == 1) delete[] gammaTable;
    delete[] redNorm;
    delete[] greenNorm;
    delete[] blueNorm;
}

ScannerState scanner;

}  // namespace rmspi
