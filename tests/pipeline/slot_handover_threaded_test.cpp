// Tests of the ring hand-over across threads: converters and flag waits against a second thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/line_converters.h"
#include "state/slot_handover.h"
#include "state/scanner_state.h"
#include "support/test_support.h"

namespace rmspi::pipeline {
namespace {

// Hand-overs between real threads, timed by the real clock.
[[maybe_unused]] const auto* const realClock = rmspi::test::onRealClock();

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Only catches a hang: every wait below ends within about 100 ms when the code is right.
constexpr auto kHangLimit = std::chrono::seconds(10);

class ConverterThreads : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kGammaEntries; ++i) gamma_[i] = static_cast<std::uint16_t>(i & 0xFF);
        ASSERT_NO_FATAL_FAILURE(freshRun());
    }
    void TearDown() override {
        if (run_) run_->joinThread();
        run_.reset();
    }

    // A fresh run in place of the one before (its thread joined): ring zeros, identity
    // tables, every slot empty, line 0, 64 pixels in raw lines of 64.
    void freshRun() {
        if (run_) run_->joinThread();
        auto plan = std::make_shared<ScanPlan>();
        plan->gammaTable = gamma_.data();
        plan->pixelsPerLine = 64;
        run_ = std::make_unique<ScanRun>(plan, scanner.session.lastResult);
        ASSERT_TRUE(run_->allocateBuffers());
        run_->rawLinePixels = 64;
    }

    ScanRun& run() { return *run_; }

    // Runs `body` as the run's acquisition thread, so that the converter sees a thread that
    // may still hand lines over.
    void startRunThread(std::function<void()> body) {
        body_ = std::move(body);
        ASSERT_TRUE(run().startThread(
            [](void* body) { (*static_cast<std::function<void()>*>(body))(); }, &body_));
    }

    // Runs `action` on the run's thread after the converter has had time to start waiting.
    template <typename Action>
    void later(Action action) {
        startRunThread([action] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            action();
        });
    }

    std::array<std::uint16_t, kGammaEntries> gamma_{};
    std::unique_ptr<ScanRun> run_;
    std::function<void()> body_;
};

// The byte of pixel p of line n in each plane, so that a line read from the wrong slot or
// before it was complete shows.
std::uint8_t pattern(int line, int pixel, int plane) {
    return static_cast<std::uint8_t>(line * 7 + pixel * 3 + plane * 85);
}

TEST_F(ConverterThreads, GreyLinesHandedOverByAProducerArriveInOrderPastTheRingsEnd) {
    constexpr int kLines = 250;
    ScanRun& r = run();
    startRunThread([&r] {
        for (int n = 0; n < kLines; ++n) {
            const int slot = n % kRingSlots;
            auto& flag = r.redSlotEmpty[slot];
            while (flag.load(std::memory_order_acquire) == 0) waitWhileFlag(flag, 0);
            std::uint8_t* raw = r.lineRing + slot * r.rawLinePixels;
            for (int p = 0; p < 64; ++p) raw[p] = pattern(n, p, 0);
            r.slotLine[slot] = static_cast<std::uint16_t>(n);
            publishFlag(flag, 0);
        }
    });
    Bytes line(64);
    for (int n = 0; n < kLines; ++n) {
        ASSERT_EQ(ConvertGreyLine(run(), line.data()), LineResult::Delivered);
        for (int p = 0; p < 64; ++p) ASSERT_EQ(line[p], pattern(n, p, 0)) << n << "/" << p;
    }
    run().joinThread();
    EXPECT_EQ(run().readLineIndex, kLines);
}

TEST_F(ConverterThreads, ColourLinesBecomeConvertibleOnlyWhenAllThreePlanesArrived) {
    constexpr int kLines = 230;
    ScanRun& r = run();
    startRunThread([&r] {
        for (int n = 0; n < kLines; ++n) {
            const int slot = n % kRingSlots;
            // Delivery order: blue, green, red, each plane handed over on its own.
            struct Plane {
                SlotFlags* flags;
                SlotTable* lines;
                int index;
            };
            for (const Plane plane : {Plane{&r.blueSlotEmpty, &r.blueLines, 2},
                                      Plane{&r.greenSlotEmpty, &r.greenLines, 1},
                                      Plane{&r.redSlotEmpty, &r.redLines, 0}}) {
                auto& flag = (*plane.flags)[slot];
                while (flag.load(std::memory_order_acquire) == 0) waitWhileFlag(flag, 0);
                std::uint8_t* raw = (*plane.lines)[slot];
                for (int p = 0; p < 64; ++p) raw[p] = pattern(n, p, plane.index);
                // The line a slot holds is noted with its last plane, red.
                if (plane.index == 0) r.slotLine[slot] = static_cast<std::uint16_t>(n);
                publishFlag(flag, 0);
            }
        }
    });
    Bytes line(3 * 64);
    for (int n = 0; n < kLines; ++n) {
        ASSERT_EQ(ConvertColour24Line(run(), line.data()), LineResult::Delivered);
        for (int p = 0; p < 64; ++p)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(line[3 * p + c], pattern(n, p, c)) << n << "/" << p << "/" << c;
    }
}

// A stop that comes while a converter waits ends the wait with Stopped: nothing written,
// the line index where it was, no slot taken. The stop of a scan (requestStop) abandons the
// slots and wakes the converter at once; the stop flag alone, with its wake-up lost, is
// seen at the converter's next look, within the hand-over limit.
TEST_F(ConverterThreads, StopWhileAConverterWaitsWritesNothingAndTakesNothing) {
    struct Case {
        const char* name;
        LineResult (*convert)(ScanRun&, std::uint8_t*);
        std::size_t lineBytes;
        bool blueArrived;  // a colour line's blue plane handed over, green and red not yet
        bool wholeStop;    // requestStop, or only the flag
    };
    const Case cases[] = {
        {"lineart, the scan's stop", ConvertLineartLine, 8, false, true},
        {"colour 48 with its blue plane, the scan's stop", ConvertColour48Line, 6 * 64, true, true},
        {"lineart, the stop flag alone", ConvertLineartLine, 8, false, false},
        {"colour 48 with its blue plane, the stop flag alone", ConvertColour48Line, 6 * 64, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshRun());
        if (c.blueArrived) run().blueSlotEmpty[0].store(0);
        ScanRun& r = run();
        if (c.wholeStop) {
            later([&r] { r.requestStop(); });
        } else {
            later([&r] { r.stopRequested.store(1, std::memory_order_release); });
        }
        Bytes line(c.lineBytes, 0xCC);
        const auto start = Clock::now();
        EXPECT_EQ(c.convert(run(), line.data()), LineResult::Stopped);
        const auto took = Clock::now() - start;
        EXPECT_LT(took, kHangLimit);
        if (c.wholeStop) {
            EXPECT_LT(took, std::chrono::milliseconds(kHandoverWaitMs)) << "the stop did not wake it";
        }
        run().joinThread();
        EXPECT_EQ(line, Bytes(c.lineBytes, 0xCC));
        EXPECT_EQ(run().readLineIndex, 0);
        // What the stop left in the flags (every slot abandoned by the scan's stop), not
        // emptied by the converter.
        const std::int32_t blue = c.wholeStop ? kSlotAbandoned : c.blueArrived ? 0 : 1;
        const std::int32_t other = c.wholeStop ? kSlotAbandoned : 1;
        EXPECT_EQ(run().blueSlotEmpty[0].load(), blue);
        EXPECT_EQ(run().greenSlotEmpty[0].load(), other);
        EXPECT_EQ(run().redSlotEmpty[0].load(), other);
    }
}

TEST_F(ConverterThreads, FailureWhileWaitingReturnsFailedAndWritesNothing) {
    run().greenSlotEmpty[0].store(0);
    ScanRun& r = run();
    // As the acquisition thread fails: the failure marked, the empty slots abandoned.
    later([&r] {
        r.acquisitionFailed.store(1, std::memory_order_release);
        r.abandonSlots();
    });
    Bytes line(3 * 64, 0xCC);
    const auto start = Clock::now();
    EXPECT_EQ(ConvertColour24Line(run(), line.data()), LineResult::Failed);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kHangLimit);
    EXPECT_LT(took, std::chrono::milliseconds(kHandoverWaitMs)) << "the failure did not wake it";
    EXPECT_EQ(line, Bytes(3 * 64, 0xCC));
    EXPECT_EQ(run().readLineIndex, 0);
    EXPECT_EQ(run().greenSlotEmpty[0].load(), 0);  // still the converter's to empty
}

TEST_F(ConverterThreads, FlagWaitEndsWithTheNewValueOrTheOldOneAfterItsLimit) {
    std::atomic<std::int32_t> flag{1};
    EXPECT_EQ(waitWhileFlag(flag, 0), 1);  // not holding the value: at once
    EXPECT_EQ(waitWhileFlag(flag, 1), 1);  // nobody changes it: the limit ends the wait
    later([&flag] { publishFlag(flag, 0); });
    std::int32_t seen = 1;
    const auto start = Clock::now();
    while (seen == 1 && Clock::now() - start < kHangLimit) seen = waitWhileFlag(flag, 1);
    EXPECT_EQ(seen, 0);
}

TEST_F(ConverterThreads, PublishingWakesASideBlockedOnTheFlag) {
    // Two sides hand a token back and forth through two flags. A publish that failed to wake
    // the blocked side would leave it sleeping until its wait limit, so such waits (returning
    // the old value) would make up most rounds instead of almost none.
    constexpr int kRounds = 200;
    std::atomic<std::int32_t> ping{0}, pong{0};
    std::atomic<int> timedOut{0};
    const auto awaitValue = [&timedOut](std::atomic<std::int32_t>& flag, std::int32_t wanted) {
        for (std::int32_t seen = flag.load(); seen != wanted;) {
            const std::int32_t before = seen;
            seen = waitWhileFlag(flag, before);
            if (seen == before) timedOut.fetch_add(1);
        }
    };
    std::thread other([&] {
        for (int round = 1; round <= kRounds; ++round) {
            awaitValue(ping, round);
            publishFlag(pong, round);
        }
    });
    for (int round = 1; round <= kRounds; ++round) {
        publishFlag(ping, round);
        awaitValue(pong, round);
    }
    other.join();
    EXPECT_LT(timedOut.load(), kRounds / 10);
}

}  // namespace
}  // namespace rmspi::pipeline
