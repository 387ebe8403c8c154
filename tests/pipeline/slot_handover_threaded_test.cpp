// Tests of the ring hand-over across threads: converters and flag waits against a second thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "state/scanner_state.h"
#include "pipeline/line_converters.h"
#include "pipeline/scan_buffers.h"
#include "pipeline/slot_handover.h"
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
        scanner.lineRing = AllocateScanBuffers(scanner.redLut, scanner.greenLut, scanner.blueLut,
                                               scanner.redLines, scanner.greenLines,
                                               scanner.blueLines);
        ASSERT_NE(scanner.lineRing, nullptr);
        std::memset(scanner.lineRing, 0, kRingBytes);
        for (int i = 0; i < kGammaEntries; ++i) gamma_[i] = static_cast<std::uint16_t>(i & 0xFF);
        scanner.gammaTable = gamma_.data();
        for (SlotFlags* flags :
             {&scanner.redSlotEmpty, &scanner.greenSlotEmpty, &scanner.blueSlotEmpty})
            for (auto& flag : *flags) flag.store(1);
        scanner.readLineIndex = 0;
        scanner.pixelsPerLine = 64;
        scanner.rawLinePixels = 64;
    }
    void TearDown() override {
        if (helper_.joinable()) helper_.join();
        scanner.gammaTable = nullptr;
        ReleaseScanBuffers(scanner);
    }

    // Runs `action` on a second thread after the converter has had time to start waiting.
    template <typename Action>
    void later(Action action) {
        helper_ = std::thread([action] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            action();
        });
    }

    std::array<std::uint16_t, kGammaEntries> gamma_{};
    std::thread helper_;
};

// The byte of pixel p of line n in each plane, so that a line read from the wrong slot or
// before it was complete shows.
std::uint8_t pattern(int line, int pixel, int plane) {
    return static_cast<std::uint8_t>(line * 7 + pixel * 3 + plane * 85);
}

TEST_F(ConverterThreads, GreyLinesHandedOverByAProducerArriveInOrderPastTheRingsEnd) {
    constexpr int kLines = 250;
    std::thread producer([] {
        for (int n = 0; n < kLines; ++n) {
            const int slot = n % kRingSlots;
            auto& flag = scanner.redSlotEmpty[slot];
            while (flag.load(std::memory_order_acquire) == 0) waitWhileFlag(flag, 0);
            std::uint8_t* raw = scanner.lineRing + slot * scanner.rawLinePixels;
            for (int p = 0; p < 64; ++p) raw[p] = pattern(n, p, 0);
            publishFlag(flag, 0);
        }
    });
    Bytes line(64);
    for (int n = 0; n < kLines; ++n) {
        ASSERT_EQ(ConvertGreyLine(line.data()), 1);
        for (int p = 0; p < 64; ++p) ASSERT_EQ(line[p], pattern(n, p, 0)) << n << "/" << p;
    }
    producer.join();
    EXPECT_EQ(scanner.readLineIndex, kLines);
}

TEST_F(ConverterThreads, ColourLinesBecomeConvertibleOnlyWhenAllThreePlanesArrived) {
    constexpr int kLines = 230;
    std::thread producer([] {
        for (int n = 0; n < kLines; ++n) {
            const int slot = n % kRingSlots;
            // Delivery order: blue, green, red, each plane handed over on its own.
            struct Plane {
                SlotFlags* flags;
                std::array<std::uint8_t*, kRingSlots>* lines;
                int index;
            };
            for (const Plane plane : {Plane{&scanner.blueSlotEmpty, &scanner.blueLines, 2},
                                      Plane{&scanner.greenSlotEmpty, &scanner.greenLines, 1},
                                      Plane{&scanner.redSlotEmpty, &scanner.redLines, 0}}) {
                auto& flag = (*plane.flags)[slot];
                while (flag.load(std::memory_order_acquire) == 0) waitWhileFlag(flag, 0);
                std::uint8_t* raw = (*plane.lines)[slot];
                for (int p = 0; p < 64; ++p) raw[p] = pattern(n, p, plane.index);
                publishFlag(flag, 0);
            }
        }
    });
    Bytes line(3 * 64);
    for (int n = 0; n < kLines; ++n) {
        ASSERT_EQ(ConvertColour24Line(line.data()), 1);
        for (int p = 0; p < 64; ++p)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(line[3 * p + c], pattern(n, p, c)) << n << "/" << p << "/" << c;
    }
    producer.join();
}

TEST_F(ConverterThreads, StopRequestWhileAMonoConverterWaitsReturnsOneAndLeavesTheLine) {
    later([] { scanner.stopRequested.store(1, std::memory_order_release); });
    Bytes line(64, 0xCC);
    const auto start = Clock::now();
    EXPECT_EQ(ConvertLineartLine(line.data()), 1);
    EXPECT_LT(Clock::now() - start, kHangLimit);
    EXPECT_EQ(line, Bytes(64, 0xCC));
    EXPECT_EQ(scanner.readLineIndex, 0);
}

TEST_F(ConverterThreads, StopRequestWhileAColourConverterWaitsDeliversTheSlot) {
    scanner.blueSlotEmpty[0].store(0);  // blue arrived, green and red not yet
    later([] { scanner.stopRequested.store(1, std::memory_order_release); });
    Bytes line(6 * 64, 0xCC);
    const auto start = Clock::now();
    EXPECT_EQ(ConvertColour48Line(line.data()), 1);
    EXPECT_LT(Clock::now() - start, kHangLimit);
    EXPECT_EQ(scanner.readLineIndex, 1);
    EXPECT_EQ(scanner.blueSlotEmpty[0].load(), 1);
}

TEST_F(ConverterThreads, FailureWhileWaitingReturnsZeroAndWritesNothing) {
    scanner.greenSlotEmpty[0].store(0);
    later([] { scanner.acquisitionFailed.store(1, std::memory_order_release); });
    Bytes line(3 * 64, 0xCC);
    const auto start = Clock::now();
    EXPECT_EQ(ConvertColour24Line(line.data()), 0);
    EXPECT_LT(Clock::now() - start, kHangLimit);
    EXPECT_EQ(line, Bytes(3 * 64, 0xCC));
    EXPECT_EQ(scanner.readLineIndex, 0);
    EXPECT_EQ(scanner.greenSlotEmpty[0].load(), 0);  // still the converter's to empty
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
