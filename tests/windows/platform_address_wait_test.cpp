// The condition-variable wait-on-address used where the system has no WaitOnAddress: the same
// contracts as the system's, exercised here because this system has it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "platform/win32/address_wait_fallback.h"

namespace rmspi::platform::win32 {
namespace {

TEST(FallbackWaitOnAddress, ReturnsAtOnceWhenTheValueDiffers) {
    std::atomic<std::int32_t> word{5};
    // With an infinite limit a wrong comparison would hang here instead of returning.
    EXPECT_TRUE(fallbackWaitOnAddress(word, 4, kInfinite));
    EXPECT_TRUE(fallbackWaitOnAddress(word, -5, 0));
}

TEST(FallbackWaitOnAddress, TimesOutWithTheValueUnchanged) {
    for (std::int32_t value : {0, 1, -1, INT32_MIN}) {
        std::atomic<std::int32_t> word{value};
        EXPECT_FALSE(fallbackWaitOnAddress(word, value, 0)) << value;
        const std::uint64_t before = monotonicMs();
        EXPECT_FALSE(fallbackWaitOnAddress(word, value, 30)) << value;
        // A timeout never ends before its limit (lower bound only: never flaky).
        EXPECT_GE(monotonicMs() - before, 30u) << value;
    }
}

// Many words, more than there are buckets, each with its own waiter: every wake must reach
// the waiter of its word even when words share a bucket, and only that waiter.
struct Waiter {
    std::atomic<std::int32_t>* word = nullptr;
    std::atomic<int>* released = nullptr;
    static void run(void* argument) {
        auto* self = static_cast<Waiter*>(argument);
        while (self->word->load(std::memory_order_acquire) == 0)
            fallbackWaitOnAddress(*self->word, 0, kInfinite);
        self->released->fetch_add(1);
    }
};

TEST(FallbackWaitOnAddressAcrossThreads, EachWakeReleasesTheWaiterOfItsWord) {
    constexpr std::size_t kWords = 80;
    std::array<std::atomic<std::int32_t>, kWords> words{};
    std::array<std::atomic<int>, kWords> released{};
    std::array<Waiter, kWords> waiters;
    std::array<Thread, kWords> threads;
    for (std::size_t i = 0; i < kWords; ++i) {
        waiters[i] = Waiter{&words[i], &released[i]};
        ASSERT_TRUE(threads[i].start(&Waiter::run, &waiters[i]));
    }
    sleepMs(20);  // most likely all are blocked now; the result does not depend on it
    for (std::size_t i = 0; i < kWords; ++i) {
        words[i].store(1, std::memory_order_release);
        fallbackWakeByAddress(words[i]);
        // Joins with no limit: a lost wake shows as a hang, which the runner's timeout ends.
        ASSERT_TRUE(threads[i].join(kInfinite)) << i;
        EXPECT_EQ(released[i].load(), 1) << i;
        for (std::size_t later = i + 1; later < kWords; ++later)
            ASSERT_EQ(released[later].load(), 0) << later << " released by the wake of " << i;
    }
}

TEST(FallbackWaitOnAddressAcrossThreads, ChangeWithoutWakeIsNotATimeout) {
    struct TimedWaiter {
        std::atomic<std::int32_t>* word;
        bool result = false;
        static void run(void* argument) {
            auto* self = static_cast<TimedWaiter*>(argument);
            self->result = fallbackWaitOnAddress(*self->word, 0, 100);
        }
    };
    std::atomic<std::int32_t> word{0};
    TimedWaiter waiter{&word};
    Thread thread;
    ASSERT_TRUE(thread.start(&TimedWaiter::run, &waiter));
    word.store(7, std::memory_order_release);
    ASSERT_TRUE(thread.join(kInfinite));
    EXPECT_TRUE(waiter.result);
}

}  // namespace
}  // namespace rmspi::platform::win32
