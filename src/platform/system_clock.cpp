// The system's own clock behind the platform layer: what every program we ship links.
#include <chrono>

#include "platform/clock_seam.h"

namespace rmspi::platform::clock {

namespace {
template <typename Unit>
std::uint64_t steadyNow() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(now).count());
}
}  // namespace

bool realTime() { return true; }

std::uint64_t nowMs() { return steadyNow<std::chrono::milliseconds>(); }
std::uint64_t nowUs() { return steadyNow<std::chrono::microseconds>(); }

bool wait(std::uint32_t timeoutMs, ReadyCheck, const void*, SystemWait systemWait,
          void* waitContext) {
    return systemWait(waitContext, timeoutMs);
}

void changed() {}
bool threadStarting() { return false; }
void threadNotStarted(bool) {}
void threadStarted(bool) {}
void threadEnding(bool) {}

}  // namespace rmspi::platform::clock
