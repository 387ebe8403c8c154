// Tests of _Open and _Close through the exports: opening, the firmware check, failures, reconnects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "state/scanner_state.h"
#include "protocol/control_exchange.h"
#include "rmspi.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"
#include "usb/device_access.h"
#include "virtual_scanner/firmware_image.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::hexBytes;
using test::readTrace;
using test::traceControls;

// Asks through the export, as a host would. The call itself answers 1 whether or not a scanner is
// open, so the state has to be read from the record.
std::uint16_t deviceStatus() {
    RmspiDeviceStatus record{};
    EXPECT_EQ(GetDeviceStatus(&record), 1);
    return record.status;
}

// Counts firmware downloads by their "fw" lines in the trace.
std::size_t transfers(const std::string& trace) {
    std::size_t n = 0;
    for (const auto& line : readTrace(trace)) n += line[0] == "fw" ? 1 : 0;
    return n;
}

// The events of the trace reduced to a readable script: "open", "close", "fw",
// "ch2 read", "ch2 write U", "probe", "cmd N" (channel 0 code N), busy replies left out.
std::vector<std::string> script(const std::string& trace) {
    std::vector<std::string> events;
    // This loop drops neither the interface opens of a listing nor busy repeats; the scripts
    // expected below rely on pipeTraffic having left them out.
    for (const auto& line : test::pipeTraffic(trace)) {
        if (line[0] == "open" || line[0] == "close" || line[0] == "fw") {
            events.push_back(line[0]);
        } else if (line[0] == "ctl" && line.size() == 4) {
            // Control lines hold the channel, the request and the reply in fields 1 to 3. On
            // channel 2 a first request byte of 0 is a flag read; otherwise it is a write with the
            // new flag in byte 2.
            const Bytes request = hexBytes(line[2]);
            if (line[1] == "2")
                events.push_back(request[0] == 0 ? "ch2 read"
                                                 : "ch2 write " + std::string(1, char(request[2])));
            else if (line[1] == "1")
                events.push_back(request[0] == 112 ? "probe" : "ch1 " + std::to_string(request[0]));
            else
                events.push_back("cmd " + std::to_string(request[0]));
        }
    }
    return events;
}

// Scratch Windows directory holding `image` as the firmware file (none when `image` is null).
void useScratchWindir(const Bytes* image) {
    // The unrelated other.txt makes the directory exist even without an image, so the missing case
    // tests a missing file and not a missing directory. RMSPI_WINDIR has to be set before _Open
    // looks for the image.
    const std::string windir = test::scratchDir() + "/windir";
    if (image != nullptr)
        test::writeScratchFile("windir/system32/drivers/rmfw.usb", *image);
    else
        test::writeScratchFile("windir/other.txt", std::string("x"));
    setenv("RMSPI_WINDIR", windir.c_str(), 1);
}


TEST(Open, StatusBeforeOpenAndAfterClose) {
    test::useVirtualScanner("");
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
    // With nothing open _Close hands back lastResult as it stands, here 0; closing an open scanner
    // answers 1.
    EXPECT_EQ(_Close(), 0);  // nothing open: the initial lastResult
    ASSERT_EQ(_Open(), 1);
    EXPECT_EQ(deviceStatus(), StatusOk);
    EXPECT_EQ(_Close(), 1);
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
    EXPECT_EQ(scanner.session.deviceHandle, usb::kInvalidHandle);
}

TEST(Open, FlagNotUDownloadsThenWritesU) {
    const std::string trace = test::useVirtualScanner("flag=0;firmware=absent");
    ASSERT_EQ(_Open(), 1);
    EXPECT_EQ(scanner.session.lastResult.load(), 1);
    // A flag other than 'U' leads straight to the download, without a probe. Code 105 then starts
    // the firmware, and 'U' is written last, after the start has succeeded.
    EXPECT_EQ(script(trace),
              (std::vector<std::string>{"open", "ch2 read", "fw", "cmd 105", "ch2 write U"}));
    const auto status = vscan::status();
    EXPECT_TRUE(status.firmwareRunning);
    EXPECT_EQ(status.driverFlag, 'U');
}

TEST(Open, FlagUWithFirmwareRunningDownloadsNothing) {
    const std::string trace = test::useVirtualScanner("flag=U;firmware=running");
    ASSERT_EQ(_Open(), 1);
    // The flag alone is not trusted: 'U' leads to a probe, and the download is skipped because the
    // probe finds the firmware running.
    EXPECT_EQ(script(trace), (std::vector<std::string>{"open", "ch2 read", "probe"}));
    EXPECT_EQ(vscan::status().firmwareTransfers, 0u);
}

TEST(Open, FlagUWithoutFirmwareDownloadsAndLeavesTheFlag) {
    const std::string trace = test::useVirtualScanner("flag=U;firmware=absent");
    ASSERT_EQ(_Open(), 1);
    // The probe finds no firmware, so the image is sent and started. There is no flag write at the
    // end because the flag already reads 'U'.
    EXPECT_EQ(script(trace),
              (std::vector<std::string>{"open", "ch2 read", "probe", "fw", "cmd 105"}));
    EXPECT_TRUE(vscan::status().firmwareRunning);
}

TEST(Open, UnreadableFlagStaysOpenWithResultZero) {
    // Control code 0x228054 carries the flag read. Result 0 does not mean closed here: the caller
    // still holds an open scanner, which GetDeviceStatus reveals.
    const std::string trace = test::useVirtualScanner("flag=0;firmware=running;fail_ioctl=0x228054");
    EXPECT_EQ(_Open(), 0);
    EXPECT_EQ(scanner.session.lastResult.load(), 0);
    // The failed read leaves 'U': probe, firmware runs, nothing downloaded, scanner open.
    EXPECT_EQ(deviceStatus(), StatusOk);
    EXPECT_EQ(transfers(trace), 0u);
}

TEST(Open, UnreadableFlagWithoutFirmwareStillDownloads) {
    // The device's flag is 0, but after the failed read the library goes on as if it were 'U'. The
    // probe then finds no firmware, which is what brings about the download.
    test::useVirtualScanner("flag=0;firmware=absent;fail_ioctl=0x228054");
    EXPECT_EQ(_Open(), 0);
    EXPECT_EQ(deviceStatus(), StatusOk);
    EXPECT_TRUE(vscan::status().firmwareRunning);
}

TEST(Open, FailedFlagWriteStaysOpenWithResultZero) {
    // Control code 0x228050 carries the flag write, the last step of the opening. By then the
    // firmware is running, so only the result tells of the failure and the pipe stays open.
    test::useVirtualScanner("flag=0;fail_ioctl=0x228050");
    EXPECT_EQ(_Open(), 0);
    EXPECT_EQ(deviceStatus(), StatusOk);
    EXPECT_TRUE(vscan::status().firmwareRunning);
}

TEST(Open, NoScannerGivesUpAfterThirtyTries) {
    test::useVirtualScanner("scanners=0");
    EXPECT_EQ(_Open(), 0);
    // The failed open must store its 0 in lastResult as well as return it. The number of tries is
    // counted in MakesThirtyTriesOfOneAttemptEach.
    EXPECT_EQ(scanner.session.lastResult.load(), 0);
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
}

TEST(Open, UnopenableScannerGivesUpAfterThirtyTries) {
    const std::string trace = test::useVirtualScanner("scanners=1;unopenable=0");
    std::uint32_t retries = 0;
    EXPECT_EQ(_Open(), 0);
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
    // No pipe was opened, so there is nothing to close and no flag read either.
    EXPECT_TRUE(script(trace).empty());
    // _Open set the one-attempt count that every open uses.
    usb::AccessRetryCount(1, &retries);
    EXPECT_EQ(retries, 1u);
}

TEST(Open, MakesThirtyTriesOfOneAttemptEach) {
    // Member 0 cannot be opened; every attempt's listing opens member 1's interface once,
    // which counts the attempts.
    const std::string trace = test::useVirtualScanner("scanners=2;unopenable=0");
    // Thirty tries of one attempt each give 30 listings. A higher attempt count per open would
    // multiply that number, so this check guards both values.
    EXPECT_EQ(_Open(), 0);
    std::size_t listings = 0;
    // Only opens of member 1's interface path count; other trace lines, such as the matching
    // closes, would spoil the one-per-attempt count.
    for (const auto& line : readTrace(trace))
        listings += line.size() == 2 && line[0] == "open" && line[1] == vscan::memberPath(1) ? 1 : 0;
    EXPECT_EQ(listings, 30u);
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
}

TEST(Open, RefusedFirmwareStartClosesTheScanner) {
    const std::string trace = test::useVirtualScanner("refuse=105");
    EXPECT_EQ(_Open(), 0);
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
    // The image has been sent but never started, so the flag is not set to 'U' and the pipe is
    // given back. A 'U' left here would claim a download that did not take effect.
    EXPECT_EQ(script(trace),
              (std::vector<std::string>{"open", "ch2 read", "fw", "cmd 105", "close"}));
}

// Firmware files in a scratch Windows directory.
struct FirmwareFile {
    const char* name;
    long size;        // -1: no file; 0: empty
    bool validImage;  // a valid image of that size
    // Expected return value of _Open; 1 also means that the firmware must be running afterwards.
    int result;
};

class OpenWithFirmwareFile : public ::testing::TestWithParam<FirmwareFile> {};

TEST_P(OpenWithFirmwareFile, ResultAndTransfer) {
    const FirmwareFile file = GetParam();
    const std::string trace = test::useVirtualScanner("flag=0");
    Bytes image;
    // Size -1 leaves the image unused and a null pointer goes to useScratchWindir, while size 0
    // writes a real but empty file. Without validImage the bytes would be a plain 0x11 fill.
    if (file.size >= 0)
        image = file.validImage ? vscan::firmware::buildImage(static_cast<std::size_t>(file.size))
                                : Bytes(static_cast<std::size_t>(file.size), 0x11);
    useScratchWindir(file.size >= 0 ? &image : nullptr);
    EXPECT_EQ(_Open(), file.result);
    EXPECT_EQ(vscan::status().firmwareRunning, file.result == 1);
    if (file.result == 1) {
        EXPECT_EQ(deviceStatus(), StatusOk);
        EXPECT_EQ(script(trace),
                  (std::vector<std::string>{"open", "ch2 read", "fw", "cmd 105", "ch2 write U"}));
    } else {
        // Nothing reached the device but the flag read; the pipe was closed again.
        EXPECT_EQ(deviceStatus(), StatusNotOpen);
        EXPECT_EQ(script(trace), (std::vector<std::string>{"open", "ch2 read", "close"}));
    }
}

// 16320 bytes is the largest image accepted. The 16321-byte one is built as a valid image too, so
// its size is the only reason left for turning it down.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenWithFirmwareFile,
    ::testing::Values(FirmwareFile{"missing", -1, false, 0}, FirmwareFile{"empty", 0, false, 0},
                      FirmwareFile{"largest", 16320, true, 1},
                      FirmwareFile{"oneByteTooLong", 16321, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Open, BusyRepliesBeforeEveryAnswer) {
    const std::string trace = test::useVirtualScanner("busy=2");
    ASSERT_EQ(_Open(), 1);
    // Every exchange went out three times with the same request: two busy replies, then
    // the answer.
    const auto lines = traceControls(trace);
    // Whole groups of three keep the i + 1 and i + 2 accesses below in range. An empty trace would
    // pass this check and skip the loop, hence the next one.
    ASSERT_EQ(lines.size() % 3, 0u);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_EQ(lines[i][2], lines[i + 1][2]);
        EXPECT_EQ(lines[i][2], lines[i + 2][2]);
        // A reply whose first byte is 1 means busy, so the first two of a group must start with it
        // and the third must not.
        EXPECT_EQ(hexBytes(lines[i][3])[0], 1);
        EXPECT_EQ(hexBytes(lines[i + 1][3])[0], 1);
        EXPECT_NE(hexBytes(lines[i + 2][3])[0], 1);
    }
    EXPECT_EQ(script(trace),
              (std::vector<std::string>{"open", "ch2 read", "fw", "cmd 105", "ch2 write U"}));
}

TEST(Open, BusyStormFailsAndCloses) {
    // The storm outlasts any test; the bound is shortened so that it is reached.
    test::useVirtualScanner("busy=1000000;trace=/dev/null");
    // With a million busy replies per answer only the time limit can end the exchange; 200 ms
    // keeps the test short. The open must then give the pipe back with no firmware started.
    rmspi::testing::setBusyLimitMs(200);
    EXPECT_EQ(_Open(), 0);
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
    EXPECT_FALSE(vscan::status().firmwareRunning);
}

TEST(Open, OpeningAgainReplacesAndClosesTheOldPipe) {
    const std::string trace = test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    const usb::DeviceHandle first = scanner.session.deviceHandle;
    ASSERT_EQ(_Open(), 1);
    EXPECT_NE(scanner.session.deviceHandle, first);
    // The old pipe is closed before the new one is opened. The first opening left the flag at 'U'
    // and the firmware running, so the second one only probes.
    EXPECT_EQ(script(trace), (std::vector<std::string>{"open", "ch2 read", "fw", "cmd 105",
                                                       "ch2 write U", "close", "open",
                                                       "ch2 read", "probe"}));
}

TEST(Close, SecondCloseDoesNothingAndKeepsTheResult) {
    const std::string trace = test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    EXPECT_EQ(_Close(), 1);
    // The unchanged event count shows that the second call does not reach the device; its 1 is the
    // result kept from the first.
    const std::size_t events = readTrace(trace).size();
    EXPECT_EQ(_Close(), 1);
    EXPECT_EQ(readTrace(trace).size(), events);
}

TEST(Close, AfterAFailedCommandReturnsTheCloseResult) {
    test::useVirtualScanner("refuse=18");
    ASSERT_EQ(_Open(), 1);
    RmspiStatusRecord record{};
    CarriageHome(&record);
    // Refusing 18 alone still lets CarriageHome succeed through 36, so the failed result is put in
    // place by hand. The 1 below can then only come from the close itself.
    scanner.session.lastResult.store(0);
    EXPECT_EQ(_Close(), 1);
}

// The scanner is unplugged and plugged in again (power-cycled: firmware gone, flag 0)
// between two calls: the held pipe is dead, commands on it fail, a new _Open recovers.
TEST(Open, UnplugAndReplugBetweenCalls) {
    const std::string config = "flag=U;firmware=running";
    test::useVirtualScanner(config);
    ASSERT_EQ(_Open(), 1);
    // The appended keys repeat firmware and flag with new values, which are to take the place of
    // the earlier ones.
    ASSERT_TRUE(vscan::configure(config + ";firmware=absent;flag=0"));
    RmspiStatusRecord home{};
    // The dead pipe shows in the return value only; the record's status is StatusOk all the same.
    EXPECT_EQ(CarriageHome(&home), 0);
    EXPECT_EQ(home.status, StatusOk);
    EXPECT_EQ(deviceStatus(), StatusOk);  // the library still holds its (dead) pipe
    // Needs no _Close first: the open replaces the dead pipe, then downloads the firmware again
    // and sets the flag back to 'U'.
    ASSERT_EQ(_Open(), 1);
    const auto status = vscan::status();
    EXPECT_TRUE(status.firmwareRunning);
    EXPECT_EQ(status.driverFlag, 'U');
    EXPECT_EQ(CarriageHome(&home), 1);
    _Close();
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
}

TEST(Open, UnpluggedScannerCannotBeOpenedAgain) {
    test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    ASSERT_TRUE(vscan::configure("scanners=0"));
    RmspiStatusRecord home{};
    EXPECT_EQ(CarriageHome(&home), 0);
    EXPECT_EQ(_Open(), 0);
    // The failed open has also given up the dead pipe, which the library would otherwise still
    // report as open.
    EXPECT_EQ(deviceStatus(), StatusNotOpen);
    // TestEntry finds nothing to open either.
    std::uint16_t mode = 1;
    // The pointer is valid, so the 0 comes from the missing scanner and not from the null check.
    // The requested mode 1 must not stay behind in serviceScanMode.
    EXPECT_EQ(TestEntry(30, &mode), 0);
    EXPECT_EQ(scanner.session.serviceScanMode, 0);
}

}  // namespace
}  // namespace rmspi
