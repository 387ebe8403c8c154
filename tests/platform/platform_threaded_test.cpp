// Events, futex-style waits and threads used across threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// The platform's own waits and clock, measured in real time.
[[maybe_unused]] const auto* const realClock = rmspi::test::onRealClock();

// Joins with no limit: a broken wake-up shows as a hang, which the test runner's timeout ends.
void joinAll(std::array<Thread, 3>& threads) {
    for (auto& thread : threads) ASSERT_TRUE(thread.join(kInfinite));
}

struct EventWaiter {
    Event* event;
    std::atomic<int>* woken;
    static void run(void* argument) {
        auto* self = static_cast<EventWaiter*>(argument);
        if (self->event->wait(kInfinite)) self->woken->fetch_add(1);
    }
};

TEST(EventAcrossThreads, ManualResetReleasesEveryWaiter) {
    Event event(true, false);
    std::atomic<int> woken{0};
    EventWaiter waiter{&event, &woken};
    std::array<Thread, 3> threads;
    for (auto& thread : threads) ASSERT_TRUE(thread.start(&EventWaiter::run, &waiter));
    sleepMs(20);  // most likely all are blocked now; the result does not depend on it
    event.set();
    joinAll(threads);
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(event.wait(0));  // still signalled
}

TEST(EventAcrossThreads, AutoResetReleasesOneWaiterPerSet) {
    Event event(false, false);
    std::atomic<int> woken{0};
    EventWaiter waiter{&event, &woken};
    std::array<Thread, 3> threads;
    for (auto& thread : threads) ASSERT_TRUE(thread.start(&EventWaiter::run, &waiter));
    for (int released = 1; released <= 3; ++released) {
        event.set();
        while (woken.load() < released) sleepMs(1);
        // Give a wrongly released second waiter time to show up.
        sleepMs(20);
        EXPECT_EQ(woken.load(), released);
    }
    joinAll(threads);
    EXPECT_FALSE(event.wait(0));  // the last set was taken by the last waiter
}

TEST(EventAcrossThreads, BoundedWaitSeesSetFromAnotherThread) {
    struct Setter {
        Event* event;
        static void run(void* argument) {
            sleepMs(10);
            static_cast<Setter*>(argument)->event->set();
        }
    };
    Event event(false, false);
    Setter setter{&event};
    Thread thread;
    ASSERT_TRUE(thread.start(&Setter::run, &setter));
    EXPECT_TRUE(event.wait(60'000));
    EXPECT_TRUE(thread.join(kInfinite));
}

TEST(EventAcrossThreads, WaiterMayDestroyTheEventAsSoonAsItsWaitReturns) {
    // The pattern of a completed overlapped read: the completing thread sets the record's
    // event and the waiter frees the record at once. set() must be done with the event by
    // the time the wait can return (the sanitizers see a late touch).
    struct Setter {
        Event* event;
        static void run(void* argument) { static_cast<Setter*>(argument)->event->set(); }
    };
    for (int round = 0; round < 200; ++round) {
        auto event = std::make_unique<Event>(true, false);
        Setter setter{event.get()};
        Thread thread;
        ASSERT_TRUE(thread.start(&Setter::run, &setter));
        ASSERT_TRUE(event->wait(kInfinite));
        event.reset();
        ASSERT_TRUE(thread.join(kInfinite));
    }
}

struct WordWaiter {
    std::atomic<std::int32_t>* word;
    std::atomic<int>* released;
    static void run(void* argument) {
        auto* self = static_cast<WordWaiter*>(argument);
        while (self->word->load(std::memory_order_acquire) == 0)
            waitOnAddress(*self->word, 0, kInfinite);
        self->released->fetch_add(1);
    }
};

TEST(WaitOnAddressAcrossThreads, WakeReleasesEveryWaiter) {
    std::atomic<std::int32_t> word{0};
    std::atomic<int> released{0};
    WordWaiter waiter{&word, &released};
    std::array<Thread, 3> threads;
    for (auto& thread : threads) ASSERT_TRUE(thread.start(&WordWaiter::run, &waiter));
    sleepMs(20);
    EXPECT_EQ(released.load(), 0);
    word.store(1, std::memory_order_release);
    wakeByAddress(word);
    joinAll(threads);
    EXPECT_EQ(released.load(), 3);
}

TEST(WaitOnAddressAcrossThreads, ChangeWithoutWakeIsNotATimeout) {
    // The value changes but nobody wakes the waiter: whether the kernel sees the change at
    // once or the limit passes first, the wait must not report "unchanged".
    struct Waiter {
        std::atomic<std::int32_t>* word;
        bool result = false;
        static void run(void* argument) {
            auto* self = static_cast<Waiter*>(argument);
            self->result = waitOnAddress(*self->word, 0, 100);
        }
    };
    std::atomic<std::int32_t> word{0};
    Waiter waiter{&word};
    Thread thread;
    ASSERT_TRUE(thread.start(&Waiter::run, &waiter));
    word.store(7, std::memory_order_release);
    ASSERT_TRUE(thread.join(kInfinite));
    EXPECT_TRUE(waiter.result);
}

struct Gated {
    Event gate{true, false};
    std::atomic<int> runs{0};
    static void run(void* argument) {
        auto* self = static_cast<Gated*>(argument);
        self->gate.wait(kInfinite);
        self->runs.fetch_add(1);
    }
};

TEST(ThreadLifecycle, JoinWithLimitWaitsForTheRoutine) {
    Gated gated;
    Thread thread;
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(thread.id(), 0u);
    ASSERT_TRUE(thread.start(&Gated::run, &gated));
    EXPECT_TRUE(thread.running());
    EXPECT_NE(thread.id(), 0u);
    EXPECT_FALSE(thread.join(0));
    EXPECT_FALSE(thread.join(20));
    EXPECT_TRUE(thread.running());
    EXPECT_EQ(gated.runs.load(), 0);
    gated.gate.set();
    EXPECT_TRUE(thread.join(kInfinite));
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(thread.id(), 0u);
    EXPECT_EQ(gated.runs.load(), 1);
    EXPECT_TRUE(thread.join(0));  // nothing left to wait for
}

TEST(ThreadLifecycle, OneThreadPerObjectAndDistinctIds) {
    Gated gated;
    Thread first;
    Thread second;
    ASSERT_TRUE(first.start(&Gated::run, &gated));
    ASSERT_TRUE(second.start(&Gated::run, &gated));
    EXPECT_NE(first.id(), second.id());
    // A second start would abandon the running thread.
    EXPECT_FALSE(first.start(&Gated::run, &gated));
    EXPECT_FALSE(Thread().start(nullptr, nullptr));
    gated.gate.set();
    EXPECT_TRUE(first.join(kInfinite));
    EXPECT_TRUE(second.join(kInfinite));
    EXPECT_EQ(gated.runs.load(), 2);
    // A joined object can run a new thread.
    ASSERT_TRUE(first.start(&Gated::run, &gated));
    EXPECT_TRUE(first.join(kInfinite));
    EXPECT_EQ(gated.runs.load(), 3);
}

struct SlowSetter {
    std::atomic<int> done{0};
    static void run(void* argument) {
        sleepMs(30);
        static_cast<SlowSetter*>(argument)->done.store(1);
    }
};

TEST(ThreadLifecycle, DestroyingARunningThreadWaitsForIt) {
    SlowSetter slow;
    {
        Thread thread;
        ASSERT_TRUE(thread.start(&SlowSetter::run, &slow));
    }
    EXPECT_EQ(slow.done.load(), 1);
}

TEST(ThreadLifecycle, MovingKeepsTheThread) {
    Gated gated;
    Thread original;
    ASSERT_TRUE(original.start(&Gated::run, &gated));
    const std::uint32_t id = original.id();
    Thread moved(std::move(original));
    EXPECT_FALSE(original.running());
    EXPECT_TRUE(moved.running());
    EXPECT_EQ(moved.id(), id);

    // Assigning over a running thread waits for that thread first.
    SlowSetter slow;
    Thread target;
    ASSERT_TRUE(target.start(&SlowSetter::run, &slow));
    target = std::move(moved);
    EXPECT_EQ(slow.done.load(), 1);
    EXPECT_EQ(target.id(), id);
    gated.gate.set();
    EXPECT_TRUE(target.join(kInfinite));
    EXPECT_EQ(gated.runs.load(), 1);
}

TEST(ThreadLifecycle, JoiningItselfFailsInsteadOfHanging) {
    struct SelfJoiner {
        Thread thread;
        Event started{true, false};
        bool result = true;
        static void run(void* argument) {
            auto* self = static_cast<SelfJoiner*>(argument);
            self->started.wait(kInfinite);  // start() has stored the thread by now
            self->result = self->thread.join(kInfinite);
        }
    };
    SelfJoiner joiner;
    ASSERT_TRUE(joiner.thread.start(&SelfJoiner::run, &joiner));
    joiner.started.set();
    // The routine's own join returns at once with false; then the routine ends.
    ASSERT_TRUE(joiner.thread.join(kInfinite));
    EXPECT_FALSE(joiner.result);
}

TEST(ThreadLifecycle, RoutineMayDropItsOwnThreadObject) {
    // Waiting for itself would hang and abandoning a joinable std::thread would end the
    // process; the thread is let go instead and frees its record when the routine returns.
    struct SelfDropper {
        Thread thread;
        Event started{true, false};
        Event dropped{true, false};
        static void run(void* argument) {
            auto* self = static_cast<SelfDropper*>(argument);
            self->started.wait(kInfinite);
            self->thread = Thread();
            self->dropped.set();
        }
    };
    SelfDropper dropper;
    ASSERT_TRUE(dropper.thread.start(&SelfDropper::run, &dropper));
    dropper.started.set();
    ASSERT_TRUE(dropper.dropped.wait(kInfinite));
    EXPECT_FALSE(dropper.thread.running());
    EXPECT_TRUE(dropper.thread.join(0));
}

}  // namespace
}  // namespace rmspi::platform
