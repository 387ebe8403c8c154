// Sleeping and the monotonic millisecond clock, real or (in tests) simulated.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/platform.h"
#include "platform/simulated_clock.h"

namespace rmspi::platform {

namespace {
bool neverReady(const void*, bool) { return false; }
}  // namespace

void sleepMs(std::uint32_t milliseconds) {
    if (simulated::active()) {
        simulated::wait(milliseconds, neverReady, nullptr);
        return;
    }
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1'000'000L;
    // A signal handler cuts nanosleep short; sleep on for the time that was left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::uint64_t monotonicMs() {
    if (simulated::active()) return simulated::nowMs();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint64_t monotonicUs() {
    if (simulated::active()) return simulated::nowMs() * 1000u;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

namespace testing {
bool useSimulatedClock(bool on) { return simulated::setActive(on); }
bool simulatedClockActive() { return simulated::active(); }
}  // namespace testing

}  // namespace rmspi::platform
