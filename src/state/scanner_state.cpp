// Storage of the process-wide state record, and what happens to a running scan at unload.
#include "state/scanner_state.h"

namespace rmspi {

namespace {

void wakeAll(SlotFlags& flags) {
    for (auto& flag : flags) platform::wakeByAddress(flag);
}

}  // namespace

ScannerState::~ScannerState() {
    // At the exit of the process on Windows the acquisition thread is already gone, perhaps
    // in the middle of a heap or device call whose lock it still holds: the system reclaims
    // everything, and touching any of it could wait for ever.
    if (platform::processEnding()) return;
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
