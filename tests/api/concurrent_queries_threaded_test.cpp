// A second host thread asks for service requests, the device status and the key status in a
// loop while the first one scans: both see correct results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "api/scan_export_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

struct QueryTally {
    std::atomic<int> rounds{0};
    std::atomic<int> wrong{0};
};

// One round of the second thread's exports; counts every answer that is not the right one.
void queryRound(QueryTally& tally) {
    std::uint8_t service = 0xEE;
    if (TestEntry(7, &service) != 1 || service != 1) ++tally.wrong;  // the scanner's service byte 1
    if (TestEntry(5, nullptr) != 1) ++tally.wrong;
    RmspiDeviceStatus status{};
    status.status = 0xFFFF;
    if (GetDeviceStatus(&status) != 1 || status.status != StatusOk) ++tally.wrong;
    RmspiKeyStatus key{0xEE};
    if (GetKeyStatus(&key) != 1 || key.key != 0) ++tally.wrong;
    ++tally.rounds;
}

// The second thread never waits: on the simulated clock the scan's pauses would pass while it
// is still at its first round.
[[maybe_unused]] const auto* const realClock = onRealClock();

TEST(ConcurrentQueries, WhileAnotherThreadScans) {
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    QueryTally tally;
    std::atomic<bool> done{false};
    std::thread queries([&] {
        while (!done.load()) queryRound(tally);
    });

    struct Scan {
        std::uint16_t mode;
        std::uint16_t resolution;
    };
    const Scan scans[] = {{RmspiModeGrey8, 150}, {RmspiModeColour24, 150}, {RmspiModeColour48, 75}};
    int roundsBefore = 0;
    for (const Scan& s : scans) {
        SCOPED_TRACE("mode " + std::to_string(s.mode));
        ScanRequest request;
        request.mode = s.mode;
        request.resolution = s.resolution;
        request.window = {30, 20, 230, 320};
        setScanParameters(request);
        const Outcome started = startScan();
        EXPECT_EQ(started.result, 1);
        EXPECT_EQ(started.status, StatusScanStarting);
        const int lines = currentPlan().imageLines;
        for (int first = 0; started.result == 1 && first < lines;) {
            const auto count = static_cast<std::uint16_t>(std::min(25, lines - first));
            const Delivery d = readScannedData(count);
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.status, StatusOk);
            EXPECT_EQ(d.delivered, count);
            if (d.delivered != count) break;
            expectPageLines(d, first, count);
            first += count;
        }
        const Outcome stopped = stopScan();
        EXPECT_EQ(stopped.result, 1);
        EXPECT_EQ(stopped.status, StatusOk);
        // The other thread went round during this scan (each scan takes its calibration's
        // pauses, far longer than a round).
        const int rounds = tally.rounds.load();
        EXPECT_GT(rounds, roundsBefore);
        roundsBefore = rounds;
    }
    done = true;
    queries.join();
    EXPECT_EQ(tally.wrong.load(), 0) << "of " << tally.rounds.load() << " rounds";
}

}  // namespace
