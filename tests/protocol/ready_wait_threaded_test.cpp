// Tests of the ready wait: busy absorption, its bound, and the stop request raised from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "state/scanner_state.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "support/test_support.h"
#include "usb/device_access.h"

namespace rmspi::protocol {
namespace {

using test::hexBytes;
using test::traceControls;

constexpr std::uint8_t kReadyCode = 53;

std::size_t readyQueries(const std::string& trace) {
    std::size_t count = 0;
    for (const auto& line : traceControls(trace, 0))
        if (hexBytes(line[2])[0] == kReadyCode) ++count;
    return count;
}

class ReadyWait : public ::testing::Test {
protected:
    void open(const std::string& config) {
        trace_ = test::useVirtualScanner(config);
        device_ = usb::OpenDataPipe(4, usb::kPortAddress, 0, 1);
        ASSERT_NE(device_, usb::kInvalidHandle);
    }
    // Runs the wait that can be called off while another thread raises its stop flag after a
    // short while. Returns the wait's result and how long it took (ms on the library's clock).
    std::pair<bool, std::uint64_t> waitAndStop() {
        const std::uint64_t start = platform::monotonicMs();
        test::TestThread stopper([this] {
            platform::sleepMs(50);
            stop_.store(1, std::memory_order_release);
        });
        const bool ready = WaitScannerReadyUnlessStopped(nullptr, device_, 4, stop_);
        const std::uint64_t took = platform::monotonicMs() - start;
        stopper.join();
        return {ready, took};
    }
    std::atomic<std::int32_t> stop_{0};
    std::string trace_;
    DeviceHandle device_ = usb::kInvalidHandle;
};

// A wait that saw the stop ends within a pause or two of it; one that ran on to the busy
// limit (30 s) took far longer.
constexpr std::uint64_t kSoonAfterTheStopMs = 50 + 1000;

TEST_F(ReadyWait, BusyTwiceThenReadyIsOneCommandOfThreeWrites) {
    open("firmware=running;busy=2");
    EXPECT_TRUE(WaitScannerReady(nullptr, device_, 4));
    EXPECT_EQ(readyQueries(trace_), 3u);
}

TEST_F(ReadyWait, RefusedReadyGivesUpAtTheBoundWithoutSpinning) {
    open("firmware=running;refuse=53");
    testing::setBusyLimitMs(200);
    EXPECT_FALSE(WaitScannerReady(nullptr, device_, 4));
    const std::size_t attempts = readyQueries(trace_);
    EXPECT_GE(attempts, 2u);
    // Each refused attempt is followed by a pause of at least 1 ms: within 200 ms no more
    // than about 200 attempts fit, however fast the machine.
    EXPECT_LE(attempts, 260u);
}

TEST_F(ReadyWait, BusyStormEndsAtTheBound) {
    open("firmware=running;busy=1000000;trace=/dev/null");
    testing::setBusyLimitMs(200);
    EXPECT_FALSE(WaitScannerReady(nullptr, device_, 4));
}

TEST_F(ReadyWait, StopRaisedWhileRefusedEndsTheWait) {
    open("firmware=running;refuse=53");
    const auto [ready, took] = waitAndStop();
    EXPECT_FALSE(ready);
    EXPECT_LT(took, kSoonAfterTheStopMs);
}

TEST_F(ReadyWait, StopRaisedDuringBusyRepliesEndsTheWait) {
    open("firmware=running;busy=1000000;trace=/dev/null");
    const auto [ready, took] = waitAndStop();
    EXPECT_FALSE(ready);
    EXPECT_LT(took, kSoonAfterTheStopMs);
}

// StopScan leaves the scan's stop request raised until the next start; the calibration
// captures of the next scan wait for ready on the host's thread before that. The host's wait
// does not look at the scan's stop request at all.
TEST_F(ReadyWait, HostWaitIgnoresAStandingScanStop) {
    open("firmware=running;refuse=53");
    scanner.stopRequested.store(1, std::memory_order_release);
    testing::setBusyLimitMs(200);
    EXPECT_FALSE(WaitScannerReady(nullptr, device_, 4));
    EXPECT_GE(readyQueries(trace_), 2u);
}

TEST_F(ReadyWait, WaitAlreadyCalledOffSendsNothing) {
    open("firmware=running");
    stop_.store(1, std::memory_order_release);
    EXPECT_FALSE(WaitScannerReadyUnlessStopped(nullptr, device_, 4, stop_));
    EXPECT_EQ(readyQueries(trace_), 0u);
}

}  // namespace
}  // namespace rmspi::protocol
