// The simulated clock where the platform has none (Windows): its tests wait in real time.
#include "testing/simulated_clock.h"

namespace rmspi::testing {

bool useSimulatedClock(bool) { return false; }
bool simulatedClockActive() { return false; }
void joinSimulatedClock() {}

}  // namespace rmspi::testing
