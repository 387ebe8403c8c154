// Sleep and the monotonic clock.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// The platform's own waits and clock, measured in real time.
[[maybe_unused]] const auto* const realClock = rmspi::test::onRealClock();

TEST(Clock, SleepLastsAtLeastItsTime) {
    // Lower bounds only: a correct sleep always meets them; a sleep in the wrong unit does not.
    for (std::uint32_t ms : {0u, 1u, 25u, 1100u}) {
        const std::uint64_t before = monotonicMs();
        sleepMs(ms);
        const std::uint64_t after = monotonicMs();
        EXPECT_GE(after, before);
        EXPECT_GE(after - before, ms) << ms;
    }
}

}  // namespace
}  // namespace rmspi::platform
