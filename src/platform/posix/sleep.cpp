// Sleeping and the monotonic clock readings.
#include <cerrno>
#include <ctime>

#include "platform/clock_seam.h"
#include "platform/platform.h"

namespace rmspi::platform {

namespace {

bool neverReady(const void*, bool) { return false; }

bool systemSleep(void*, std::uint32_t milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1'000'000L;
    // A signal handler cuts nanosleep short; sleep on for the time that was left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    return false;
}

}  // namespace

void sleepMs(std::uint32_t milliseconds) {
    (void)clock::wait(milliseconds, neverReady, nullptr, systemSleep, nullptr);
}

std::uint64_t monotonicMs() { return clock::nowMs(); }

std::uint64_t monotonicUs() { return clock::nowUs(); }

}  // namespace rmspi::platform
