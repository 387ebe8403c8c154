// Futex-style waits from one thread: a changed value returns at once, an unchanged one times out.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// The platform's own waits and clock, measured in real time.
[[maybe_unused]] const auto* const realClock = rmspi::test::onRealClock();

TEST(WaitOnAddress, ReturnsAtOnceWhenTheValueDiffers) {
    std::atomic<std::int32_t> word{5};
    // With an infinite limit a wrong comparison would hang here instead of returning.
    EXPECT_TRUE(waitOnAddress(word, 4, kInfinite));
    EXPECT_TRUE(waitOnAddress(word, -5, 0));
}

TEST(WaitOnAddress, TimesOutWithTheValueUnchanged) {
    for (std::int32_t value : {0, 1, -1, INT32_MIN}) {
        std::atomic<std::int32_t> word{value};
        EXPECT_FALSE(waitOnAddress(word, value, 0)) << value;
        const std::uint64_t before = monotonicMs();
        EXPECT_FALSE(waitOnAddress(word, value, 30)) << value;
        // A timeout never ends before its limit (lower bound only: never flaky).
        EXPECT_GE(monotonicMs() - before, 30u) << value;
    }
}

TEST(WaitOnAddress, WakeWithoutWaitersIsHarmless) {
    std::atomic<std::int32_t> word{0};
    wakeByAddress(word);
    EXPECT_EQ(word.load(), 0);
    EXPECT_FALSE(waitOnAddress(word, 0, 0));
}

}  // namespace
}  // namespace rmspi::platform
