// Event semantics seen from one thread: initial state, set/reset, manual and auto reset, timeouts.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// The platform's own waits and clock, measured in real time.
[[maybe_unused]] const auto* const realClock = rmspi::test::onRealClock();

TEST(Event, StartsAsAsked) {
    Event cleared(true, false);
    EXPECT_FALSE(cleared.wait(0));
    Event set(true, true);
    EXPECT_TRUE(set.wait(0));
    Event autoSet(false, true);
    EXPECT_TRUE(autoSet.wait(0));
    EXPECT_FALSE(autoSet.wait(0));
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    Event event(true, false);
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(10));
    EXPECT_TRUE(event.wait(kInfinite));  // already signalled: returns at once
    event.reset();
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(20));
}

TEST(Event, AutoResetLetsOneWaitThroughPerSet) {
    Event event(false, false);
    event.set();
    event.set();  // setting a signalled event does not count twice
    EXPECT_TRUE(event.wait(10));
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(20));
    event.set();
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(Event, DefaultIsManualResetNotSignalled) {
    Event event;
    EXPECT_FALSE(event.wait(0));
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(0));
}

TEST(Event, TimedOutWaitLastsAtLeastItsLimit) {
    // A timeout must not end early (for example by treating milliseconds as a smaller unit).
    // Only a lower bound on the monotonic clock is checked, which a correct wait always meets.
    Event event;
    const std::uint64_t before = monotonicMs();
    EXPECT_FALSE(event.wait(50));
    EXPECT_GE(monotonicMs() - before, 50u);
}

}  // namespace
}  // namespace rmspi::platform
