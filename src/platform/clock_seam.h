// The clock behind the platform layer's time readings and waits, chosen when a program is
// linked: the system's own (system_clock.cpp) in everything we ship, a simulated one in test
// programs (src/testing/). The POSIX backends and the recursive mutex wait through it; the
// Windows backends always wait on the system's clock.
#pragma once

#include <cstdint>

namespace rmspi::platform::clock {

// What a waiter waits for. `consume` is true only when the waiting thread itself asks (an
// auto-reset event is then reset by the check that finds it set); a check made on behalf of
// another thread asks with false and changes nothing. Must not block or wait.
using ReadyCheck = bool (*)(const void* context, bool consume);
// How a primitive blocks on the system's clock: until its condition holds (true) or
// `timeoutMs` passes (false; kInfinite never passes).
using SystemWait = bool (*)(void* context, std::uint32_t timeoutMs);

// True while the clock is the system's (real time); false while a test program's simulated
// clock runs, on which nothing can be paced in real time.
bool realTime();

// Milliseconds and microseconds of the monotonic clock.
std::uint64_t nowMs();
std::uint64_t nowUs();

// Blocks the calling thread until `ready` holds (true) or the clock passes `timeoutMs` from
// now (false). The system's clock calls `systemWait(waitContext, timeoutMs)` and nothing else.
bool wait(std::uint32_t timeoutMs, ReadyCheck ready, const void* context, SystemWait systemWait,
          void* waitContext);

// Something a waiter may wait for has changed (after an event is set, a word woken, a lock
// released). Nothing to do on the system's clock.
void changed();

// A thread the platform starts: announced by the starting thread before it exists
// (`threadStarting`, whose answer says whether the thread takes part in the clock; undone by
// `threadNotStarted` when it could not be started), then by the thread itself as its first
// step (`threadStarted`) and its last (`threadEnding`), each given that answer.
bool threadStarting();
void threadNotStarted(bool takesPart);
void threadStarted(bool takesPart);
void threadEnding(bool takesPart);

}  // namespace rmspi::platform::clock
