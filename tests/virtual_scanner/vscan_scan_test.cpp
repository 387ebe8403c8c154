// Tests of the virtual scanner's scan engine: what the bulk pipe delivers, and when.
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <ostream>

#include "support/test_support.h"
#include "vscan_test_support.h"

namespace rmspi::usb {
// How a status shows in a failure message: its kind, not the flag it converts to.
[[maybe_unused]] static void PrintTo(IoStatus status, std::ostream* out) {
    static const char* const kNames[] = {"Ok", "Failed", "NoDevice", "Cancelled"};
    *out << kNames[status.kind()];
}
}  // namespace rmspi::usb

namespace vscan::test {
namespace {

using rmspi::usb::IoStatus;
using rmspi::usb::OverlappedRead;

class VscanScan : public ::testing::Test {
protected:
    void configure(const std::string& extra) {
        ASSERT_TRUE(vscan::configure("firmware=running;ideal=1;ready_busy=0;" + extra));
        h = openPipe();
        ASSERT_NE(h, kInvalidHandle);
    }
    std::vector<std::uint8_t> scan(const ScanWindow& w, std::uint32_t chunk = 0) {
        startScan(h, w);
        const std::size_t total = static_cast<std::size_t>(w.rawLines) * w.lineBytes;
        return readStream(h, total, chunk != 0 ? chunk : w.lineBytes);
    }
    DeviceHandle h = kInvalidHandle;
};

TEST_F(VscanScan, ColourLinesArriveBlueGreenRedFromTheRamp) {
    configure("page=ramp");
    // 600 dpi from x 10, motor line 120 (page row 0): line i's raw lines hold (x + 170),
    // (x + 85) and x, mod 256, for blue, green and red.
    const ScanWindow w = makeWindow(10, 120, 64, 3, 600, 600, 4, 3);
    const auto data = scan(w);
    ASSERT_EQ(data.size(), 3u * 3 * 64);
    for (int line = 0; line < 3; ++line) {
        for (int k = 0; k < 3; ++k) {
            const int shift = (2 - k) * 85;  // blue first
            for (int p = 0; p < 64; ++p)
                ASSERT_EQ(data[(line * 3 + k) * 64 + p], (10 + p + shift) & 255) << line << " " << k << " " << p;
        }
    }
}

TEST_F(VscanScan, OneColourScanIsGreenAtTheSelectedPixels) {
    configure("page=ramp");
    // 300 dpi: every other sensor pixel from x 100, then the forced last pixel.
    const ScanWindow w = makeWindow(100, 200, 100, 10, 300, 300, 2, 5);
    ASSERT_EQ(w.lineBytes, 64);
    const auto data = scan(w);
    ASSERT_EQ(data.size(), 5u * 64);
    for (int line = 0; line < 5; ++line) {
        for (int p = 0; p < 63; ++p) ASSERT_EQ(data[line * 64 + p], (100 + 2 * p + 85) & 255);
        ASSERT_EQ(data[line * 64 + 63], (100 + 125 + 85) & 255);  // forced pixel at offset 125
    }
}

TEST_F(VscanScan, LinesFollowTheVerticalRuleAndGoOnPastTheSpan) {
    configure("page=chart");
    // The chart's coordinate band holds green = page y mod 256 (rows 64..663, x >= 64).
    // 300 dpi over 10 spanned lines selects 5, the window asks for 8: lines 0, 2, .. 14.
    const ScanWindow w = makeWindow(1000, 120 + 300, 64, 10, 600, 300, 2, 8);
    const auto data = scan(w);
    ASSERT_EQ(data.size(), 8u * 64);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(data[k * 64], (300 + 2 * k) & 255) << k;
    // 150 dpi: every fourth line.
    const ScanWindow q = makeWindow(1000, 120 + 300, 64, 8, 600, 150, 2, 3);
    const auto quarter = scan(q);
    ASSERT_EQ(quarter.size(), 3u * 64);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(quarter[k * 64], (300 + 4 * k) & 255) << k;
}

struct GeometryCase {
    std::uint16_t x, y, width, xRes, yRes;
    int colourCode;
    std::uint16_t lines;
    std::uint8_t flags20, flags21;  // byte 21 bit 0 is the dark bit
    bool adapterView;               // what the lamp rule gives for these flags and y
};

class VscanScanGeometry : public VscanScan, public ::testing::WithParamInterface<GeometryCase> {};

// The stream equals what the bed model says for every selected pixel and line.
TEST_P(VscanScanGeometry, StreamMatchesTheBed) {
    configure("page=chart;ta_page=chart");
    const auto& c = GetParam();
    ScanWindow w = makeWindow(c.x, c.y, c.width, 40, c.xRes, c.yRes, c.colourCode, c.lines);
    w.flags20 = c.flags20;
    w.flags21 = c.flags21;
    const auto expected = expectedStream(w, c.adapterView);
    ASSERT_EQ(scan(w, 1000), expected);  // reads that do not line up with raw lines
}

INSTANTIATE_TEST_SUITE_P(
    Windows, VscanScanGeometry,
    ::testing::Values(GeometryCase{0, 100, 640, 600, 600, 4, 30, 0, 0, false},     // strip into glass
                      GeometryCase{300, 700, 1000, 300, 300, 4, 12, 1, 0, false},
                      GeometryCase{57, 1300, 2000, 100, 75, 4, 7, 0, 0, false},
                      GeometryCase{2000, 2500, 700, 150, 600, 2, 33, 0, 0, false},
                      GeometryCase{4864, 7100, 300, 600, 50, 4, 4, 0, 0, false},  // lid, last sensor pixel
                      GeometryCase{0, 4000, 5100, 600, 600, 4, 2, 0, 1, false},   // dark
                      GeometryCase{1600, 100, 400, 600, 300, 4, 20, 2, 0, true},  // adapter, strip into film
                      GeometryCase{1700, 3000, 1200, 75, 150, 2, 9, 2, 0, true},
                      GeometryCase{1650, 3000, 600, 600, 600, 4, 5, 0, 8, true},  // adapter by byte 21
                      GeometryCase{1600, 119, 400, 600, 600, 4, 80, 7, 0, false}, // target's lamp on the strip
                      GeometryCase{1600, 120, 400, 600, 600, 4, 80, 7, 0, true},  // target's lamp beyond it
                      GeometryCase{1600, 2000, 400, 600, 600, 4, 3, 4, 0, false}, // bit 2 alone: LEDs
                      GeometryCase{1700, 500, 400, 600, 600, 4, 3, 2, 1, true})); // adapter, lamp off

TEST_F(VscanScan, IdealValuesOfStripLidSensorEndAndAdapter) {
    configure("page=grey:40;ta_page=grey:90");
    EXPECT_EQ(vscan::idealRaw(Colour::Red, 10, 119, true), 255);     // strip
    EXPECT_EQ(vscan::idealRaw(Colour::Red, 10, 120, true), 40);      // page
    EXPECT_EQ(vscan::idealRaw(Colour::Red, 10, 120 + 7020, true), 255);  // lid below the page
    EXPECT_EQ(vscan::idealRaw(Colour::Red, 5183, 500, true), 40);
    EXPECT_EQ(vscan::idealRaw(Colour::Red, 5184, 500, true), 0);     // no sensor
    EXPECT_EQ(vscan::idealRaw(Colour::Red, 10, 500, false), 0);      // lamp off
    EXPECT_EQ(vscan::idealRaw(Colour::Blue, 1699, 500, true, true), 255);  // clear adapter
    EXPECT_EQ(vscan::idealRaw(Colour::Blue, 1700, 500, true, true), 90);
    EXPECT_EQ(vscan::idealRaw(Colour::Blue, 1700, 119, true, true), 255);
    EXPECT_EQ(vscan::pageValue(Colour::Green, -1, 0), 255);
    EXPECT_EQ(vscan::pageValue(Colour::Green, 0, 0), 40);
}

TEST_F(VscanScan, PageFilesAreReadAtSixHundredDpi) {
    // A 3 x 2 colour PNM: pixel (x, y) = (10x + y, 100 + x, 200 + y).
    std::string pnm = "P6\n# test page\n3 2\n255\n";
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) pnm += {char(10 * x + y), char(100 + x), char(200 + y)};
    const auto path = rmspi::test::writeScratchFile("page.ppm", pnm);
    const auto grey = rmspi::test::writeScratchFile("grey.pgm", "P2 2 1 1000 0 1000");
    configure("page=" + path + ";ta_page=" + grey);
    EXPECT_EQ(vscan::pageSize(), (std::pair<int, int>{3, 2}));
    EXPECT_EQ(vscan::pageValue(Colour::Red, 2, 1), 21);
    EXPECT_EQ(vscan::pageValue(Colour::Green, 2, 1), 102);
    EXPECT_EQ(vscan::pageValue(Colour::Blue, 2, 1), 201);
    EXPECT_EQ(vscan::pageValue(Colour::Blue, 3, 1), 255);  // lid beyond the page
    EXPECT_EQ(vscan::pageValue(Colour::Red, 0, 0, true), 0);
    EXPECT_EQ(vscan::pageValue(Colour::Red, 1, 0, true), 255);
    const ScanWindow w = makeWindow(0, 121, 4, 1, 600, 600, 4, 1);
    const auto data = scan(w);
    ASSERT_EQ(data.size(), 3u * 64);
    EXPECT_EQ(data[0], 201);        // blue of (0,1)
    EXPECT_EQ(data[64 + 1], 101);   // green of (1,1)
    EXPECT_EQ(data[128 + 2], 21);   // red of (2,1)
    EXPECT_EQ(data[128 + 3], 255);  // lid
}

TEST_F(VscanScan, PngPagesAreRead) {
    // 3 x 2 RGB: pixel (x, y) = (x + 10y, 50 + x, 250 - y).
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) rgb.insert(rgb.end(), {std::uint8_t(x + 10 * y), std::uint8_t(50 + x), std::uint8_t(250 - y)});
    const std::string path = rmspi::test::scratchDir() + "/page.png";
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 3;
    image.height = 2;
    image.format = PNG_FORMAT_RGB;
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr), 0);
    configure("page=" + path);
    EXPECT_EQ(vscan::pageSize(), (std::pair<int, int>{3, 2}));
    EXPECT_EQ(vscan::pageValue(Colour::Red, 2, 1), 12);
    EXPECT_EQ(vscan::pageValue(Colour::Green, 1, 0), 51);
    EXPECT_EQ(vscan::pageValue(Colour::Blue, 0, 1), 249);
    EXPECT_EQ(vscan::idealRaw(Colour::Red, 2, 121, true), 12);
}

TEST_F(VscanScan, StreamEndsAfterTheRawLinesAndShortensTheLastRead) {
    configure("page=white");
    const ScanWindow w = makeWindow(0, 200, 64, 3, 600, 600, 4, 3);  // 9 raw lines of 64
    startScan(h, w);
    std::vector<std::uint8_t> buffer(1000);
    auto first = readOnce(h, buffer.data(), 512);
    EXPECT_TRUE(first.succeeded);
    EXPECT_EQ(first.transferred, 512u);
    auto rest = readOnce(h, buffer.data(), 1000);  // asks for more than remains
    EXPECT_TRUE(rest.succeeded);
    EXPECT_EQ(rest.transferred, 9u * 64 - 512);
    // Nothing more comes: a further read stays in flight until cancelled.
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(h, buffer.data(), 64, read));
    EXPECT_FALSE(read.event.wait(50));
    std::uint32_t n = 0;
    EXPECT_FALSE(driver().overlappedResult(h, read, &n, false));
    driver().cancelRead(h, read);
    EXPECT_EQ(read.completed.load(), 1u);
    EXPECT_FALSE(driver().overlappedResult(h, read, &n, true));
    EXPECT_EQ(vscan::status().linesThisScan, 9u);
}

TEST_F(VscanScan, EndScanDiscardsTheRestAndTheNextScanStartsAfresh) {
    configure("page=ramp;stall_after=2");  // the stall keeps a read part-filled
    const ScanWindow w = makeWindow(0, 300, 64, 10, 600, 600, 2, 10);
    startScan(h, w);
    std::vector<std::uint8_t> buffer(100);
    ASSERT_EQ(readOnce(h, buffer.data(), 64).transferred, 64u);
    ASSERT_EQ(readOnce(h, buffer.data(), 32).transferred, 32u);
    OverlappedRead partial;
    ASSERT_TRUE(driver().startRead(h, buffer.data(), 64, partial));  // gets the line's other half only
    EXPECT_FALSE(partial.event.wait(20));
    EXPECT_EQ(command(h, request(66)), 0);
    // The stream ended: the part-filled read completes with what it had.
    ASSERT_TRUE(partial.event.wait(1000));
    std::uint32_t n = 0;
    EXPECT_TRUE(driver().overlappedResult(h, partial, &n, false));
    EXPECT_EQ(n, 32u);
    OverlappedRead next;
    ASSERT_TRUE(driver().startRead(h, buffer.data(), 64, next));
    EXPECT_FALSE(next.event.wait(20));
    startScan(h, w);
    ASSERT_TRUE(next.event.wait(1000));
    EXPECT_TRUE(driver().overlappedResult(h, next, &n, false));
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(buffer[1], (1 + 85) & 255);
    EXPECT_EQ(vscan::status().linesThisScan, 1u);
}

TEST_F(VscanScan, DataWaitsForTheCarriage) {
    ASSERT_TRUE(vscan::configure("firmware=running;ideal=1;ready_busy=3"));
    h = openPipe();
    ASSERT_EQ(command(h, windowBlock(makeWindow(0, 300, 64, 4, 600, 600, 2, 4))), 0);
    ASSERT_EQ(command(h, request(67)), 0);
    std::vector<std::uint8_t> buffer(64);
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(h, buffer.data(), 64, read));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(read.event.wait(10)) << i;
        EXPECT_EQ(command(h, request(53)), 1) << i;
    }
    ASSERT_TRUE(read.event.wait(1000));
    EXPECT_EQ(command(h, request(53)), 0);
    EXPECT_EQ(command(h, request(53)), 0);
    // The next start moves the carriage again.
    ASSERT_EQ(command(h, request(67)), 0);
    EXPECT_EQ(command(h, request(53)), 1);
}

TEST_F(VscanScan, ReadsCompleteInTheOrderStarted) {
    configure("page=ramp");
    std::vector<std::uint8_t> a(64), b(64), c(64);
    OverlappedRead ra, rb, rc;
    ASSERT_TRUE(driver().startRead(h, a.data(), 64, ra));
    ASSERT_TRUE(driver().startRead(h, b.data(), 64, rb));
    ASSERT_TRUE(driver().startRead(h, c.data(), 64, rc));
    EXPECT_FALSE(driver().startRead(h, c.data(), 64, rc));  // already in flight
    EXPECT_FALSE(ra.event.wait(10));
    // Stream of three one-colour lines at 300 dpi horizontally: pixel 0 values differ by line?
    // The ramp is the same on every line, so tell the reads apart by x origin instead: one
    // line per scan, three scans.
    for (std::uint16_t x : {0, 1, 2}) startScan(h, makeWindow(x, 300, 64, 1, 600, 600, 2, 1));
    for (auto* r : {&ra, &rb, &rc}) ASSERT_TRUE(r->event.wait(1000));
    EXPECT_EQ(a[0], 85);
    EXPECT_EQ(b[0], 86);
    EXPECT_EQ(c[0], 87);
}

TEST_F(VscanScan, CancelAndCloseNeverTouchTheBufferAgain) {
    configure("page=white");
    std::vector<std::uint8_t> cancelled(64, 0xCD), closed(64, 0xCD);
    OverlappedRead r1, r2;
    const auto other = openPipe();
    ASSERT_TRUE(driver().startRead(h, cancelled.data(), 64, r1));
    ASSERT_TRUE(driver().startRead(other, closed.data(), 64, r2));
    driver().cancelRead(h, r1);
    EXPECT_EQ(r1.completed.load(), 1u);
    std::uint32_t n = 1;
    EXPECT_EQ(driver().overlappedResult(h, r1, &n, true), IoStatus::Cancelled);
    EXPECT_EQ(n, 0u);
    // A close cancels the reads of its handle: they end as cancelled, not as failed.
    ASSERT_TRUE(driver().close(other));
    EXPECT_EQ(r2.completed.load(), 1u);
    EXPECT_EQ(r2.status, IoStatus::Cancelled);
    startScan(h, makeWindow(0, 300, 64, 4, 600, 600, 2, 4));
    std::vector<std::uint8_t> fresh(64);
    EXPECT_TRUE(readOnce(h, fresh.data(), 64).succeeded);
    EXPECT_EQ(fresh[0], 255);
    EXPECT_EQ(cancelled, std::vector<std::uint8_t>(64, 0xCD));
    EXPECT_EQ(closed, std::vector<std::uint8_t>(64, 0xCD));
    // Cancelling a read that already completed changes nothing.
    OverlappedRead done;
    ASSERT_TRUE(driver().startRead(h, fresh.data(), 64, done));
    ASSERT_TRUE(done.event.wait(1000));
    driver().cancelRead(h, done);
    EXPECT_TRUE(driver().overlappedResult(h, done, &n, false));
    EXPECT_EQ(n, 64u);
    // A read that was never started is not waited for.
    OverlappedRead never;
    EXPECT_FALSE(driver().overlappedResult(h, never, &n, true));
}

TEST_F(VscanScan, StallStopsTheStreamInEveryScan) {
    configure("page=white;stall_after=2");
    const ScanWindow w = makeWindow(0, 300, 64, 10, 600, 600, 4, 10);
    for (int round = 0; round < 2; ++round) {
        startScan(h, w);
        std::vector<std::uint8_t> buffer(192);
        EXPECT_EQ(readOnce(h, buffer.data(), 64).transferred, 64u);
        OverlappedRead read;
        ASSERT_TRUE(driver().startRead(h, buffer.data(), 128, read));  // gets 64, then waits
        EXPECT_FALSE(read.event.wait(50));
        driver().cancelRead(h, read);
        std::uint32_t n = 0;
        EXPECT_FALSE(driver().overlappedResult(h, read, &n, true));
        EXPECT_EQ(n, 64u);
        EXPECT_EQ(command(h, request(66)), 0);
    }
}

TEST_F(VscanScan, ShortReadAtTheNthReadOfEveryScan) {
    configure("page=ramp;short_read_at=2");
    const ScanWindow w = makeWindow(0, 300, 128, 4, 600, 600, 2, 4);
    for (int round = 0; round < 2; ++round) {
        startScan(h, w);
        std::vector<std::uint8_t> buffer(128);
        EXPECT_EQ(readOnce(h, buffer.data(), 128).transferred, 128u);
        auto shortRead = readOnce(h, buffer.data(), 128);
        EXPECT_TRUE(shortRead.succeeded);
        EXPECT_EQ(shortRead.transferred, 64u);
        // Nothing is lost: the next read goes on where the short one stopped.
        auto next = readOnce(h, buffer.data(), 128);
        EXPECT_EQ(next.transferred, 128u);
        EXPECT_EQ(buffer[0], (64 + 85) & 255);
        EXPECT_EQ(command(h, request(66)), 0);
    }
}

TEST_F(VscanScan, UnplugAfterRawLinesAndReplugPowerCycled) {
    configure("page=white;flag=U;unplug_after=5;replug=1");
    const ScanWindow w = makeWindow(0, 300, 64, 10, 600, 600, 4, 10);
    startScan(h, w);
    std::vector<std::uint8_t> buffer(64 * 10);
    EXPECT_EQ(readOnce(h, buffer.data(), 64 * 4).transferred, 256u);
    OverlappedRead pending;
    ASSERT_TRUE(driver().startRead(h, buffer.data(), 128, pending));  // line 5 of it, then gone
    ASSERT_TRUE(pending.event.wait(1000));
    std::uint32_t n = 0;
    EXPECT_EQ(driver().overlappedResult(h, pending, &n, false), IoStatus::NoDevice);
    EXPECT_FALSE(vscan::status().present);
    EXPECT_EQ(vscan::status().linesSincePlug, 5u);
    EXPECT_FALSE(exchange(h, 0, request(115)).has_value());
    OverlappedRead after;
    EXPECT_EQ(driver().startRead(h, buffer.data(), 64, after), IoStatus::NoDevice);
    EXPECT_EQ(driver().open(vscan::pipePath(0), true), kInvalidHandle);
    // The next listing finds it again, power-cycled; the old handle stays dead.
    std::string path;
    ASSERT_EQ(driver().interfacePath(0, path), rmspi::usb::EnumStatus::Ok);
    const auto st = vscan::status();
    EXPECT_TRUE(st.present);
    EXPECT_FALSE(st.firmwareRunning);
    EXPECT_EQ(st.driverFlag, 0);
    EXPECT_EQ(st.linesSincePlug, 0u);
    EXPECT_EQ(st.plugCount, 2u);
    EXPECT_FALSE(exchange(h, 0, request(115)).has_value());
    EXPECT_TRUE(driver().close(h));
    const auto fresh = openPipe();
    ASSERT_NE(fresh, kInvalidHandle);
    EXPECT_EQ(exchange(fresh, 1, repeatedGroup(112)).value()[2], 0);
}

TEST_F(VscanScan, UnpluggedWithoutReplugIsNotListed) {
    ASSERT_TRUE(vscan::configure("scanners=2;firmware=running;ideal=1;ready_busy=0;unplug_after=1"));
    h = openPipe(0);
    startScan(h, makeWindow(0, 300, 64, 2, 600, 600, 2, 2));
    std::vector<std::uint8_t> buffer(64);
    EXPECT_TRUE(readOnce(h, buffer.data(), 64).succeeded);  // the line that unplugs it arrives
    EXPECT_FALSE(vscan::status(0).present);
    std::string path;
    ASSERT_EQ(driver().interfacePath(0, path), rmspi::usb::EnumStatus::Ok);
    EXPECT_EQ(path, vscan::memberPath(1));  // member 1 moves up
    EXPECT_EQ(driver().interfacePath(1, path), rmspi::usb::EnumStatus::NoMoreItems);
    EXPECT_FALSE(vscan::status(0).present);
}

// fault_count: each configured fault fires at most N times since plug-in, then the device
// behaves normally. An attempt gives how many times its fault showed: busy replies before the
// real one, or 1 when a command was refused, an exchange failed, a scan's stream stalled or a
// scan's first read came back short.
struct FaultCountCase {
    const char* name;
    std::string config;
    std::vector<int> shown;  // per attempt, in order
};

void PrintTo(const FaultCountCase& c, std::ostream* os) { *os << c.config; }

class VscanFaultCount : public VscanScan, public ::testing::WithParamInterface<FaultCountCase> {
protected:
    int attempt() {
        const std::string& config = GetParam().config;
        if (config.find("busy=") != std::string::npos) {
            int busy = 0;
            while (command(h, request(16)) == 1 && busy < 100) ++busy;
            return busy;
        }
        if (config.find("refuse=") != std::string::npos) return command(h, request(16)) == 2 ? 1 : 0;
        if (config.find("fail_ioctl=") != std::string::npos) return command(h, request(16)) == -1 ? 1 : 0;
        if (config.find("stall_after=") != std::string::npos) {
            startScan(h, makeWindow(0, 300, 64, 4, 600, 600, 2, 4));
            std::vector<std::uint8_t> buffer(64);
            EXPECT_EQ(readOnce(h, buffer.data(), 64).transferred, 64u);
            // A stalled stream is looked at again by every read: still one firing. A read left
            // waiting is cancelled at 50 ms and then fails.
            const bool first = readOnce(h, buffer.data(), 64, 50).succeeded;
            const bool second = readOnce(h, buffer.data(), 64, 50).succeeded;
            EXPECT_EQ(first, second);
            EXPECT_EQ(command(h, request(66)), 0);
            return first ? 0 : 1;
        }
        startScan(h, makeWindow(0, 300, 128, 4, 600, 600, 2, 4));
        std::vector<std::uint8_t> buffer(128);
        const std::uint32_t got = readOnce(h, buffer.data(), 128).transferred;
        EXPECT_EQ(command(h, request(66)), 0);
        return got == 128 ? 0 : 1;
    }
};

TEST_P(VscanFaultCount, FiresAtMostNTimesSincePlugIn) {
    configure("page=white;" + GetParam().config);
    std::vector<int> shown;
    for (std::size_t i = 0; i < GetParam().shown.size(); ++i) shown.push_back(attempt());
    EXPECT_EQ(shown, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VscanFaultCount,
    ::testing::Values(
        // Every busy reply counts: three before the first command, the fourth before the next.
        FaultCountCase{"Busy", "busy=3;fault_count=4", {3, 1, 0, 0}},
        FaultCountCase{"BusyNever", "busy=3;fault_count=0", {0, 0}},
        FaultCountCase{"Refuse", "refuse=16;fault_count=2", {1, 1, 0, 0}},
        FaultCountCase{"FailIoctl", "fail_ioctl=0x228040;fault_count=2", {1, 1, 0, 0}},
        FaultCountCase{"Stall", "stall_after=1;fault_count=2", {1, 1, 0, 0}},
        FaultCountCase{"ShortRead", "short_read_at=1;fault_count=1", {1, 0, 0}},
        FaultCountCase{"Unlimited", "refuse=16", {1, 1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<FaultCountCase>& info) { return std::string(info.param.name); });

// Plugging in again gives every fault its full count back.
TEST_F(VscanScan, FaultCountStartsAgainAtReplug) {
    configure("page=white;refuse=16;fault_count=1;unplug_after=1;replug=1");
    EXPECT_EQ(command(h, request(16)), 2);
    EXPECT_EQ(command(h, request(16)), 0);
    startScan(h, makeWindow(0, 300, 64, 2, 600, 600, 2, 2));
    std::vector<std::uint8_t> buffer(64);
    EXPECT_TRUE(readOnce(h, buffer.data(), 64).succeeded);  // the line that unplugs it
    std::string path;
    ASSERT_EQ(driver().interfacePath(0, path), rmspi::usb::EnumStatus::Ok);
    const DeviceHandle fresh = openPipe();
    ASSERT_NE(fresh, kInvalidHandle);
    ASSERT_TRUE(transferImage(fresh, paddedImage()));
    ASSERT_EQ(command(fresh, request(105)), 0);
    EXPECT_EQ(command(fresh, request(16)), 2);
    EXPECT_EQ(command(fresh, request(16)), 0);
}

}  // namespace
}  // namespace vscan::test
