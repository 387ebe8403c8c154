// The simulated clock of the test programs (see simulated_clock.cpp): switched on and off by
// the tests.
#pragma once

namespace rmspi::testing {

// Switches the process to the simulated clock (true) or back to the system's (false); call it
// before any other thread exists. On the simulated clock the platform layer's sleeps,
// readings and the time limits of its events, address waits and joins read a clock that
// stands still while any thread that takes part runs, and jumps to the earliest deadline once
// all of them wait and none can go on: every pause and limit decides what it would decide in
// real time, in the same order, at no cost in real time. The threads that take part are the
// caller, every thread the platform starts, and every thread that has waited through the
// platform (until it ends). A thread blocked in anything else counts as running, so it holds
// the clock rather than let a limit pass too early. False where the platform has none
// (Windows).
bool useSimulatedClock(bool on);
// True while the process's clock is the simulated one.
bool simulatedClockActive();
// Makes the calling thread take part from now on (a thread not started by the platform).
void joinSimulatedClock();

}  // namespace rmspi::testing
