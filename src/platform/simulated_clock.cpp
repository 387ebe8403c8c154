// The simulated clock of test processes: the library's pauses and time limits measured on a
// clock that stands still while any thread runs and jumps ahead once every thread waits.
//
// A test that is not about real time should not have to wait out a 12 s read limit or a
// hundred 100 ms pauses: what it checks is the order of events and what the limits decide, not
// the seconds. Here the threads that take part (the test's own, the acquisition thread, any
// thread that waits through the platform) keep running as they would; when all of them wait
// and none of them can go on, the clock moves to the earliest deadline among them, so the wait
// that would have ended first in real time ends first here too.
#include "platform/simulated_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/never_destroyed.h"
#include "platform/platform.h"

namespace rmspi::platform::simulated {

namespace {

constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();
// Waiters look again this often in real time even when nobody tells them: a condition that
// changed without a notification is then still seen (the clock itself never moves on this).
constexpr auto kLookAgain = std::chrono::milliseconds(50);

// A waiting thread, on its own stack for as long as it waits: the list of waiters is linked
// through them, so that waiting never allocates (a test may be counting or failing the
// allocations of the library's threads).
struct Waiter {
    std::uint64_t deadline;
    ReadyCheck ready;
    const void* context;
    Waiter* next = nullptr;
    Waiter* previous = nullptr;
};

struct Clock {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t now = 0;      // guarded by mutex
    int participants = 0;       // guarded by mutex
    Waiter* waiters = nullptr;  // guarded by mutex
    int waiting = 0;            // guarded by mutex: the length of the list

    void add(Waiter& w) {
        w.next = waiters;
        w.previous = nullptr;
        if (waiters != nullptr) waiters->previous = &w;
        waiters = &w;
        ++waiting;
    }
    void remove(Waiter& w) {
        if (w.previous != nullptr) w.previous->next = w.next;
        else waiters = w.next;
        if (w.next != nullptr) w.next->previous = w.previous;
        --waiting;
    }

    // Called with the lock held whenever a thread is about to block or leaves: when every
    // participant waits and none of them can go on, moves the clock to the earliest deadline.
    void moveOnIfIdle() {
        if (waiting < participants) return;
        std::uint64_t earliest = kNoDeadline;
        for (const Waiter* w = waiters; w != nullptr; w = w->next) {
            if (w->ready(w->context, false)) {
                changed.notify_all();
                return;
            }
            earliest = std::min(earliest, w->deadline);
        }
        // No deadline at all: everyone waits for ever (a real clock would hang there too).
        if (earliest == kNoDeadline) return;
        if (earliest > now) now = earliest;
        changed.notify_all();
    }
};

std::atomic<bool> simulatedOn{false};
// Never destroyed: a thread may end (and leave) while static objects are torn down.
NeverDestroyed<Clock> clockState;
Clock& clock() { return clockState.get(); }

// Whether the calling thread counts as a participant; it leaves when it ends.
struct Membership {
    bool member = false;
    ~Membership() {
        if (member) threadEnding();
    }
};
thread_local Membership membership;

void joinLocked(Clock& c) {
    if (membership.member) return;
    membership.member = true;
    ++c.participants;
}

}  // namespace

bool active() {
#if defined(RMSPI_TEST_CLOCK)
    // Test builds: a process that a test starts (or a library a test loads) follows the test
    // onto the simulated clock when RMSPI_SIMULATED_CLOCK is 1.
    [[maybe_unused]] static const bool fromEnvironment = [] {
        if (environmentVariable("RMSPI_SIMULATED_CLOCK").value_or("") == "1") setActive(true);
        return true;
    }();
#endif
    return simulatedOn.load(std::memory_order_acquire);
}

std::uint64_t nowMs() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    return c.now;
}

bool wait(std::uint32_t timeoutMs, ReadyCheck ready, const void* context) {
    Clock& c = clock();
    std::unique_lock lock(c.mutex);
    joinLocked(c);
    Waiter self{timeoutMs == kInfinite ? kNoDeadline : c.now + timeoutMs, ready, context};
    c.add(self);
    bool result = false;
    for (;;) {
        if (ready(context, true)) {
            result = true;
            break;
        }
        if (c.now >= self.deadline) break;
        c.moveOnIfIdle();
        if (c.now >= self.deadline) continue;
        c.changed.wait_for(lock, kLookAgain);
    }
    c.remove(self);
    return result;
}

void notify() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    c.changed.notify_all();
}

void join() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    joinLocked(c);
}

void threadStarting() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    joinLocked(c);  // the starting thread takes part as well
    ++c.participants;
}

void threadNotStarted() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    --c.participants;
    c.moveOnIfIdle();
}

void adoptStart() { membership.member = true; }

void threadEnding() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    if (!membership.member) return;
    membership.member = false;
    --c.participants;
    c.moveOnIfIdle();
}

bool setActive(bool on) {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    if (on && !simulatedOn.load(std::memory_order_relaxed)) {
        // Start where the real clock stands, so that readings taken before stay below.
        const auto real = std::chrono::steady_clock::now().time_since_epoch();
        c.now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(real).count());
        joinLocked(c);
    }
    simulatedOn.store(on, std::memory_order_release);
    return true;
}

}  // namespace rmspi::platform::simulated
