// Tests of a host's second thread: a StopScan that cancels a running StartScan wherever its calibration stands, a second ReadScannedData while one delivers, _Close and _Open during a scan, and a child process forked during a scan.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "platform/platform.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// What the next commands of a trace hold after `mark`: whether a front-end calibration
// capture ("fe@...") is among them.
bool calibratesFrontEnd(const std::string& trace, std::size_t mark) {
    const auto script = scanScript(commandsSince(trace, mark));
    return std::any_of(script.begin(), script.end(), [](const std::string& s) { return s.rfind("fe@", 0) == 0; });
}

bool traceHolds(const std::string& trace, std::size_t mark, const std::string& kind) {
    return countOf(scanScript(commandsSince(trace, mark)), kind) > 0;
}

// A StopScan from a second thread while StartScan waits on the device ends StartScan at its
// next exchange (status 42, not the failure its wait would have become at its 12 s limit),
// and the scanner stays usable: the host's StopScan after it ends the scan, and the next
// scan calibrates what this one left unfinished and reads the page. One process per case:
// the virtual scanner takes its configuration once.
struct CancelCase {
    const char* name;
    const char* config;
    const char* settings;
    std::uint16_t mode;
    std::uint8_t source;
    const char* cancelAfter;  // the window kind whose capture the cancel waits for
    bool frontEndAgain;       // the next scan runs a front-end calibration
};

const CancelCase kCancelCases[] = {
    // The first capture of the front-end calibration gets one line and then nothing.
    {"FrontEndStalled", "stall_after=3;fault_count=1", "", RmspiModeColour24, 0, nullptr, true},
    // The adapter's calibration position lies past the bed: its captures get no data. (Every
    // adapter scan calibrates at the adapter's position.)
    {"AdapterPastTheBed", "", "TAKSTARTY=7199\n", RmspiModeColour24, 1, "fe@7199", true},
    // The 48-bit white measurement's first pass stalls after 48 of its 64 lines.
    {"WhiteSumsStalled", "stall_after=144;fault_count=1", "", RmspiModeColour48, 0, "prep", false},
};

class StartScanCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(StartScanCancel, AStopFromAnotherThreadEndsTheCalibrationAtItsNextExchange) {
    const CancelCase& c = GetParam();
    writeSettings(c.settings);
    const std::string trace = useVirtualScanner(std::string("ideal=1;page=") + writeTestPage() + ";" + c.config);
    ASSERT_EQ(_Open(), 1);
    ScanRequest request;
    request.mode = c.mode;
    request.source = c.source;
    request.resolution = 300;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    const std::size_t mark = scannerCommands(trace).size();

    std::atomic<std::uint64_t> cancelledAt{0};
    Outcome cancel;
    TestThread canceller([&] {
        // Until the wait to cancel has begun.
        for (int i = 0; i < 2000 && c.cancelAfter != nullptr && !traceHolds(trace, mark, c.cancelAfter); ++i)
            platform::sleepMs(20);
        platform::sleepMs(300);
        cancelledAt = platform::monotonicMs();
        cancel = stopScan();
    });
    const Outcome started = startScan();
    const std::uint64_t endedAt = platform::monotonicMs();
    canceller.join();
    EXPECT_EQ(cancel.result, 1);
    EXPECT_EQ(cancel.status, StatusOk);
    EXPECT_EQ(started.result, 0);
    EXPECT_EQ(started.status, StatusCancelled);
    ASSERT_NE(cancelledAt.load(), 0u);
    ASSERT_GE(endedAt, cancelledAt.load()) << "StartScan ended before the cancel";
    // Ended by the cancel, long before the device wait's own limit (12 s).
    EXPECT_LT(endedAt - cancelledAt.load(), 1000u);
    // The cancelled start left its run to the host's StopScan, without a thread.
    const std::shared_ptr<ScanRun> cancelled = currentRun();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_FALSE(cancelled->threadExists());
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);

    // The next scan, with the adapter's position back on the bed (the stalls were once).
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    const std::size_t next = scannerCommands(trace).size();
    const Outcome again = startScan();
    ASSERT_EQ(again.result, 1);
    EXPECT_EQ(again.status, StatusScanStarting);
    EXPECT_EQ(calibratesFrontEnd(trace, next), c.frontEndAgain);
    const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
    const Delivery d = readScannedData(lines);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.status, StatusOk);
    EXPECT_EQ(d.delivered, lines);
    // (The page expectations are the glass's; the adapter shows its transparency.)
    if (c.source == 0) {
        ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, lines));
    }
    EXPECT_EQ(stopScan().result, 1);
}

INSTANTIATE_TEST_SUITE_P(Waits, StartScanCancel, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a StartScan running, StopScan from another thread is the ordinary stop: it never
// leaves a cancel behind for the next StartScan.
TEST(StopBetweenScans, CancelsNothingLater) {
    openIdealScanner();
    ScanRequest request;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    Outcome stopped;
    {
        TestThread other([&] { stopped = stopScan(); });
    }
    EXPECT_EQ(stopped.result, 1);
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    const Outcome started = startScan();
    EXPECT_EQ(started.result, 1);
    EXPECT_EQ(started.status, StatusScanStarting);
    EXPECT_EQ(stopScan().result, 1);
}

// ---- A second ReadScannedData ----

Delivery secondRead;
bool secondReadDone = false;

std::int32_t RMSPI_CALL readFromAnotherThread(std::int32_t delivered) {
    if (delivered == 101 && !secondReadDone) {
        TestThread other([] { secondRead = readScannedData(10); });
        other.join();
        secondReadDone = true;
    }
    return 1;
}

// While one thread's ReadScannedData delivers, another thread's is refused without taking a
// line: the first delivers every line once, in order.
TEST(ConcurrentReads, ASecondThreadsReadIsRefusedAndTakesNothing) {
    openIdealScanner();
    ScanRequest request;
    request.window = {30, 20, 330, 320};
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan(readFromAnotherThread).result, 1);
    const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
    const Delivery d = readScannedData(lines);
    ASSERT_TRUE(secondReadDone);
    EXPECT_EQ(secondRead.result, 0);
    EXPECT_EQ(secondRead.status, StatusScanRunning);
    EXPECT_EQ(secondRead.delivered, 0);
    EXPECT_TRUE(std::all_of(secondRead.bytes.begin(), secondRead.bytes.end(), [](std::uint8_t b) { return b == 0xA5; }));
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.status, StatusOk);
    EXPECT_EQ(d.delivered, lines);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, lines));
    // Once the first has returned, reading is open to any thread again.
    Delivery after;
    {
        TestThread other([&] { after = readScannedData(1); });
    }
    EXPECT_EQ(after.status, StatusAcquisitionFailed) << "past the last line";
    EXPECT_EQ(after.delivered, 0);
    EXPECT_EQ(stopScan().result, 1);
}

// ---- _Close and _Open during a scan ----

// The scan is stopped as StopScan stops it (its thread joined, the end-scan command sent)
// before the pipe is closed, so that the thread never uses the closed handle; a later read
// answers at once, and the next session scans as usual.
TEST(CloseDuringAScan, StopsTheScanBeforeThePipeGoes) {
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "_Open" : "_Close");
        const std::string trace = useVirtualScanner("ideal=1;page=" + writeTestPage());
        ASSERT_EQ(_Open(), 1);
        ScanRequest request;
        request.window = {30, 20, 330, 620};
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(startScan().result, 1);
        Delivery d = readScannedData(5);
        ASSERT_EQ(d.delivered, 5);
        const std::size_t mark = scannerCommands(trace).size();
        // Held across the call to see what became of its thread.
        const std::shared_ptr<ScanRun> run = currentRun();
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(reopen ? _Open() : _Close(), 1);
        EXPECT_EQ(currentRun(), nullptr);
        EXPECT_FALSE(run->threadExists());
        const auto script = scanScript(commandsSince(trace, mark));
        EXPECT_NE(std::find(script.begin(), script.end(), "66"), script.end()) << "no end-scan command";
        d = readScannedData(10);
        EXPECT_EQ(d.delivered, 0);
        EXPECT_NE(d.status, StatusOk);
        EXPECT_EQ(stopScan().status, StatusOk);
        if (!reopen) {
            ASSERT_EQ(_Open(), 1);
        }
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(startScan().result, 1);
        d = readScannedData(50);
        EXPECT_EQ(d.delivered, 50);
        ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 50));
        EXPECT_EQ(stopScan().result, 1);
        EXPECT_EQ(_Close(), 1);
    }
}

// ---- fork() during a scan ----

// Opens the ideal scanner (plus `config`), starts a 300 dpi colour scan of 600 lines, reads
// five of them and forks: `child` is 0 in the child, its id in the parent.
void forkAfterFiveLines(const std::string& config, pid_t& child) {
    openIdealScanner(config);
    ScanRequest request;
    request.window = {30, 20, 330, 620};
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan().result, 1);
    ASSERT_EQ(readScannedData(5).delivered, 5);
    child = fork();
    ASSERT_GE(child, 0);
}

// Waits (30 s at most) for a child made by fork() and expects it to have exited with 0; its
// exit code otherwise says what went wrong.
void expectChildExitsWithZero(pid_t child) {
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 600 && waited == 0; ++i) {
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0) platform::sleepMs(50);
    }
    if (waited == 0) {
        kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child made by fork() has no acquisition thread: reading the scan it inherited ends at
// once with 29 after what the ring held, and StopScan does not wait for a thread that is not
// there. The parent's scan goes on.
TEST(ForkDuringAScan, TheChildsReadsEndAndItsStopDoesNotWait) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime does not carry a multi-threaded process into a forked
    // child (the child hangs in it); the other builds run this.
    GTEST_SKIP() << "fork() of a multi-threaded process under ThreadSanitizer";
#endif
    useRealClock();  // the child keeps no simulated clock going
    pid_t child = -1;
    ASSERT_NO_FATAL_FAILURE(forkAfterFiveLines("", child));
    if (child == 0) {
        // Exit codes say what went wrong; 0 when all went as it should.
        const Delivery d = readScannedData(static_cast<std::uint16_t>(currentPlan().imageLines - 5));
        if (d.status != StatusAcquisitionFailed) _exit(10);
        if (d.delivered >= currentPlan().imageLines - 5) _exit(11);
        const std::shared_ptr<ScanRun> run = currentRun();
        if (!run || run->threadExists()) _exit(14);  // the parent's thread is not the child's
        if (stopScan().result < 0) _exit(12);
        _exit(currentRun() != nullptr || run->threadExists() ? 13 : 0);
    }
    ASSERT_NO_FATAL_FAILURE(expectChildExitsWithZero(child));
    const auto rest = static_cast<std::uint16_t>(currentPlan().imageLines - 5);
    const Delivery d = readScannedData(rest);
    EXPECT_EQ(d.delivered, rest);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 5, rest));
    EXPECT_EQ(stopScan().result, 1);
}

// A child made by fork() during a scan paced like the device: the model's pacing thread is
// the parent's, yet the child stops the inherited scan and scans again at the device's pace.
TEST(ForkDuringAScan, AChildOfAPacedScanScansAgain) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork() of a multi-threaded process under ThreadSanitizer";
#endif
    useRealClock();  // pacing is real time
    pid_t child = -1;
    ASSERT_NO_FATAL_FAILURE(forkAfterFiveLines("speed=realtime;line_us=300", child));
    if (child == 0) {
        if (stopScan().result < 0) _exit(10);
        ScanRequest small;
        small.window = {30, 20, 330, 140};
        RmspiScanParameters record = parametersRecord(small);
        if (SetParameters(&record) == 0) _exit(11);
        const Outcome started = startScan();
        if (started.result != 1) _exit(started.status == StatusScanStarting ? 12 : 13);
        const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
        const Delivery d = readScannedData(lines);
        if (d.status != StatusOk || d.delivered != lines) _exit(14);
        _exit(stopScan().result == 1 ? 0 : 15);
    }
    ASSERT_NO_FATAL_FAILURE(expectChildExitsWithZero(child));
    const auto rest = static_cast<std::uint16_t>(currentPlan().imageLines - 5);
    const Delivery d = readScannedData(rest);
    EXPECT_EQ(d.delivered, rest);
    EXPECT_EQ(stopScan().result, 1);
}

}  // namespace
