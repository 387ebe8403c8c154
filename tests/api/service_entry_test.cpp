// Tests of the TestEntry service export: each request, the answer translation and the temporary open.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "state/scanner_state.h"
#include "rmspi.h"
#include "support/test_support.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::hexBytes;
using test::readTrace;
using test::traceControls;

// Looks at the session's own handle, not at the trace, so the tests can compare what the library
// believes with what reached the virtual scanner.
bool isOpen() { return scanner.session.deviceHandle != usb::kInvalidHandle; }

// Trace events without busy replies: "open", "close", "fw", "chN CODE".
std::vector<std::string> script(const std::string& trace) {
    // Builds one short string per event so that a whole exchange compares as a list. The number is
    // the first request byte in decimal: a control on channel 0 whose request begins with 0x69
    // becomes "ch0 105".
    std::vector<std::string> events;
    for (const auto& line : test::pipeTraffic(trace)) {
        // Lines of other kinds, and control lines without exactly four fields, are dropped; an
        // unchanged script therefore says nothing about those.
        if (line[0] == "open" || line[0] == "close" || line[0] == "fw")
            events.push_back(line[0]);
        else if (line[0] == "ctl" && line.size() == 4)
            events.push_back("ch" + line[1] + " " + std::to_string(hexBytes(line[2])[0]));
    }
    return events;
}

// The service answer as the host sees it, for every reply byte the device may give.
struct Translation {
    // The byte the virtual scanner is set up to answer with.
    int reply;
    // The byte TestEntry must then store through the host's pointer.
    int written;
};

class ServiceQuery : public ::testing::TestWithParam<Translation> {};

TEST_P(ServiceQuery, AnswerIsTranslated) {
    const std::string trace =
        test::useVirtualScanner("service=" + std::to_string(GetParam().reply));
    // 0xEE is none of the expected answers in the table below, so an answer left unwritten fails
    // for every row, including those that expect 0.
    std::uint8_t answer = 0xEE;
    // No scanner open: the call opens one, loads firmware, asks and closes again.
    EXPECT_EQ(TestEntry(7, &answer), 1);
    EXPECT_EQ(answer, GetParam().written);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(script(trace),
              (std::vector<std::string>{"open", "fw", "ch0 105", "ch1 116", "close"}));
    const Bytes request = hexBytes(traceControls(trace, 1).back()[2]);
    // The request is one 8-byte block repeated eight times: 116 at offsets 0, 8, up to 56, 1 right
    // after each of them, and 0 in the other six places.
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(request[i], i % 8 == 0 ? 116 : i % 8 == 1 ? 1 : 0) << "byte " << i;
}

// Five distinct answers come from seven replies: 1 and 16 give 1, 2 and 20 give 2, 17 gives 16, 18
// gives 4, 24 gives 8. The other rows, many of them direct neighbours of those values, must give
// 0. The reply forms the test's name, so it may appear in the table once.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServiceQuery,
    ::testing::Values(Translation{1, 1}, Translation{16, 1}, Translation{2, 2}, Translation{20, 2},
                      Translation{17, 16}, Translation{18, 4}, Translation{24, 8},
                      Translation{0, 0}, Translation{3, 0}, Translation{15, 0}, Translation{19, 0},
                      Translation{21, 0}, Translation{23, 0}, Translation{25, 0},
                      Translation{255, 0}),
    [](const auto& info) { return "reply" + std::to_string(info.param.reply); });

// The scanner is opened beforehand, so the failure falls on the query itself, and a failed query
// must not close a scanner that the host opened.
TEST(ServiceEntry, FailedQueryWritesZeroAndReturnsZero) {
    test::useVirtualScanner("service=1;fail_ioctl=0x22804C");
    ASSERT_EQ(_Open(), 1);
    std::uint8_t answer = 0xEE;
    EXPECT_EQ(TestEntry(7, &answer), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(isOpen());
}

TEST(ServiceEntry, RequestOneKeepsTheTemporaryOpen) {
    const std::string trace = test::useVirtualScanner("flag=0");
    EXPECT_EQ(TestEntry(1, nullptr), 1);
    EXPECT_TRUE(isOpen());
    RmspiDeviceStatus record{};
    // Called before the script is compared, so the comparison also shows that reading the status
    // adds none of the listed events.
    GetDeviceStatus(&record);
    EXPECT_EQ(record.status, StatusOk);
    // Firmware loaded, the driver flag neither read nor written.
    EXPECT_EQ(script(trace), (std::vector<std::string>{"open", "fw", "ch0 105"}));
    EXPECT_EQ(vscan::status().driverFlag, 0);
    EXPECT_EQ(scanner.session.forceCalibration.load(), 1);
}

TEST(ServiceEntry, RequestOneOnAnOpenScannerSendsNothing) {
    const std::string trace = test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    const auto before = script(trace);
    EXPECT_EQ(TestEntry(1, nullptr), 1);
    EXPECT_EQ(script(trace), before);
}

TEST(ServiceEntry, ScanModeWithTemporaryOpenReturnsTheCloseResult) {
    const std::string trace = test::useVirtualScanner("");
    // Stored first so that the 1 returned below cannot be a result left over from earlier.
    scanner.session.lastResult.store(0);
    std::uint16_t mode = 0x1234;
    EXPECT_EQ(TestEntry(30, &mode), 1);
    EXPECT_EQ(scanner.session.serviceScanMode, 0x1234);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(script(trace), (std::vector<std::string>{"open", "fw", "ch0 105", "close"}));
    EXPECT_EQ(scanner.session.forceCalibration.load(), 1);
}

// Requests that send nothing answer with the latest device operation an export ran: a
// refused carriage-home command makes it 0.
TEST(ServiceEntry, ScanModeOnAnOpenScannerKeepsTheResult) {
    // With command 36 refused, CarriageHome returns 0. TestEntry then hands back that 0 although
    // it did store the mode: here the return value does not tell whether the request took effect.
    test::useVirtualScanner("refuse=36");
    ASSERT_EQ(_Open(), 1);
    RmspiStatusRecord home{};
    ASSERT_EQ(CarriageHome(&home), 0);
    std::uint16_t mode = 1;
    EXPECT_EQ(TestEntry(30, &mode), 0);
    EXPECT_EQ(scanner.session.serviceScanMode, 1);
    EXPECT_TRUE(isOpen());
}

// During a scan the acquisition thread writes lastResult after every line; a request that
// sends nothing must not hand its value to the host.
TEST(ServiceEntry, RequestThatSendsNothingIgnoresTheAcquisitionsResult) {
    test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    scanner.session.lastResult.store(0);  // as a failed line read of the acquisition thread leaves it
    std::uint16_t mode = 2;
    // The 1 comes from _Open, the last export to run a device operation, despite the 0 in
    // lastResult. Requests 30, 31 and the unknown 99 must agree on this.
    EXPECT_EQ(TestEntry(30, &mode), 1);
    std::int8_t phase = 0;
    EXPECT_EQ(TestEntry(31, &phase), 1);
    EXPECT_EQ(TestEntry(99, nullptr), 1);
}

TEST(ServiceEntry, PlainReadPhaseAndNullData) {
    test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    // A negative phase checks that the sign survives. Data turns plain reading on and sets the
    // phase; null turns it off and leaves the phase at -5.
    std::int8_t phase = -5;
    EXPECT_EQ(TestEntry(31, &phase), 1);
    EXPECT_EQ(scanner.session.plainReadMode, 1u);
    EXPECT_EQ(scanner.session.plainReadPhase, -5);
    EXPECT_EQ(TestEntry(31, nullptr), 1);
    EXPECT_EQ(scanner.session.plainReadMode, 0u);
    EXPECT_EQ(scanner.session.plainReadPhase, -5);
}

TEST(ServiceEntry, MiscControlRequests) {
    const std::string trace = test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    // The request is built in deviceReply itself. Filling it with a non-zero pattern proves that
    // byte 2 is really written for request 5, where its value is 0.
    scanner.session.deviceReply.fill(0x77);
    EXPECT_EQ(TestEntry(5, nullptr), 1);
    EXPECT_EQ(vscan::status().miscControl, 0);
    // Takes the latest control on channel 0, so it has to be read before the next request is sent.
    Bytes request = hexBytes(traceControls(trace, 0).back()[2]);
    EXPECT_EQ(request[0], 37);
    EXPECT_EQ(request[2], 0);
    EXPECT_EQ(request[3], 0x77);  // the rest of deviceReply goes along
    EXPECT_EQ(TestEntry(6, nullptr), 1);
    EXPECT_EQ(vscan::status().miscControl, 3);
    request = hexBytes(traceControls(trace, 0).back()[2]);
    EXPECT_EQ(request[2], 3);
}

TEST(ServiceEntry, RefusedMiscControl) {
    test::useVirtualScanner("refuse=37");
    ASSERT_EQ(_Open(), 1);
    EXPECT_EQ(TestEntry(5, nullptr), 0);
    EXPECT_EQ(scanner.session.lastResult.load(), 0);
    // Request 6 reports 1 whatever the command returned.
    EXPECT_EQ(TestEntry(6, nullptr), 1);
    EXPECT_EQ(scanner.session.lastResult.load(), 1);
}

TEST(ServiceEntry, UnknownRequestOnlyForcesCalibration) {
    const std::string trace = test::useVirtualScanner("refuse=36");
    ASSERT_EQ(_Open(), 1);
    RmspiStatusRecord home{};
    ASSERT_EQ(CarriageHome(&home), 0);
    // Taken after CarriageHome, so that its command is in both scripts and the comparison covers
    // the unknown request alone.
    const auto before = script(trace);
    EXPECT_EQ(TestEntry(99, nullptr), 0);
    EXPECT_EQ(scanner.session.forceCalibration.load(), 1);
    EXPECT_EQ(script(trace), before);
}

TEST(ServiceEntry, OnlyTheLowSixteenBitsOfTheRequestCount) {
    test::useVirtualScanner("service=24");
    ASSERT_EQ(_Open(), 1);
    std::uint8_t answer = 0;
    // 0x70007 keeps 0x0007, the service query, whose reply 24 translates to 8. Below, 0xFFFF001E
    // is negative as a signed number but keeps 0x001E, request 30.
    EXPECT_EQ(TestEntry(0x70007, &answer), 1);
    EXPECT_EQ(answer, 8);
    std::uint16_t mode = 2;
    TestEntry(static_cast<std::int32_t>(0xFFFF001E), &mode);
    EXPECT_EQ(scanner.session.serviceScanMode, 2);
}

TEST(ServiceEntry, NoScannerReturnsZeroAndOnlyForcesCalibration) {
    const std::string trace = test::useVirtualScanner("scanners=0");
    std::uint16_t mode = 1;
    EXPECT_EQ(TestEntry(30, &mode), 0);
    // The calibration is forced even though no scanner could be opened, while the mode the host
    // passed is not stored.
    EXPECT_EQ(scanner.session.forceCalibration.load(), 1);
    EXPECT_EQ(scanner.session.serviceScanMode, 0);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(TestEntry(1, nullptr), 0);
}

TEST(ServiceEntry, FailedTemporaryOpenReturnsZero) {
    // One scanner is present but cannot be opened, unlike the case with none at all. The empty
    // script shows that no close follows the failed open.
    const std::string trace = test::useVirtualScanner("scanners=1;unopenable=0");
    std::int8_t phase = 4;
    EXPECT_EQ(TestEntry(31, &phase), 0);
    EXPECT_EQ(scanner.session.plainReadMode, 0u);
    EXPECT_FALSE(isOpen());
    EXPECT_TRUE(script(trace).empty());
}

TEST(ServiceEntry, OpensTheFirstListedScanner) {
    // Scanner 0 cannot be opened and is left out of the list, which holds 1 and 2; the temporary
    // open must take list entry 0, that is scanner 1.
    const std::string trace = test::useVirtualScanner("scanners=3;unopenable=0");
    EXPECT_EQ(TestEntry(1, nullptr), 1);
    EXPECT_EQ(scanner.session.deviceIndexCount, 2u);
    EXPECT_EQ(scanner.session.deviceIndexList[0], 1u);
    EXPECT_EQ(scanner.session.deviceIndexList[1], 2u);
    bool pipeOfMemberOne = false;
    // Reads the full trace because script() drops the path that tells which scanner was opened.
    for (const auto& line : readTrace(trace))
        if (line[0] == "open" && line.size() == 2 && line[1] == vscan::pipePath(1)) pipeOfMemberOne = true;
    EXPECT_TRUE(pipeOfMemberOne);
}

TEST(ServiceEntry, MissingFirmwareIsNotDetectedOnTheTemporaryOpen) {
    test::useVirtualScanner("");
    // Points to a directory that does not exist, so no firmware can be found. The request still
    // stores its mode and returns 1, so that result is no proof of running firmware.
    setenv("RMSPI_WINDIR", (test::scratchDir() + "/nowhere").c_str(), 1);
    std::uint16_t mode = 7;
    EXPECT_EQ(TestEntry(30, &mode), 1);  // the close result
    EXPECT_EQ(scanner.session.serviceScanMode, 7);
    EXPECT_FALSE(vscan::status().firmwareRunning);
}

}  // namespace
}  // namespace rmspi
