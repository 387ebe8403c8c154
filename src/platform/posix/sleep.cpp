// Sleeping and the monotonic millisecond clock.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/platform.h"

namespace rmspi::platform {

#if defined(RMSPI_SIMULATED_SLEEP)

// Fuzz builds only: a sleep moves the clock on instead of pausing the thread, so every pause
// and every time limit measured with monotonicMs behaves as it would, at no cost in real time.
namespace {
std::atomic<std::uint64_t> sleptMs{0};
}  // namespace

void sleepMs(std::uint32_t milliseconds) {
    sleptMs.fetch_add(milliseconds, std::memory_order_relaxed);
}

std::uint64_t monotonicMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
           sleptMs.load(std::memory_order_relaxed);
}

#else

void sleepMs(std::uint32_t milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1'000'000L;
    // A signal handler cuts nanosleep short; sleep on for the time that was left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::uint64_t monotonicMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

#endif

}  // namespace rmspi::platform
