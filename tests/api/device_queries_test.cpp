// Tests of the query exports and one-shot commands: records, version text, power and carriage home.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
using test::traceControls;

// Channel 0 codes sent after the open, in order.
std::vector<int> commandsAfterOpen(const std::string& trace, std::size_t skip) {
    // The first byte of a request is its command code. Lines before `skip` belong to the opening;
    // when nothing follows them the result is empty, which tests use to show that nothing was
    // sent.
    std::vector<int> codes;
    const auto lines = traceControls(trace, 0);
    for (std::size_t i = skip; i < lines.size(); ++i) codes.push_back(hexBytes(lines[i][2])[0]);
    return codes;
}

// The text starts at offset 32 of the session's buffer and is read up to its terminating zero.
std::string versionText() {
    return reinterpret_cast<const char*>(scanner.session.deviceInfoText.data() + 32);
}

// Shows a test just the commands of the export it calls: open() remembers how many channel 0
// exchanges the opening took, and sent() skips that many.
class Queries : public ::testing::Test {
protected:
    void open(const std::string& config) {
        trace_ = test::useVirtualScanner(config);
        // A failed ASSERT leaves only this helper, not the test that called it, so the checks
        // after open() still run.
        ASSERT_EQ(_Open(), 1);
        opening_ = traceControls(trace_, 0).size();
    }
    std::vector<int> sent() const { return commandsAfterOpen(trace_, opening_); }
    std::string trace_;
    std::size_t opening_ = 0;
};

TEST(DeviceStatus, ClosedOpenAndClosedAgain) {
    test::useVirtualScanner("");
    RmspiDeviceStatus record;
    // The 0xAB fill gives the zero checks their force: a reserved byte that the export left alone
    // would still read 0xAB.
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(GetDeviceStatus(&record), 1);
    EXPECT_EQ(record.status, StatusNotOpen);
    for (auto byte : record.reserved) EXPECT_EQ(byte, 0);
    ASSERT_EQ(_Open(), 1);
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(GetDeviceStatus(&record), 1);
    EXPECT_EQ(record.status, StatusOk);
    for (auto byte : record.reserved) EXPECT_EQ(byte, 0);
    _Close();
    EXPECT_EQ(GetDeviceStatus(&record), 1);
    EXPECT_EQ(record.status, StatusNotOpen);
}

TEST(FixedQueries, VersionGammaAndKeys) {
    RmspiVersionInfo version{0xBEEF, 0, 0};
    EXPECT_EQ(GetVersionInfo(&version), 1);
    EXPECT_EQ(version.status, 0xBEEF);  // not written
    EXPECT_EQ(version.major, 2);
    EXPECT_EQ(version.minor, 4);

    // The mode is the caller's input and must come back unchanged; even 77 gets StatusOk and 8
    // bits in and out, just as 0 does.
    for (std::uint16_t mode : {0, 1, 2, 10, 77}) {
        RmspiGammaInfo gamma{0xBEEF, mode, 0, 0};
        EXPECT_EQ(GetGammaInfo(&gamma), 1);
        EXPECT_EQ(gamma.status, StatusOk);
        EXPECT_EQ(gamma.colourMode, mode);
        EXPECT_EQ(gamma.bitsIn, 8);
        EXPECT_EQ(gamma.bitsOut, 8);
    }

    // A second byte stands behind the record so that a write past the first one shows up as a lost
    // 0xBB.
    std::uint8_t keys[2] = {0xAA, 0xBB};
    EXPECT_EQ(GetKeyStatus(reinterpret_cast<RmspiKeyStatus*>(keys)), 1);
    EXPECT_EQ(keys[0], 0);
    EXPECT_EQ(keys[1], 0xBB);  // one byte only
}

TEST(NullRecords, AnswerZeroAndTouchNothing) {
    const std::string trace = test::useVirtualScanner("");
    ASSERT_EQ(_Open(), 1);
    // Taken with the scanner open, so that a command sent for a null record would get through and
    // raise the count.
    const std::size_t before = traceControls(trace).size();
    const std::int32_t result = scanner.session.lastResult.load();
    EXPECT_EQ(GetVersionInfo(nullptr), 0);
    EXPECT_EQ(GetDeviceInfo(nullptr), 0);
    EXPECT_EQ(GetGammaInfo(nullptr), 0);
    EXPECT_EQ(GetDeviceStatus(nullptr), 0);
    EXPECT_EQ(GetKeyStatus(nullptr), 0);
    EXPECT_EQ(PowerControl(nullptr), 0);
    EXPECT_EQ(CarriageHome(nullptr), 0);
    EXPECT_EQ(TestEntry(7, nullptr), 0);
    EXPECT_EQ(TestEntry(30, nullptr), 0);
    EXPECT_EQ(traceControls(trace).size(), before);
    EXPECT_EQ(scanner.session.lastResult.load(), result);
    EXPECT_EQ(scanner.session.forceCalibration.load(), 0);
}

// Version text from reply bytes 3, 2, 5, 4, each written one byte after the previous one.
struct VersionCase {
    // Worked through for "12,34,56,78": 34 gives "34", 12 from the second character on gives
    // "312", 78 from the third "3178", and 56 from the fourth "31756".
    const char* info;  // reply bytes 2, 3, 4, 5
    const char* text;
};

// Queries already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class VersionText : public Queries, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionText, IsBuiltFromTheDeviceAnswer) {
    open(std::string("info=") + GetParam().info);
    RmspiDeviceInfo record;
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(GetDeviceInfo(&record), 1);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(record.word2, 2);
    EXPECT_EQ(record.word4, 0);
    EXPECT_EQ(record.word6, 0);
    EXPECT_EQ(record.textLength, 96);
    // Copied out of the packed record before use: the field is not aligned.
    const std::uint8_t* text = record.text;
    // The record holds a pointer into the session's own buffer, not a copy of the text.
    ASSERT_EQ(text, scanner.session.deviceInfoText.data());
    EXPECT_EQ(Bytes(record.bytes, record.bytes + 8), (Bytes{0, 0, 1, 8, 8, 0, 0, 0}));
    // Read from its start the text is empty; the version follows 32 zero bytes.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(text[i], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text) + 32), GetParam().text);
    EXPECT_EQ(sent(), (std::vector<int>{115}));
    // The query takes deviceReply as its argument bytes and leaves the answer there.
    const auto lines = traceControls(trace_, 0);
    const Bytes reply = hexBytes(lines.back()[3]);
    // The reply's first byte is left off, so reply byte n sits in deviceReply[n - 1], and the
    // version's bytes 2 to 5 are deviceReply[1] to deviceReply[4].
    EXPECT_EQ(Bytes(scanner.session.deviceReply.begin(), scanner.session.deviceReply.begin() + 63),
              Bytes(reply.begin() + 1, reply.end()));
}

// In "10,0,0,100" the last number written is a single 0, whose terminating zero lands on the last
// digit of 100 and cuts "01100" to "0110". The text also names the case, so two cases cannot share
// one.
INSTANTIATE_TEST_SUITE_P(Answers, VersionText,
                         ::testing::Values(VersionCase{"0,1,3,2", "1023"},
                                           VersionCase{"1,2,3,4", "2143"},
                                           VersionCase{"12,34,56,78", "31756"},
                                           VersionCase{"10,0,0,100", "0110"},
                                           VersionCase{"255,255,255,255", "222255"},
                                           VersionCase{"0,0,0,0", "0000"}),
                         [](const auto& info) { return std::string("text") + info.param.text; });

TEST(DeviceInfo, FailedQueryKeepsTheEarlierAnswer) {
    test::useVirtualScanner("refuse=115");
    ASSERT_EQ(_Open(), 1);
    // These stand for reply bytes 2 to 5 of an earlier answer; taken in the order 3, 2, 5, 4 they
    // print as 6, 5, 8, 7.
    scanner.session.deviceReply[1] = 5;
    scanner.session.deviceReply[2] = 6;
    scanner.session.deviceReply[3] = 7;
    scanner.session.deviceReply[4] = 8;
    // Set to 1 so that a query storing its own failure would show as 0.
    scanner.session.lastResult.store(1);
    RmspiDeviceInfo record{};
    EXPECT_EQ(GetDeviceInfo(&record), 1);
    EXPECT_EQ(versionText(), "6587");
    EXPECT_EQ(scanner.session.lastResult.load(), 1);  // not changed by the query
}

TEST(DeviceInfo, WithoutScannerFillsTheRecordFromTheOldAnswer) {
    test::useVirtualScanner("");
    RmspiDeviceInfo record{};
    EXPECT_EQ(GetDeviceInfo(&record), 1);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(versionText(), "0000");
}

TEST_F(Queries, PowerRequestOneSendsThePowerCommand) {
    open("");
    RmspiPowerControl record{0xBEEF, 0};
    EXPECT_EQ(PowerControl(&record), 1);
    EXPECT_EQ(record.status, StatusOk);
    // Request 0 is answered without a command, and so is 2 below; of the three values tried, only
    // 1 reaches the scanner.
    EXPECT_TRUE(sent().empty());
    record = RmspiPowerControl{0xBEEF, 2};
    EXPECT_EQ(PowerControl(&record), 1);
    EXPECT_TRUE(sent().empty());
    record = RmspiPowerControl{0xBEEF, 1};
    EXPECT_EQ(PowerControl(&record), 1);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(sent(), (std::vector<int>{16}));
}

TEST(Power, RefusedOrWithoutScannerStillAnswersOne) {
    test::useVirtualScanner("refuse=16");
    RmspiPowerControl record{0xBEEF, 1};
    // No pipe is open for this call; the one after _Open meets the refusal of code 16. Neither
    // failure shows in the return value.
    EXPECT_EQ(PowerControl(&record), 1);
    EXPECT_EQ(record.status, StatusOk);
    ASSERT_EQ(_Open(), 1);
    record = RmspiPowerControl{0xBEEF, 1};
    EXPECT_EQ(PowerControl(&record), 1);
}

struct HomeCase {
    const char* refuse;
    std::int32_t result;
};

class CarriageHomeRefusals : public Queries, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(CarriageHomeRefusals, SendsBothAndReportsTheSecond) {
    open(std::string("refuse=") + GetParam().refuse);
    RmspiStatusRecord record{0xBEEF};
    // Code 36 goes out even when 18 was refused, and its outcome alone decides: refusing 18 still
    // gives 1, refusing 36 gives 0.
    EXPECT_EQ(CarriageHome(&record), GetParam().result);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(scanner.session.lastResult.load(), GetParam().result);
    EXPECT_EQ(sent(), (std::vector<int>{18, 36}));
}

// Refusing 99 hits neither command, which makes it the success case. Cases are named by index
// because a test name cannot hold the comma of "18,36".
INSTANTIATE_TEST_SUITE_P(Codes, CarriageHomeRefusals,
                         ::testing::Values(HomeCase{"99", 1}, HomeCase{"18", 1},
                                           HomeCase{"36", 0}, HomeCase{"18,36", 0}),
                         [](const auto& info) { return "refuse" + std::to_string(info.index); });

TEST(CarriageHome, WithoutScannerFails) {
    test::useVirtualScanner("");
    // Starts at 1 so that the 0 read below shows a store by CarriageHome. The failure is told by
    // the return value and lastResult, not by the record's status.
    scanner.session.lastResult.store(1);
    RmspiStatusRecord record{0xBEEF};
    EXPECT_EQ(CarriageHome(&record), 0);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(scanner.session.lastResult.load(), 0);
}

}  // namespace
}  // namespace rmspi
