// Tests of the ready wait: busy absorption, its bound, and the cancel raised from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "state/scanner_state.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"
#include "usb/cancel_token.h"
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
    // The wait's target on the open device, called off by `cancel` (none: only the bound).
    CommandTarget target(const usb::CancelToken* cancel = nullptr) const {
        return {nullptr, 0, device_, kKernelDriverPort, cancel};
    }
    // Runs the wait with a cancel token that another thread cancels after a short while.
    // Returns the wait's result and how long it took (ms on the library's clock).
    std::pair<bool, std::uint64_t> waitAndCancel() {
        const std::uint64_t start = platform::monotonicMs();
        test::TestThread canceller([this] {
            platform::sleepMs(50);
            cancel_.cancel();
        });
        const bool ready = WaitScannerReady(target(&cancel_));
        const std::uint64_t took = platform::monotonicMs() - start;
        canceller.join();
        return {ready, took};
    }
    usb::CancelToken cancel_;
    std::string trace_;
    DeviceHandle device_ = usb::kInvalidHandle;
};

// A wait that saw the cancel ends within a pause or two of it; one that ran on to the busy
// limit (30 s) took far longer.
constexpr std::uint64_t kSoonAfterTheCancelMs = 50 + 1000;

TEST_F(ReadyWait, BusyTwiceThenReadyIsOneCommandOfThreeWrites) {
    open("firmware=running;busy=2");
    EXPECT_TRUE(WaitScannerReady(target()));
    EXPECT_EQ(readyQueries(trace_), 3u);
}

TEST_F(ReadyWait, RefusedReadyGivesUpAtTheBoundWithoutSpinning) {
    open("firmware=running;refuse=53");
    rmspi::testing::setBusyLimitMs(200);
    EXPECT_FALSE(WaitScannerReady(target()));
    const std::size_t attempts = readyQueries(trace_);
    EXPECT_GE(attempts, 2u);
    // Each refused attempt is followed by a pause of at least 1 ms: within 200 ms no more
    // than about 200 attempts fit, however fast the machine.
    EXPECT_LE(attempts, 260u);
}

TEST_F(ReadyWait, BusyStormEndsAtTheBound) {
    open("firmware=running;busy=1000000;trace=/dev/null");
    rmspi::testing::setBusyLimitMs(200);
    EXPECT_FALSE(WaitScannerReady(target()));
}

TEST_F(ReadyWait, CancelWhileRefusedEndsTheWait) {
    open("firmware=running;refuse=53");
    const auto [ready, took] = waitAndCancel();
    EXPECT_FALSE(ready);
    EXPECT_LT(took, kSoonAfterTheCancelMs);
}

TEST_F(ReadyWait, CancelDuringBusyRepliesEndsTheWait) {
    open("firmware=running;busy=1000000;trace=/dev/null");
    const auto [ready, took] = waitAndCancel();
    EXPECT_FALSE(ready);
    EXPECT_LT(took, kSoonAfterTheCancelMs);
}

// A cancelled run can stay in the state (a StopScan from another thread during StartScan only
// cancels its token; the host's own StopScan takes it out later), and a late delivery may hold
// a stopped one. Ready waits with the session's target or a later run's token look at neither
// its stop request nor its cancelled token.
TEST_F(ReadyWait, WaitIgnoresAStoppedScan) {
    open("firmware=running;refuse=53");
    auto stopped = std::make_shared<ScanRun>(std::make_shared<ScanPlan>(),
                                             scanner.session.lastResult);
    stopped->requestStop();
    ASSERT_TRUE(stopped->cancel.cancelled());
    {
        std::lock_guard lock(scanner.mutex);
        scanner.run = stopped;
    }
    rmspi::testing::setBusyLimitMs(200);
    EXPECT_FALSE(WaitScannerReady(target()));
    const std::size_t hostAttempts = readyQueries(trace_);
    EXPECT_GE(hostAttempts, 2u);
    const usb::CancelToken nextRun;
    EXPECT_FALSE(WaitScannerReady(target(&nextRun)));
    EXPECT_GE(readyQueries(trace_) - hostAttempts, 2u);
    std::lock_guard lock(scanner.mutex);
    scanner.run.reset();
}

TEST_F(ReadyWait, WaitAlreadyCancelledSendsNothing) {
    open("firmware=running");
    cancel_.cancel();
    EXPECT_FALSE(WaitScannerReady(target(&cancel_)));
    EXPECT_EQ(readyQueries(trace_), 0u);
}

}  // namespace
}  // namespace rmspi::protocol
