// Cancelling a slow scan through the SANE backend loaded in-process: from another thread and from a signal handler, while sane_read waits and while sane_start calibrates; the next scan works without reopening.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sane/sane_backend_support.h"

namespace {

using namespace rmspi::test;
using Clock = std::chrono::steady_clock;

// A paced scanner and how promptly a cancel ends it, in real time.
[[maybe_unused]] const auto* const realClock = onRealClock();

// 20 ms per raw line: the tall window below takes half a minute to scan, the short one a
// fraction of a second.
constexpr const char* kSlowScanner = "speed=realtime;line_us=20000";
constexpr int kTallUnits = 1500;  // 1500 lines at 300 dpi
constexpr int kShortUnits = 10;
constexpr int kWidthUnits = 100;
// Only catches a hang: a cancelled scan that ran on to its end would take about 30 s.
constexpr auto kPromptly = std::chrono::seconds(12);

// For the signal handler: the backend and the handle it cancels.
SaneBackend* signalledBackend = nullptr;
SANE_Handle signalledHandle = nullptr;

void cancelFromHandler(int) { signalledBackend->cancel(signalledHandle); }

// SIGUSR1 calls sane_cancel on `handle` while this lives; the previous action comes back after.
struct CancelOnSignal {
    CancelOnSignal(SaneBackend& backend, SANE_Handle handle) {
        signalledBackend = &backend;
        signalledHandle = handle;
        struct sigaction action {};
        action.sa_handler = cancelFromHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: every wait the signal interrupts sees it
        installed = sigaction(SIGUSR1, &action, &previous) == 0;
    }
    ~CancelOnSignal() {
        if (installed) sigaction(SIGUSR1, &previous, nullptr);
    }
    CancelOnSignal(const CancelOnSignal&) = delete;
    CancelOnSignal& operator=(const CancelOnSignal&) = delete;
    struct sigaction previous {};
    bool installed = false;
};

class SaneCancel : public ::testing::Test, public SaneSession {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(openWith(idealPageConfig(kSlowScanner))); }

    ExpectedScan grayScan() {
        ExpectedScan s;
        s.mode = "Gray";
        s.resolution = 300;
        s.left = 40;
        s.top = 30;
        return s;
    }

    // Reads until sane_read answers anything but GOOD, counting the bytes as they come.
    SANE_Status readCounting(std::atomic<long>& bytes) {
        std::vector<SANE_Byte> buffer(4096);
        for (;;) {
            SANE_Int length = 0;
            const SANE_Status status = sane.read(handle, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
            if (status != SANE_STATUS_GOOD) return status;
            bytes += length;
        }
    }

    // Waits (bounded) until the reader has had its first bytes.
    static bool waitForBytes(const std::atomic<long>& bytes) {
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (bytes.load() == 0 && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return bytes.load() > 0;
    }

    // After a cancel: reads keep answering CANCELLED; a short scan then starts without
    // reopening and delivers the page.
    void expectNextScanWorks() {
        SANE_Byte byte = 0;
        SANE_Int length = -1;
        EXPECT_EQ(sane.read(handle, &byte, 1, &length), SANE_STATUS_CANCELLED);
        EXPECT_EQ(length, 0);
        const ExpectedScan s = grayScan();
        ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kShortUnits));
        ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(sane.getParameters(handle, &p), SANE_STATUS_GOOD);
        std::vector<std::uint8_t> image;
        EXPECT_EQ(readAll(image, 4096), SANE_STATUS_EOF);
        EXPECT_EQ(firstDifference(image, expectedImage(s, p), p.bytes_per_line), "");
    }
};

TEST_F(SaneCancel, FromAnotherThreadWhileReadingEndsTheScanPromptly) {
    ASSERT_NO_FATAL_FAILURE(configure(grayScan(), kWidthUnits, kTallUnits));
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    std::atomic<long> bytes{0};
    Clock::time_point cancelledAt{};
    std::thread canceller([&] {
        if (!waitForBytes(bytes)) return;
        cancelledAt = Clock::now();
        sane.cancel(handle);
    });
    const SANE_Status status = readCounting(bytes);
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_EQ(status, SANE_STATUS_CANCELLED);
    EXPECT_LT(ended - cancelledAt, kPromptly);
    EXPECT_LT(bytes.load(), long{kWidthUnits} * kTallUnits);
    expectNextScanWorks();
}

TEST_F(SaneCancel, FromASignalHandlerWhileReadingEndsTheScanPromptly) {
    const CancelOnSignal onSignal(sane, handle);
    ASSERT_TRUE(onSignal.installed);

    ASSERT_NO_FATAL_FAILURE(configure(grayScan(), kWidthUnits, kTallUnits));
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    std::atomic<long> bytes{0};
    Clock::time_point signalledAt{};
    const pthread_t reader = pthread_self();
    std::thread signaller([&] {
        if (!waitForBytes(bytes)) return;
        // A moment later the reader waits inside the library for the next lines.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        signalledAt = Clock::now();
        pthread_kill(reader, SIGUSR1);
    });
    const SANE_Status status = readCounting(bytes);
    const auto ended = Clock::now();
    signaller.join();
    ASSERT_EQ(status, SANE_STATUS_CANCELLED);
    EXPECT_LT(ended - signalledAt, kPromptly);
    expectNextScanWorks();
}

// Who calls sane_cancel while sane_start calibrates.
enum class Canceller { AnotherThread, SignalHandler };

struct StartCancelCase {
    const char* name;
    Canceller canceller;
};

void PrintTo(const StartCancelCase& c, std::ostream* out) { *out << c.name; }

class SaneCancelDuringStart : public SaneCancel, public ::testing::WithParamInterface<StartCancelCase> {};

TEST_P(SaneCancelDuringStart, EndsTheStartWithCancelled) {
    const StartCancelCase& c = GetParam();
    const CancelOnSignal onSignal(sane, handle);
    ASSERT_TRUE(onSignal.installed);

    ASSERT_NO_FATAL_FAILURE(configure(grayScan(), kWidthUnits, kTallUnits));
    std::atomic<bool> starting{false};
    Clock::time_point cancelledAt{};
    const pthread_t starter = pthread_self();
    std::thread canceller([&] {
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!starting.load() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The calibration on the slow scanner takes seconds: this lands inside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelledAt = Clock::now();
        if (c.canceller == Canceller::SignalHandler)
            pthread_kill(starter, SIGUSR1);
        else
            sane.cancel(handle);
    });
    starting = true;
    const SANE_Status started = sane.start(handle);
    const auto ended = Clock::now();
    canceller.join();
    EXPECT_EQ(started, SANE_STATUS_CANCELLED);
    // The calibration is cut at its next device exchange, not run on to its end.
    EXPECT_LT(ended - cancelledAt, std::chrono::seconds(1));
    expectNextScanWorks();
}

INSTANTIATE_TEST_SUITE_P(
    Cancellers, SaneCancelDuringStart,
    ::testing::Values(StartCancelCase{"FromAnotherThread", Canceller::AnotherThread},
                      StartCancelCase{"FromASignalHandler", Canceller::SignalHandler}),
    [](const ::testing::TestParamInfo<StartCancelCase>& info) { return std::string(info.param.name); });

TEST_F(SaneCancel, WithoutAScanItChangesNothing) {
    sane.cancel(handle);
    sane.cancel(nullptr);
    SANE_Byte byte = 0;
    SANE_Int length = -1;
    EXPECT_EQ(sane.read(handle, &byte, 1, &length), SANE_STATUS_INVAL) << "no scan was started";
    const ExpectedScan s = grayScan();
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kShortUnits));
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(sane.getParameters(handle, &p), SANE_STATUS_GOOD);
    std::vector<std::uint8_t> image;
    EXPECT_EQ(readAll(image, 4096), SANE_STATUS_EOF);
    EXPECT_EQ(firstDifference(image, expectedImage(s, p), p.bytes_per_line), "");
}

}  // namespace
