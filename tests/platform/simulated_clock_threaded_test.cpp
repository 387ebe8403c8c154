// The simulated clock of the test processes: pauses and limits end in the order and at the
// readings they would on the real clock, and the clock never moves on while a thread that takes
// part in it still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "testing/simulated_clock.h"

namespace rmspi::platform {
namespace {

using test::TestThread;

// Every test starts on the simulated clock (the tests' main puts it there).
TEST(SimulatedClock, SleepsAndLimitsEndExactlyAtTheirReading) {
    ASSERT_TRUE(rmspi::testing::simulatedClockActive());
    const std::uint64_t start = monotonicMs();
    sleepMs(250);
    EXPECT_EQ(monotonicMs() - start, 250u);

    Event neverSet;
    EXPECT_FALSE(neverSet.wait(12000));
    EXPECT_EQ(monotonicMs() - start, 250u + 12000u);

    std::atomic<std::int32_t> word{7};
    EXPECT_FALSE(waitOnAddress(word, 7, 30000));
    EXPECT_EQ(monotonicMs() - start, 250u + 12000u + 30000u);

    // A zero limit looks and returns; nothing passes.
    EXPECT_FALSE(neverSet.wait(0));
    EXPECT_TRUE(waitOnAddress(word, 8, 0));
    EXPECT_EQ(monotonicMs() - start, 42250u);
}

// Threads that all wait wake in the order of their deadlines, each at its own reading.
TEST(SimulatedClock, WaitersWakeInTheOrderOfTheirDeadlines) {
    const std::uint64_t start = monotonicMs();
    std::atomic<int> position{0};
    std::vector<std::uint64_t> woke(3);
    const std::uint32_t pauses[3] = {300, 100, 200};
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int i = 0; i < 3; ++i)
            threads.push_back(std::make_unique<TestThread>([&, i] {
                sleepMs(pauses[i]);
                woke[i] = monotonicMs() - start;
                ++position;
            }));
    }
    EXPECT_EQ(position.load(), 3);
    EXPECT_EQ(woke, (std::vector<std::uint64_t>{300, 100, 200}));
}

// A signal from another thread ends a wait at the reading it was given, long before the limit.
TEST(SimulatedClock, ASignalEndsAWaitBeforeItsLimit) {
    const std::uint64_t start = monotonicMs();
    Event done;
    std::atomic<std::int32_t> word{0};
    TestThread signaller([&] {
        sleepMs(500);
        done.set();
        sleepMs(250);
        word.store(1);
        wakeByAddress(word);
    });
    EXPECT_TRUE(done.wait(30000));
    EXPECT_EQ(monotonicMs() - start, 500u);
    EXPECT_TRUE(waitOnAddress(word, 0, 30000));
    EXPECT_EQ(monotonicMs() - start, 750u);
    signaller.join();
}

// A thread that takes part and is still working holds the clock: the other's limit cannot
// pass meanwhile, however long the work takes in real time (about a tenth of a second here).
TEST(SimulatedClock, AThreadAtWorkHoldsTheClock) {
    const std::uint64_t start = monotonicMs();
    Event done;
    TestThread worker([&] {
        volatile std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i < 100'000'000; ++i) sum = sum + i;
        done.set();
    });
    EXPECT_TRUE(done.wait(10));
    EXPECT_EQ(monotonicMs() - start, 0u);
}

// Joining with a limit: a thread that sleeps past the limit is not joined; later it is.
TEST(SimulatedClock, JoinLimitsPassOnTheClock) {
    const std::uint64_t start = monotonicMs();
    Thread sleeper;
    ASSERT_TRUE(sleeper.start([](void*) { sleepMs(1000); }, nullptr));
    EXPECT_FALSE(sleeper.join(400));
    EXPECT_EQ(monotonicMs() - start, 400u);
    EXPECT_TRUE(sleeper.join(kInfinite));
    EXPECT_EQ(monotonicMs() - start, 1000u);
}

// An auto-reset event set once lets exactly one of two waiters through; the other meets its
// limit.
TEST(SimulatedClock, AnAutoResetEventReleasesOneWaiter) {
    const std::uint64_t start = monotonicMs();
    Event once(false, false);
    std::atomic<int> through{0};
    std::atomic<int> timedOut{0};
    {
        auto waiter = [&] {
            if (once.wait(2000)) ++through;
            else ++timedOut;
        };
        TestThread a(waiter);
        TestThread b(waiter);
        sleepMs(100);
        once.set();
    }
    EXPECT_EQ(through.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_EQ(monotonicMs() - start, 2000u);
}

// A lock held across a pause (as the command channel is while a busy scanner is asked again):
// the thread that waits for it does not hold the clock, so the holder's pause passes and the
// lock changes hands when it ends.
TEST(SimulatedClock, ALockHeldAcrossAPauseChangesHandsWhenThePauseEnds) {
    const std::uint64_t start = monotonicMs();
    RecursiveMutex lock;
    Event holding;
    std::uint64_t gotIt = 0;
    TestThread holder([&] {
        std::lock_guard held(lock);
        holding.set();
        sleepMs(100);
        std::lock_guard again(lock);  // recursive
        sleepMs(50);
    });
    ASSERT_TRUE(holding.wait(kInfinite));
    {
        std::lock_guard mine(lock);
        gotIt = monotonicMs() - start;
    }
    EXPECT_EQ(gotIt, 150u);
}

}  // namespace
}  // namespace rmspi::platform
