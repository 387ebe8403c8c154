// The simulated clock of test processes: time that passes only while every thread waits.
#pragma once

#include <cstdint>

namespace rmspi::platform::simulated {

// True once a test process has switched to the simulated clock (platform::testing).
bool active();

// The simulated clock's reading in milliseconds.
std::uint64_t nowMs();

// What a waiter waits for. `consume` is true only when the waiting thread itself asks (an
// auto-reset event is then reset by the check that finds it set); another thread deciding
// whether the clock may move on asks with false and changes nothing. Called with the clock's
// lock held: it may take a lock of its own, but must not wait or call back into the clock.
using ReadyCheck = bool (*)(const void* context, bool consume);

// Blocks the calling thread until `ready` holds (true) or the simulated clock reaches
// `timeoutMs` from now (false); kInfinite has no deadline. The clock moves on only while
// every thread that takes part waits: it then jumps to the earliest deadline among them.
bool wait(std::uint32_t timeoutMs, ReadyCheck ready, const void* context);

// Something a waiter may wait for has changed: every waiter looks again.
void notify();

// Thread bookkeeping. A thread takes part from its first wait (or from `join`) until it ends.
// A thread started by the platform takes part from the moment it is started: the starting
// thread calls `threadStarting` before the new thread exists, the new thread `adoptStart` as
// its first step and `threadEnding` as its last, after everything it signals on its way out.
void join();
void threadStarting();
void threadNotStarted();  // undoes threadStarting when the thread could not be started
void adoptStart();
void threadEnding();

// Switches the process's clock (tests only; no other thread may exist).
bool setActive(bool on);

}  // namespace rmspi::platform::simulated
