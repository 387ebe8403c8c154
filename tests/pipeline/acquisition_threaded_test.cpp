// The acquisition thread and the line ring under load, stops and device faults, through raw scans.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/raw_scan_support.h"
#include "platform/platform.h"
#include "protocol/control_exchange.h"
#include "testing/test_hooks.h"
#include "usb/bulk_reader.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// Flags of the planes a mode uses: one for grey and lineart, three for colour.
std::vector<const SlotFlags*> usedFlags(const ScanRun& run) {
    if (run.plan().colourCode == 4)
        return {&run.redSlotEmpty, &run.greenSlotEmpty, &run.blueSlotEmpty};
    return {&run.redSlotEmpty};
}

bool ringFull(const ScanRun& run) {
    for (const SlotFlags* flags : usedFlags(run))
        for (const auto& flag : *flags)
            if (flag.load(std::memory_order_acquire) != 0) return false;
    return true;
}

// Polls until the run's thread has filled every slot; false if that does not happen in 20 s
// (a bound that only catches a thread that never fills the ring).
bool waitForFullRing(const ScanRun& run) {
    const std::uint64_t end = platform::monotonicMs() + 20000;
    while (!ringFull(run)) {
        if (platform::monotonicMs() > end) return false;
        platform::sleepMs(5);
    }
    return true;
}

class RingTest : public ::testing::TestWithParam<int> {};

// With a host that reads nothing for a while, the thread fills all 100 slots and then
// blocks on slot 0 instead of overwriting line 0 with line 100; one line at a time, the
// host then gets every line intact.
TEST_P(RingTest, RingWrapsPastOneHundredLinesWithASlowConsumer) {
    const auto mode = static_cast<std::uint16_t>(GetParam());
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(mode, 600));
    ASSERT_TRUE(startRawScan());
    const std::shared_ptr<ScanRun> run = currentRun();
    const int imageLines = currentPlan().imageLines;
    ASSERT_GT(run->lineCount, 2 * kRingSlots);
    ASSERT_TRUE(waitForFullRing(*run));

    platform::sleepMs(200);
    const int colours = currentPlan().colourCode == 4 ? 3 : 1;
    // Lines held: the ring's 100 plus at most the five reads in flight.
    EXPECT_LE(vscan::status().linesThisScan,
              static_cast<std::uint64_t>((kRingSlots + 5) * colours));
    EXPECT_TRUE(ringFull(*run)) << "a slot was emptied without a converter";

    for (int h = 0; h < imageLines; ++h) {
        const Delivery d = readLines(1);
        ASSERT_EQ(d.status, StatusOk) << "line " << h;
        ASSERT_EQ(d.delivered, 1);
        ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, h, 1));
        if (h % 97 == 0) platform::sleepMs(20);  // let the thread catch up and wait again
    }
    EXPECT_TRUE(stopRawScan());
}

INSTANTIATE_TEST_SUITE_P(GreyAndColour, RingTest, ::testing::Values(1, 2));

TEST(AcquisitionStop, StopWhileTheThreadWaitsOnAFullRing) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeColour24, 600));
    ASSERT_TRUE(startRawScan());
    std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_TRUE(waitForFullRing(*run));
    EXPECT_TRUE(stopRawScan());
    EXPECT_FALSE(run->threadExists());
    EXPECT_EQ(currentRun(), nullptr);
    EXPECT_EQ(vscan::status().scansEnded, 1u);
    EXPECT_EQ(run->acquisitionFailed.load(), 0) << "a stop is not a failure";
    // The stop let the run go: once this test lets go too, its ring goes with it.
    const std::weak_ptr<ScanRun> stopped = run;
    run.reset();
    EXPECT_TRUE(stopped.expired());
}

// The host's reading side waits for a line that is slow to come (five raw lines a second)
// when a stop request arrives from another thread, as a host's cancel handler would raise
// it. The delivery ends without waiting for the line: it delivers no line it did not write
// and answers 29 after the ones it did (none here), and the stop is no failure of the
// acquisition.
TEST(AcquisitionStop, StopWhileTheConverterWaits) {
    useRealClock();  // the scanner is paced
    ASSERT_NO_FATAL_FAILURE(openIdealScanner("speed=realtime;line_us=200000"));
    for (std::uint16_t mode : {RmspiModeGrey8, RmspiModeColour24}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_NO_FATAL_FAILURE(setParameters(mode, 600));
        ASSERT_TRUE(startRawScan());
        const std::shared_ptr<ScanRun> run = currentRun();
        std::atomic<bool> returned{false};
        Delivery d;
        std::thread host([&] {
            d = readLines(5);
            returned.store(true);
        });
        platform::sleepMs(300);
        EXPECT_FALSE(returned.load()) << "the lead-in alone takes two seconds to arrive";
        const std::uint64_t stoppedAt = platform::monotonicMs();
        run->requestStop();
        host.join();
        // Well below the two seconds the lead-in takes to arrive.
        EXPECT_LT(platform::monotonicMs() - stoppedAt, 1500u) << "the delivery waited for the line";
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.status, StatusAcquisitionFailed);
        EXPECT_EQ(d.delivered, 0);
        EXPECT_EQ(run->acquisitionFailed.load(), 0);
        EXPECT_TRUE(stopRawScan());
    }
}

// Each fault ends the acquisition: the host gets status 29, every line delivered before it
// is intact (no slot is handed over with a failed read in it), and the next call answers 29
// with result 0 at once.
struct FaultCase {
    const char* name;
    const char* config;
    std::uint16_t mode;
    std::uint32_t rawLinesBeforeFault;  // raw lines the device delivers whole
    bool deviceGone;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsWithAcquisitionFailed) {
    const FaultCase& c = GetParam();
    rmspi::testing::setBulkReadTimeoutMs(300);  // the stalled stream fails after 0.3 s, not 30 s
    ASSERT_NO_FATAL_FAILURE(openIdealScanner(c.config));
    ASSERT_NO_FATAL_FAILURE(setParameters(c.mode, 600));
    ASSERT_TRUE(startRawScan());
    std::shared_ptr<ScanRun> run = currentRun();
    const int colours = currentPlan().colourCode == 4 ? 3 : 1;
    const int wholeLines = static_cast<int>(c.rawLinesBeforeFault) / colours;
    const auto wanted = static_cast<std::uint16_t>(currentPlan().imageLines);

    const Delivery d = readLines(wanted);
    // Result 0 when the failure came before the call, 1 when a line failed within it.
    if (d.result == 0) {
        EXPECT_EQ(d.delivered, 0);
    }
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    EXPECT_LE(d.delivered, wholeLines - 10) << "more lines than the device sent whole";
    ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, 0, d.delivered));
    EXPECT_EQ(run->acquisitionFailed.load(), 1);

    const Delivery again = readLines(1);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.status, StatusAcquisitionFailed);
    EXPECT_EQ(again.delivered, 0);

    EXPECT_EQ(stopRawScan(), !c.deviceGone);
    EXPECT_EQ(currentRun(), nullptr);
    const std::weak_ptr<ScanRun> stopped = run;
    run.reset();
    EXPECT_TRUE(stopped.expired()) << "the failed run was kept after its stop";
    rmspi::testing::setBulkReadTimeoutMs(usb::kBulkReadTimeoutMs);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"stalled_grey", "stall_after=40", RmspiModeGrey8, 40, false},
                      FaultCase{"stalled_colour", "stall_after=61", RmspiModeColour24, 61, false},
                      FaultCase{"short_read_grey", "short_read_at=25", RmspiModeGrey8, 24, false},
                      FaultCase{"short_read_colour", "short_read_at=40", RmspiModeColour48, 39,
                                false},
                      FaultCase{"unplugged_grey", "unplug_after=50", RmspiModeGrey8, 50, true},
                      FaultCase{"unplugged_colour", "unplug_after=90", RmspiModeColour24, 90,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that gives up on a stalled scanner: the stop request cuts the thread's read wait
// short instead of letting it run to the 30 s read limit, and a stop is no failure.
TEST(AcquisitionStop, StopOnAStalledStreamDoesNotWaitOutTheReadLimit) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner("stall_after=40"));
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, 600));
    ASSERT_TRUE(startRawScan());
    const std::shared_ptr<ScanRun> run = currentRun();
    // Wait (bounded, only to catch a device that never delivers) for the stream to stall.
    const std::uint64_t deliveredBy = platform::monotonicMs() + 20000;
    while (vscan::status().linesThisScan < 40 && platform::monotonicMs() < deliveredBy)
        platform::sleepMs(5);
    ASSERT_EQ(vscan::status().linesThisScan, 40u);
    platform::sleepMs(200);  // the thread now waits for line 41

    const std::uint64_t before = platform::monotonicMs();
    EXPECT_TRUE(stopRawScan());
    // Far below the 30 s read limit the wait would otherwise take (plus 5 x 500 ms of the
    // reader's close): the bound only tells a cut-short wait from a waited-out one.
    EXPECT_LT(platform::monotonicMs() - before, 10000u);
    EXPECT_FALSE(run->threadExists());
    EXPECT_EQ(run->acquisitionFailed.load(), 0);
}

// The scanner refuses every ready query, so the ready wait runs until its limit (shortened
// here to 0.2 s) or a stop request.
TEST(AcquisitionReady, ReadyWaitThatGivesUpFailsTheAcquisition) {
    rmspi::testing::setBusyLimitMs(200);
    ASSERT_NO_FATAL_FAILURE(openIdealScanner("refuse=53"));
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, 300));
    ASSERT_TRUE(startRawScan());
    const Delivery d = readLines(3);
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    EXPECT_EQ(d.delivered, 0);
    EXPECT_TRUE(stopRawScan());
}

TEST(AcquisitionReady, StopDuringTheReadyWaitIsNoFailure) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner("refuse=53"));
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeColour24, 300));
    ASSERT_TRUE(startRawScan());
    const std::shared_ptr<ScanRun> run = currentRun();
    platform::sleepMs(100);  // the thread is inside the ready wait by now
    EXPECT_TRUE(stopRawScan());
    EXPECT_FALSE(run->threadExists());
    EXPECT_EQ(run->acquisitionFailed.load(), 0);
    EXPECT_EQ(vscan::status().linesThisScan, 0u);
}

std::vector<std::int32_t> progressCalls;
std::int32_t cancelAt = -1;

std::int32_t RMSPI_CALL recordProgress(std::int32_t delivered) {
    progressCalls.push_back(delivered);
    return delivered == cancelAt ? 0 : 1;
}

TEST(AcquisitionDelivery, ProgressEveryHundredLinesAndCancel) {
    struct Case {
        std::int32_t cancelAt;
        std::vector<std::int32_t> calls;
        std::uint16_t delivered;
        std::uint16_t status;
    };
    const Case cases[] = {
        {-1, {1, 101, 201}, 250, StatusOk},
        {101, {1, 101}, 101, StatusCancelled},
        {1, {1}, 1, StatusCancelled},
    };
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    for (const Case& c : cases) {
        SCOPED_TRACE("cancel at " + std::to_string(c.cancelAt));
        ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, 600));
        progressCalls.clear();
        cancelAt = c.cancelAt;
        ASSERT_TRUE(startRawScan(recordProgress));
        const Delivery d = readLines(250);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.delivered, c.delivered);
        EXPECT_EQ(progressCalls, c.calls);
        ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, 0, d.delivered));
        // The scan goes on after a cancel: the next call continues where it stopped.
        cancelAt = -1;
        const Delivery next = readLines(1);
        EXPECT_EQ(next.status, StatusOk);
        ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(next, d.delivered, 1));
        EXPECT_TRUE(stopRawScan());
    }
}

TEST(AcquisitionDelivery, ZeroLinesWantedKeepsTheLeadInForLater) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeColour24, 300));
    ASSERT_TRUE(startRawScan());
    const Delivery none = readLines(0);
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.status, StatusOk);
    EXPECT_EQ(none.delivered, 0);
    EXPECT_EQ(currentRun()->firstRead(), true);
    EXPECT_EQ(currentRun()->readLineIndex, 0);
    const Delivery first = readLines(2);
    EXPECT_EQ(first.status, StatusOk);
    ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(first, 0, 2));
    EXPECT_EQ(currentRun()->firstRead(), false);
    EXPECT_TRUE(stopRawScan());
}

// The thread reads lineCount lines, one more than the image's; a host asking for lines
// beyond the image gets its lines and status 29, instead of the thread's last line or a wait
// that cannot end.
TEST(AcquisitionDelivery, ReadingPastTheScansLinesFailsInsteadOfWaiting) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, 150));
    ASSERT_TRUE(startRawScan());
    ASSERT_GT(currentRun()->lineCount - 10, currentPlan().imageLines);
    const Delivery all = readLines(static_cast<std::uint16_t>(currentPlan().imageLines + 3));
    EXPECT_EQ(all.result, 1);
    EXPECT_EQ(all.status, StatusAcquisitionFailed);
    EXPECT_EQ(all.delivered, currentPlan().imageLines);
    ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(all, 0, all.delivered));
    EXPECT_TRUE(stopRawScan());
}

TEST(AcquisitionDelivery, NullBufferIsRefused) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, 300));
    ASSERT_TRUE(startRawScan());
    RmspiReadScannedData record{};
    record.linesWanted = 4;
    EXPECT_EQ(readRawLines(&record), 1);
    EXPECT_EQ(record.status, StatusAcquisitionFailed);
    EXPECT_EQ(record.linesDelivered, 0);
    EXPECT_EQ(readRawLines(nullptr), 0);
    // Nothing was consumed: a proper call still starts with the window's first line.
    const Delivery d = readLines(2);
    EXPECT_EQ(d.status, StatusOk);
    ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, 0, 2));
    EXPECT_TRUE(stopRawScan());
}

// The service mode reads every grey line with a single read of its own; with phase 0 a
// pause follows each line.
TEST(AcquisitionPlainRead, GreyLinesReadOneByOne) {
    struct Case {
        std::int16_t phase;
        std::uint16_t resolution;
    };
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    for (const Case c : {Case{1, 300}, Case{0, 50}}) {
        SCOPED_TRACE("phase " + std::to_string(c.phase));
        session().plainReadMode = 1;
        session().plainReadPhase = c.phase;
        ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, c.resolution));
        ASSERT_TRUE(startRawScan());
        const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
        const Delivery d = readLines(lines);
        EXPECT_EQ(d.status, StatusOk);
        EXPECT_EQ(d.delivered, lines);
        ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, 0, lines));
        EXPECT_TRUE(stopRawScan());
    }
}

TEST(AcquisitionLifecycle, SecondStartWhileRunningAndSecondStopAreHarmless) {
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, 300));
    ASSERT_TRUE(startRawScan());
    std::weak_ptr<ScanRun> run = currentRun();
    std::uint8_t* ring = currentRun()->lineRing;
    EXPECT_FALSE(startRawScan()) << "a scan whose thread runs is not started again";
    EXPECT_EQ(currentRun(), run.lock()) << "the running scan's run was replaced";
    EXPECT_EQ(currentRun()->lineRing, ring);
    EXPECT_EQ(vscan::status().scansStarted, 1u);
    const Delivery d = readLines(3);
    ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(d, 0, 3));
    EXPECT_TRUE(stopRawScan());
    (void)stopRawScan();  // sends the end command again; releases nothing twice
    EXPECT_EQ(currentRun(), nullptr);
    EXPECT_TRUE(run.expired()) << "the stopped run, its ring and tables, were kept";

    EXPECT_FALSE(startRawScan()) << "a stopped scan's plan is not started again until SetParameters";
    EXPECT_EQ(vscan::status().scansStarted, 1u);

    // A new scan after the stop and SetParameters runs normally.
    ASSERT_NO_FATAL_FAILURE(setParameters(RmspiModeGrey8, 300));
    ASSERT_TRUE(startRawScan());
    const Delivery again = readLines(3);
    ASSERT_NO_FATAL_FAILURE(expectLinesMatchPage(again, 0, 3));
    EXPECT_TRUE(stopRawScan());
}

}  // namespace
