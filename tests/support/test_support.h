// Helpers shared by the tests: a scratch folder, the virtual scanner's configuration, traces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testing {
class Environment;
}

namespace rmspi::test {

// Test processes run on the simulated clock: the library's pauses and time limits cost no real
// time, and the tests read elapsed time from platform::monotonicMs. A file whose tests are
// about real time (pacing, how long a cancel takes, the platform's own waits) keeps the real
// clock with, at namespace scope:
//     const auto* const realClock = rmspi::test::onRealClock();
// and a single test of another file calls useRealClock() first thing. The virtual scanner's
// pacing (speed=realtime) runs on the real clock: a test that paces it keeps the real clock.
// The choice extends to the processes a test starts and to the library a test loads as a host
// does (RMSPI_SIMULATED_CLOCK in the environment, honoured by test builds of the library).
::testing::Environment* onRealClock();
void useRealClock();
void useSimulatedClock();  // what the tests' main does first

// A thread of the test's own, started as the library starts its threads, so that on the
// simulated clock it takes part from the moment it is started (a std::thread would only from
// its first wait, and the clock could move on before it ran). Destroying it joins it.
class TestThread {
public:
    explicit TestThread(std::function<void()> body);
    ~TestThread();
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    void join();

private:
    std::unique_ptr<std::function<void()>> body_;
    platform::Thread thread_;
};

// A fresh folder for this test process, removed at exit.
const std::string& scratchDir();

// Writes `content` to scratchDir()/name and returns the path.
std::string writeScratchFile(const std::string& name, const std::string& content);
std::string writeScratchFile(const std::string& name, const std::vector<std::uint8_t>& bytes);

// Sets or removes an environment variable of this process where the library looks for it.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

// Sets RMSPI_VIRTUAL_SCANNER to `config` plus a trace file in the scratch folder (unless the
// config names one) and RMSPI_WINDIR to the build's firmware folder. Call before the first
// library call of the test. Returns the trace path.
std::string useVirtualScanner(const std::string& config);

// One parsed trace line: its words split on single spaces.
using TraceLine = std::vector<std::string>;
std::vector<TraceLine> readTrace(const std::string& path);
// Only the "ctl" lines of a channel (-1: every channel).
std::vector<TraceLine> traceControls(const std::string& path, int channel = -1);

// What went over data pipes: the trace without the presence checks of device listings (an
// interface path opened and closed again at once) and without busy replies.
std::vector<TraceLine> pipeTraffic(const std::string& path);

// Bytes of a hex string such as the REQ and REP fields of a trace line.
std::vector<std::uint8_t> hexBytes(const std::string& hex);

}  // namespace rmspi::test
