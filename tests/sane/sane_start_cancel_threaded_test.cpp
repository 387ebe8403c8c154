// sane_cancel from another thread at any moment of sane_start, round after round on a fast ideal scanner: sane_start answers CANCELLED or GOOD (and a cancel then ends the frame), never crashes or hangs, and the next scan works.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sane/sane_backend_support.h"

namespace {

using namespace rmspi::test;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Simulated clock (the tests' own, followed by the library the backend loads): every
// sane_start shades, two captures with a 100 ms pause each, which would cost 200 ms of real
// time a round; nothing here is about real time. The cancel's delay is spun on the real
// clock, which a sleep through the library's clock would not be.
void spin(nanoseconds duration) {
    const auto end = SteadyClock::now() + duration;
    while (SteadyClock::now() < end) {
    }
}

// As many rounds as fit the CI's time: each starts two scans, a few milliseconds under
// AddressSanitizer, tens of them under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 400;
#else
constexpr int kRounds = 2000;
#endif

// A small window at 50 dpi keeps each start short: 16 x 10 pixels.
constexpr int kWidthUnits = 100;
constexpr int kHeightUnits = 60;

class SaneStartCancel : public ::testing::Test, public SaneSession {
protected:
    // No trace: thousands of starts would write hundreds of megabytes of it.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(openWith(idealPageConfig("trace=/dev/null"))); }

    static ExpectedScan grayScan() {
        ExpectedScan s;
        s.mode = "Gray";
        s.resolution = 50;
        s.left = 40;
        s.top = 30;
        return s;
    }

    // A whole scan after whatever came before: sane_start GOOD, the page to the end of file,
    // then the cancel a frontend sends after every scan. Empty when all was as it should be.
    std::string scanWhole(const std::vector<std::uint8_t>& expected, int bytesPerLine) {
        const SANE_Status started = sane.start(handle);
        if (started != SANE_STATUS_GOOD) return std::string("sane_start answered ") + sane.strstatus(started);
        std::vector<std::uint8_t> image;
        const SANE_Status end = readAll(image, 4096);
        sane.cancel(handle);
        if (end != SANE_STATUS_EOF) return std::string("sane_read answered ") + sane.strstatus(end);
        const std::string difference = firstDifference(image, expected, bytesPerLine);
        return difference.empty() ? std::string() : "image: " + difference;
    }
};

// sane_cancel during sane_start ends the start with CANCELLED: the backend's helper thread
// calls StopScan, which cancels the library's StartScan (or, come before it, stops what there
// is). A cancel that comes before sane_start has begun belongs to no scan (sane_start clears
// it) and sane_start answers GOOD; so does one that comes after sane_start has answered, which
// the next call acts on. Either way a GOOD frame is ended by a cancel (sane_read then answers
// CANCELLED), and the next sane_start works and delivers the page. Nothing else: no other
// status, no crash, no hang.
TEST_F(SaneStartCancel, ACancelAnywhereInTheStartEndsItAndTheNextScanWorks) {
    const ExpectedScan s = grayScan();
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kHeightUnits));
    SANE_Parameters p{};
    ASSERT_EQ(sane.getParameters(handle, &p), SANE_STATUS_GOOD);
    const std::vector<std::uint8_t> expected = expectedImage(s, p);
    ASSERT_EQ(scanWhole(expected, p.bytes_per_line), "");  // the first start calibrates

    // The cancels come from an eighth of a start before it to half a start after its end.
    nanoseconds startTime{0};
    for (int i = 0; i < 3; ++i) {
        const auto before = SteadyClock::now();
        ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
        startTime = std::max(startTime, nanoseconds(SteadyClock::now() - before));
        std::vector<std::uint8_t> image;
        ASSERT_EQ(readAll(image, 4096), SANE_STATUS_EOF);
        sane.cancel(handle);
    }

    std::mt19937_64 random(0x5A7Eu);
    const auto upTo = [&random](nanoseconds limit) {
        return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, limit.count())(random));
    };
    std::map<std::string, int> landings;
    std::map<std::string, int> findings;
    std::string first;
    const auto found = [&](int round, const std::string& what) {
        if (findings[what]++ == 0) first += "\n  round " + std::to_string(round) + ": " + what;
    };
    for (int round = 0; round < kRounds; ++round) {
        // Every other round the cancel comes close to the start's beginning, where the
        // backend's helper may call StopScan before the library's StartScan has begun.
        const nanoseconds lead = upTo(startTime / 8);
        const nanoseconds delay = upTo(round % 2 == 0 ? startTime / 4 : startTime * 3 / 2);
        // Running before the start, so that both delays begin together.
        std::atomic<bool> running{false};
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            running.store(true, std::memory_order_release);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            spin(delay);
            sane.cancel(handle);
        });
        while (!running.load(std::memory_order_acquire)) std::this_thread::yield();
        go.store(true, std::memory_order_release);
        spin(lead);
        const SANE_Status started = sane.start(handle);
        canceller.join();

        SANE_Byte byte = 0;
        SANE_Int length = -1;
        if (started == SANE_STATUS_CANCELLED) {
            ++landings["CANCELLED"];
        } else if (started == SANE_STATUS_GOOD) {
            ++landings["GOOD, then cancelled"];
            sane.cancel(handle);
        } else {
            found(round, std::string("sane_start answered ") + sane.strstatus(started));
        }
        const SANE_Status read = sane.read(handle, &byte, 1, &length);
        if (read != SANE_STATUS_CANCELLED || length != 0)
            found(round, std::string("sane_read after the cancel answered ") + sane.strstatus(read));
        if (const std::string problem = scanWhole(expected, p.bytes_per_line); !problem.empty())
            found(round, "the next scan: " + problem);
    }

    std::string text;
    for (const auto& [landing, count] : landings) text += (text.empty() ? "" : "; ") + landing + ": " + std::to_string(count);
    RecordProperty("landings", text);
    std::printf("landings: %s\n", text.c_str());
    EXPECT_TRUE(findings.empty()) << kRounds << " rounds:" << first;
    for (const auto& [what, count] : findings) ADD_FAILURE() << what << ": " << count << " rounds";
}

}  // namespace
