// Tests of the virtual scanner used from several threads at once, and of its real-time pacing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vscan_test_support.h"
#include "support/test_support.h"

namespace vscan::test {
namespace {

// The scanner's real-time pacing and reads raced from several threads.
[[maybe_unused]] const auto* const realClock = rmspi::test::onRealClock();

using rmspi::usb::OverlappedRead;

TEST(VscanThreaded, ControlTrafficWhileAnotherThreadReadsTheStream) {
    ASSERT_TRUE(vscan::configure("firmware=running;ideal=1;ready_busy=2;page=chart;busy=1"));
    const auto h = openPipe();
    const ScanWindow w = makeWindow(100, 400, 3000, 600, 300, 300, 4, 300);
    const auto expected = expectedStream(w);
    ASSERT_EQ(commandPast(h, windowBlock(w)), 0);
    ASSERT_EQ(commandPast(h, request(67)), 0);

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        // The reader waits for the carriage itself, as the acquisition thread does, through
        // reads that stay pending until the host thread's ready queries move it.
        received = readStream(h, expected.size(), 5 * w.lineBytes / 2);
    });
    std::atomic<int> failures{0};
    for (int i = 0; i < 400; ++i) {
        if (commandPast(h, request(i % 2 ? 53 : 115)) != 0) ++failures;
    }
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(received, expected);
}

TEST(VscanThreaded, RealtimeDeliversLinesInOrderAtTheirPace) {
    // One raw line every 300 ms: when a read completes, the next one is still waiting.
    ASSERT_TRUE(vscan::configure("firmware=running;ideal=1;ready_busy=0;page=ramp;speed=realtime;line_us=300000"));
    const auto h = openPipe();
    startScan(h, makeWindow(0, 300, 64, 3, 600, 600, 2, 3));
    std::array<std::vector<std::uint8_t>, 3> buffers;
    std::array<OverlappedRead, 3> reads;
    for (int i = 0; i < 3; ++i) {
        buffers[i].resize(64);
        ASSERT_TRUE(driver().startRead(h, buffers[i].data(), 64, reads[i]));
    }
    EXPECT_EQ(reads[0].completed.load(), 0u);  // not before the first line time
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reads[i].event.wait(30000)) << i;  // generous: only catches a hang
        if (i + 1 < 3) {
            EXPECT_EQ(reads[i + 1].completed.load(), 0u) << i;
        }
        std::uint32_t n = 0;
        EXPECT_TRUE(driver().overlappedResult(h, reads[i], &n, false));
        EXPECT_EQ(n, 64u);
    }
}

TEST(VscanThreaded, BusThroughputPacesLargeLines) {
    // 5120-byte lines over a 0.02 MB/s bus take 256 ms each, far longer than the sensor's 1 ms.
    ASSERT_TRUE(vscan::configure("firmware=running;ideal=1;ready_busy=0;page=white;speed=realtime;"
                                 "line_us=1000;bus_mbps=0.02"));
    const auto h = openPipe();
    startScan(h, makeWindow(0, 300, 5120, 2, 600, 600, 2, 2));
    std::vector<std::uint8_t> a(5120), b(5120);
    OverlappedRead ra, rb;
    ASSERT_TRUE(driver().startRead(h, a.data(), 5120, ra));
    ASSERT_TRUE(driver().startRead(h, b.data(), 5120, rb));
    ASSERT_TRUE(ra.event.wait(30000));
    EXPECT_EQ(rb.completed.load(), 0u);
    ASSERT_TRUE(rb.event.wait(30000));
    EXPECT_EQ(b[0], 255);
}

TEST(VscanThreaded, CancelRacesWithRealtimeCompletion) {
    ASSERT_TRUE(vscan::configure("firmware=running;ideal=1;ready_busy=0;page=white;speed=realtime;line_us=200"));
    const auto h = openPipe();
    startScan(h, makeWindow(0, 300, 64, 4000, 600, 150, 2, 4000));
    std::atomic<bool> stop{false};
    std::atomic<int> completed{0}, cancelled{0};
    auto worker = [&] {
        std::vector<std::uint8_t> buffer(64);
        for (int i = 0; i < 300 && !stop; ++i) {
            OverlappedRead read;
            if (!driver().startRead(h, buffer.data(), 64, read)) continue;
            if (i % 3 == 0) driver().cancelRead(h, read);
            else read.event.wait(5000);
            driver().cancelRead(h, read);
            std::uint32_t n = 0;
            if (driver().overlappedResult(h, read, &n, true)) {
                EXPECT_EQ(n, 64u);
                ++completed;
            } else {
                ++cancelled;
            }
        }
    };
    std::thread one(worker), two(worker);
    // Meanwhile the host thread keeps asking the scanner.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(command(h, request(115)), 0);
    one.join();
    two.join();
    EXPECT_GT(completed.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_TRUE(driver().close(h));
}

}  // namespace
}  // namespace vscan::test
