// The clock of the test programs: the library's pauses and time limits measured on a clock
// that stands still while any thread runs and jumps ahead once every thread waits, or, while
// a test has it off, the system's clock. Linked into test programs only, in place of
// src/platform/system_clock.cpp.
//
// A test that is not about real time should not have to wait out a 12 s read limit or a
// hundred 100 ms pauses: what it checks is the order of events and what the limits decide, not
// the seconds. Here the threads that take part (the test's own, the acquisition thread, any
// thread that waits through the platform) keep running as they would; when all of them wait
// and none of them can go on, the clock moves to the earliest deadline among them, so the wait
// that would have ended first in real time ends first here too.
#include "testing/simulated_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/clock_seam.h"
#include "platform/never_destroyed.h"
#include "platform/platform.h"

namespace rmspi::testing {

using platform::NeverDestroyed;
using platform::kInfinite;
using platform::clock::ReadyCheck;
using platform::clock::SystemWait;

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
void leave();
struct Membership {
    bool member = false;
    ~Membership() {
        if (member) leave();
    }
};
thread_local Membership membership;

void joinLocked(Clock& c) {
    if (membership.member) return;
    membership.member = true;
    ++c.participants;
}

void leave() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    if (!membership.member) return;
    membership.member = false;
    --c.participants;
    c.moveOnIfIdle();
}

std::uint64_t simulatedNowMs() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    return c.now;
}

bool simulatedWait(std::uint32_t timeoutMs, ReadyCheck ready, const void* context) {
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

// A process a test starts (or a library a test loads) follows the test onto the simulated
// clock when RMSPI_SIMULATED_CLOCK is 1 in its environment: looked at once, at the first use.
bool followsEnvironment() {
    static const bool fromEnvironment = [] {
        if (platform::environmentVariable("RMSPI_SIMULATED_CLOCK").value_or("") == "1")
            useSimulatedClock(true);
        return true;
    }();
    return fromEnvironment;
}

}  // namespace

bool simulatedClockActive() {
    (void)followsEnvironment();
    return simulatedOn.load(std::memory_order_acquire);
}

bool useSimulatedClock(bool on) {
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

void joinSimulatedClock() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    joinLocked(c);
}

}  // namespace rmspi::testing

// The platform layer's clock in test programs: the simulated one while it is on.
namespace rmspi::platform::clock {

using testing::simulatedClockActive;

bool realTime() { return !simulatedClockActive(); }

std::uint64_t nowMs() {
    if (simulatedClockActive()) return testing::simulatedNowMs();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint64_t nowUs() {
    if (simulatedClockActive()) return testing::simulatedNowMs() * 1000u;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

bool wait(std::uint32_t timeoutMs, ReadyCheck ready, const void* context, SystemWait systemWait,
          void* waitContext) {
    if (simulatedClockActive()) return testing::simulatedWait(timeoutMs, ready, context);
    return systemWait(waitContext, timeoutMs);
}

void changed() {
    if (!simulatedClockActive()) return;
    testing::Clock& c = testing::clock();
    std::lock_guard lock(c.mutex);
    c.changed.notify_all();
}

bool threadStarting() {
    if (!simulatedClockActive()) return false;
    testing::Clock& c = testing::clock();
    std::lock_guard lock(c.mutex);
    testing::joinLocked(c);  // the starting thread takes part as well
    ++c.participants;
    return true;
}

void threadNotStarted(bool takesPart) {
    if (!takesPart) return;
    testing::Clock& c = testing::clock();
    std::lock_guard lock(c.mutex);
    --c.participants;
    c.moveOnIfIdle();
}

void threadStarted(bool takesPart) {
    if (takesPart) testing::membership.member = true;
}

void threadEnding(bool takesPart) {
    if (takesPart) testing::leave();
}

}  // namespace rmspi::platform::clock
