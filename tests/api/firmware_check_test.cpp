// Tests of the firmware image path and the reconnect shared by the exports that open the scanner.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/firmware_check.h"
#include "state/scanner_state.h"
#include "rmspi.h"
#include "support/test_support.h"
#include "usb/device_access.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::api {
namespace {

using test::readTrace;

std::size_t closesSince(const std::string& trace, std::size_t first) {
    const auto lines = readTrace(trace);
    std::size_t count = 0;
    for (std::size_t i = first; i < lines.size(); ++i) count += lines[i][0] == "close" ? 1 : 0;
    return count;
}

constexpr std::size_t kTailLength = std::string("/system32/drivers/rmfw.usb").size();

TEST(FirmwareImagePath, IsTheDriversFolderOfTheWindowsDirectory) {
    setenv("RMSPI_WINDIR", "/opt/win", 1);
    EXPECT_EQ(firmwareImagePath(), "/opt/win/system32/drivers/rmfw.usb");
}

TEST(FirmwareImagePath, NeverLongerThan255Characters) {
    // A directory that leaves exactly room for the rest gives a 255-character path; one
    // character more and there is no path at all, rather than a cut one naming another file.
    const std::string fits = "/" + std::string(255 - kTailLength - 1, 'd');
    setenv("RMSPI_WINDIR", fits.c_str(), 1);
    EXPECT_EQ(firmwareImagePath(), fits + "/system32/drivers/rmfw.usb");
    EXPECT_EQ(firmwareImagePath().size(), 255u);
    const std::string tooLong = fits + "d";
    setenv("RMSPI_WINDIR", tooLong.c_str(), 1);
    EXPECT_EQ(firmwareImagePath(), "");
    const std::string farTooLong = "/" + std::string(400, 'd');
    setenv("RMSPI_WINDIR", farTooLong.c_str(), 1);
    EXPECT_EQ(firmwareImagePath(), "");
}

TEST(FirmwareImagePath, LongDirectoryMakesTheOpenFailCleanly) {
    test::useVirtualScanner("");
    const std::string tooLong = "/" + std::string(255 - kTailLength, 'd');
    setenv("RMSPI_WINDIR", tooLong.c_str(), 1);
    EXPECT_EQ(_Open(), 0);
    EXPECT_EQ(vscan::status().firmwareTransfers, 0u);
    EXPECT_EQ(scanner.session.deviceHandle, usb::kInvalidHandle);
}

TEST(Reconnect, ReplacesAStalePipeAndClosesIt) {
    const std::string trace = test::useVirtualScanner("scanners=2;unopenable=0");
    scanner.session.deviceHandle = usb::OpenDataPipe(4, usb::kPortAddress, 1, 1);
    ASSERT_NE(scanner.session.deviceHandle, usb::kInvalidHandle);
    const usb::DeviceHandle stale = scanner.session.deviceHandle;
    const std::size_t before = readTrace(trace).size();

    ASSERT_EQ(openFirstListedScanner(), ReconnectOutcome::Opened);
    EXPECT_NE(scanner.session.deviceHandle, stale);
    EXPECT_EQ(scanner.session.deviceIndexCount, 1u);
    EXPECT_EQ(scanner.session.deviceIndexList[0], 1u);
    // Two listings (the reconnect's and the open attempt's) each open and close member 1's
    // interface; the third close is the stale pipe's. The new pipe is member 1's.
    EXPECT_EQ(closesSince(trace, before), 3u);
    EXPECT_EQ(readTrace(trace).back(), (test::TraceLine{"open", vscan::pipePath(1)}));
    std::uint32_t retries = 0;
    usb::AccessRetryCount(1, &retries);
    EXPECT_EQ(retries, scanner.session.openRetryCount);
}

TEST(Reconnect, NoScannerLeavesTheHandle) {
    test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    const usb::DeviceHandle held = scanner.session.deviceHandle;
    ASSERT_TRUE(vscan::configure("scanners=0"));
    EXPECT_EQ(openFirstListedScanner(), ReconnectOutcome::NoScanner);
    EXPECT_EQ(scanner.session.deviceHandle, held);
    EXPECT_EQ(scanner.session.deviceIndexCount, 0u);
}

TEST(Reconnect, FailedOpenLeavesNoHandle) {
    const std::string trace = test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    const std::size_t before = readTrace(trace).size();
    // No attempt at all: the open fails although a scanner is listed.
    scanner.session.openRetryCount = 0;
    EXPECT_EQ(openFirstListedScanner(), ReconnectOutcome::OpenFailed);
    EXPECT_EQ(scanner.session.deviceHandle, usb::kInvalidHandle);
    EXPECT_EQ(scanner.session.deviceIndexCount, 1u);
    // The listing's interface check and the pipe _Open left: closed, not leaked.
    EXPECT_EQ(closesSince(trace, before), 2u);
}

}  // namespace
}  // namespace rmspi::api
