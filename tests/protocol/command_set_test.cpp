// Tests of the command operations: request bytes and carry-over, answers, refusals and their reports.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "protocol/command_set.h"
#include "support/test_support.h"
#include "usb/device_access.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::protocol {
namespace {

using test::hexBytes;
using test::traceControls;
using Bytes = std::vector<std::uint8_t>;

// Takes the request column of the newest trace line for the channel. With no line yet it returns
// an empty vector, which compares unequal to any 64-byte block.
Bytes lastRequest(const std::string& trace, int channel = 0) {
    const auto lines = traceControls(trace, channel);
    return lines.empty() ? Bytes{} : hexBytes(lines.back()[2]);
}

// A failed call and a missing line both give an empty vector, so tests check the size before they
// index into the reply.
Bytes lastReply(const std::string& trace, int channel = 0) {
    const auto lines = traceControls(trace, channel);
    return lines.empty() || lines.back()[3] == "fail" ? Bytes{} : hexBytes(lines.back()[3]);
}

// Builds an expected request: the listed bytes, then zeros up to 64. Since the tail is compared
// too, a command that sends more of the shared block than it should is caught.
Bytes block(std::initializer_list<std::uint8_t> head) {
    Bytes bytes(64, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each test calls open() with its own scanner configuration and then passes at() to the commands.
// The shared request block lives outside the fixture, so tests that depend on carried-over bytes
// first send a command that sets them.
class CommandSet : public ::testing::Test {
protected:
    // A failing ASSERT leaves only this helper, not the test that called it.
    void open(const std::string& config) {
        trace_ = test::useVirtualScanner(config);
        device_ = usb::OpenDataPipe(4, usb::kPortAddress, 0, 1);
        ASSERT_NE(device_, usb::kInvalidHandle);
    }
    // The commands' target on the open device, failures reported in `reportMode`.
    CommandTarget at(std::int32_t reportMode = 0) const {
        return {nullptr, reportMode, device_, kKernelDriverPort, nullptr};
    }
    std::string trace_;
    DeviceHandle device_ = usb::kInvalidHandle;
};

// Shows that start and end send four bytes of the shared block. Bytes 2 and 3 still hold the first
// exposure word, 4, while the 0x57 in byte 4 stays behind.
TEST_F(CommandSet, StartScanCarriesTheBytesTheExposureLeft) {
    open("firmware=running");
    // Each value given here becomes the second word of a pair whose first word is 4. Words travel
    // low byte first, so 0x0157 goes out as 0x57, 0x01.
    ASSERT_TRUE(ProcessCommandSetExposureTime(at(), exposureWithStops(0x0157, 0x0203, 0xFFFE)));
    EXPECT_EQ(lastRequest(trace_),
              block({118, 1, 4, 0, 0x57, 0x01, 4, 0, 0x03, 0x02, 4, 0, 0xFE, 0xFF}));
    const auto status = vscan::status();
    EXPECT_EQ(status.exposure, (std::array<std::uint16_t, 6>{4, 0x0157, 4, 0x0203, 4, 0xFFFE}));

    // No window is programmed, so the start is refused; what matters is what went out.
    ProcessCommandSetStartScan(at());
    EXPECT_EQ(lastRequest(trace_), block({67, 1, 4, 0}));
    // The end command sets no parameters either, so it repeats the same leftover 4, 0 behind its
    // own code.
    ProcessCommandSetEndScan(at());
    EXPECT_EQ(lastRequest(trace_), block({66, 1, 4, 0}));
}

// The exposure comes first so that the block holds nonzero bytes beyond the front end's eight.
// Bytes 8 to 13 must still reach the wire as zeros.
TEST_F(CommandSet, FrontEndSendsEightBytesWhateverTheBlockHolds) {
    open("firmware=running");
    ASSERT_TRUE(ProcessCommandSetExposureTime(at(), Exposure{{1, 2}, {3, 4}, {5, 6}}));
    ASSERT_TRUE(ProcessCommandSetAFEGain(at(), FrontEnd{{0x20, 2}, {0x21, 3}, {0x22, 63}}));
    EXPECT_EQ(lastRequest(trace_), block({34, 1, 0x20, 2, 0x21, 3, 0x22, 63}));
    EXPECT_EQ(vscan::status().frontEnd, (std::array<std::uint8_t, 6>{0x20, 2, 0x21, 3, 0x22, 63}));
    // Bytes 8..13 of the exposure are still in the block and go out with a longer request.
    ASSERT_TRUE(ProcessCommandSendUserCommand(at(), 53, {}, {}));
    // Two earlier commands are visible in this request: bytes 2 to 7 come from the front end,
    // bytes 8 to 13 are the exposure words 4, 5 and 6.
    EXPECT_EQ(lastRequest(trace_), block({53, 1, 0x20, 2, 0x21, 3, 0x22, 63, 4, 0, 5, 0, 6, 0}));
}

TEST_F(CommandSet, UserCommandInputAndOutput) {
    open("firmware=running;info=9,8,7,6");
    Bytes input(100);
    // Input byte i holds i + 1, so every byte on the wire tells which input position it came from.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i + 1);
    Bytes output(64, 0xEE);
    // Input longer than 62 bytes: only 62 fit behind the code.
    ASSERT_TRUE(ProcessCommandSendUserCommand(at(), 115, input, output));
    Bytes expected(64);
    expected[0] = 115;
    expected[1] = 1;
    // Input starts at request byte 2, so byte 2 holds 1 and byte 63 holds 62. Input values 63 to
    // 100 are dropped.
    for (std::size_t i = 2; i < 64; ++i) expected[i] = static_cast<std::uint8_t>(i - 1);
    EXPECT_EQ(lastRequest(trace_), expected);
    const Bytes reply = lastReply(trace_);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[0], 0);
    // The configured info bytes begin at reply byte 2, behind the status in byte 0 and one further
    // byte.
    EXPECT_EQ((Bytes{reply[2], reply[3], reply[4], reply[5]}), (Bytes{9, 8, 7, 6}));
    // Output bytes 0..62 are reply bytes 1..63; byte 63 stays.
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 63), Bytes(reply.begin() + 1, reply.end()));
    EXPECT_EQ(output[63], 0xEE);

    // Output length 1 copies nothing; output length 3 two bytes.
    Bytes small(4, 0xEE);
    ASSERT_TRUE(ProcessCommandSendUserCommand(at(), 115, {}, std::span(small).first(1)));
    EXPECT_EQ(small, Bytes(4, 0xEE));
    ASSERT_TRUE(ProcessCommandSendUserCommand(at(), 115, {}, std::span(small).first(3)));
    // An output of length n receives n - 1 bytes, starting at reply byte 1. Length 3 therefore
    // takes reply bytes 1 and 2, the latter being the first info byte, 9.
    EXPECT_EQ(small, (Bytes{reply[1], 9, 0xEE, 0xEE}));

    // Without input the request bytes 2..63 go out as the previous command left them.
    ASSERT_TRUE(ProcessCommandSendUserCommand(at(), 53, {}, {}));
    // Only the code differs from the first request. The values 1 to 62 have stayed in the block
    // through two more commands without input.
    expected[0] = 53;
    EXPECT_EQ(lastRequest(trace_), expected);
}

// Only the first 58 bytes of an area take part, in either direction. They sit at bytes 2 to 59 of
// the request and of the reply.
TEST_F(CommandSet, MiscControlAreas) {
    open("firmware=running");
    Bytes area(64, 0xEE);
    for (std::size_t i = 0; i < 58; ++i) area[i] = static_cast<std::uint8_t>(0x80 + i);
    area[0] = 3;
    // The call overwrites the area with the reply, so the input has to be copied beforehand to be
    // compared with what was sent.
    const Bytes input = area;
    // The same area serves as input and output, as TestEntry uses it.
    ASSERT_TRUE(ProcessCommandMiscControl(at(), 37, area.data(), area.data()));
    const Bytes sent = lastRequest(trace_);
    ASSERT_EQ(sent.size(), 64u);
    EXPECT_EQ(sent[0], 37);
    EXPECT_EQ(sent[1], 1);
    EXPECT_EQ(Bytes(sent.begin() + 2, sent.begin() + 60), Bytes(input.begin(), input.begin() + 58));
    // The last four request bytes must be zero. The 0xEE filler at the end of the area must not be
    // sent.
    EXPECT_EQ(Bytes(sent.begin() + 60, sent.end()), Bytes(4, 0));
    EXPECT_EQ(vscan::status().miscControl, 3);
    const Bytes reply = lastReply(trace_);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 58), Bytes(reply.begin() + 2, reply.begin() + 60));
    // Area bytes 58 to 63 keep their filler, which shows that copying the reply stops after 58
    // bytes.
    EXPECT_EQ(Bytes(area.begin() + 58, area.end()), Bytes(6, 0xEE));
}

// RunCommand supplies the code and byte 1, while the caller places the parameters in the shared
// block. The length of 4 covers the code, byte 1 and two parameter bytes.
TEST_F(CommandSet, RunCommandSendsTheParametersAlreadyInTheBlock) {
    open("firmware=running");
    {
        // The lock is held from writing the parameters until the command has run. Otherwise
        // another thread's command could replace bytes 2 and 3 in between.
        auto lock = lockCommands();
        requestBlock[2] = 0x34;
        requestBlock[3] = 0x12;
        ASSERT_TRUE(RunCommand(at(), 116, 4, "text"));
    }
    EXPECT_EQ(lastRequest(trace_), block({116, 1, 0x34, 0x12}));
    // The parameter is read low byte first: 0x34, 0x12 gives 0x1234.
    EXPECT_EQ(vscan::status().adapterPosition, 0x1234);
}

TEST_F(CommandSet, FailedExchangeKeepsThePreviousReply) {
    open("firmware=running;fail_ioctl=0x228044");
    // The flag channel still works and fills the reply block.
    std::uint32_t bytesReturned = 0;
    {
        auto lock = lockCommands();
        requestBlock[0] = 0;
        ASSERT_TRUE(ExchangeControlBlock(at(), 2, requestBlock.data(), 64, replyBlock.data(),
                                         64, &bytesReturned));
    }
    // A copy taken after a successful exchange is the reference. The failing command must leave
    // the shared reply block exactly like this.
    const Block before = replyBlock;
    EXPECT_FALSE(ProcessCommandSetStartScan(at()));
    EXPECT_EQ(replyBlock, before);
}

// Every operation fails on a refusal; report modes 1 and 2 show its text once, captioned
// "DOR.LIB"; other modes stay silent.
TEST_F(CommandSet, RefusalsFailAndAreReportedInModesOneAndTwo) {
    // The list holds the code of every case below. A new case needs its code here too, or its
    // command would not be refused.
    open("firmware=running;refuse=34,118,67,66,115,37,116");
    std::array<std::uint8_t, 64> area{};
    // `text` is both the message expected on stderr and the label in the failure trace. `run`
    // takes the report mode, so each case can be repeated for every mode.
    struct Case {
        const char* text;
        std::function<bool(std::int32_t)> run;
    };
    const std::vector<Case> cases{
        {"ProcessCommandSetAFEGain() Fail!",
         [&](std::int32_t mode) {
             return ProcessCommandSetAFEGain(at(mode), FrontEnd{{1, 2}, {3, 4}, {5, 6}});
         }},
        {"ProcessCommandSetExposureTime() Fail!",
         [&](std::int32_t mode) {
             return ProcessCommandSetExposureTime(at(mode), Exposure{{1, 2}, {3, 4}, {5, 6}});
         }},
        {"ProcessCommandSetStartScan() Fail!",
         [&](std::int32_t mode) { return ProcessCommandSetStartScan(at(mode)); }},
        {"ProcessCommandSetEndScan() Fail!",
         [&](std::int32_t mode) { return ProcessCommandSetEndScan(at(mode)); }},
        {"ProcessCommandSendUserCommand() Fail!",
         [&](std::int32_t mode) {
             return ProcessCommandSendUserCommand(at(mode), 115, area, area);
         }},
        {"ProcessCommandMiscControl() Fail!",
         [&](std::int32_t mode) {
             return ProcessCommandMiscControl(at(mode), 37, area.data(), area.data());
         }},
        {"RunCommand text",
         [&](std::int32_t mode) { return RunCommand(at(mode), 116, 4, "RunCommand text"); }},
    };
    for (const Case& c : cases) {
        for (std::int32_t mode : {0, 1, 2, 3, -1}) {
            SCOPED_TRACE(std::string(c.text) + " mode " + std::to_string(mode));
            // Refilled before each run because two cases use the area for output, and its first
            // byte is checked afterwards.
            area.fill(0xEE);
            ::testing::internal::CaptureStderr();
            // Reports are written to stderr, so the capture must enclose the command and nothing
            // else.
            const bool result = c.run(mode);
            const std::string shown = ::testing::internal::GetCapturedStderr();
            EXPECT_FALSE(result);
            // The refusing reply stays in the reply block; an output area is left alone.
            EXPECT_EQ(replyBlock[0], 2);
            EXPECT_EQ(area[0], 0xEE);
            const bool reported = mode == 1 || mode == 2;
            // Exactly one occurrence is required in modes 1 and 2, so a report made twice fails
            // just as a missing one does.
            EXPECT_EQ(occurrences(shown, c.text), reported ? 1u : 0u) << shown;
            EXPECT_EQ(occurrences(shown, "DOR.LIB"), reported ? 1u : 0u) << shown;
        }
    }
}

// Calls the report function directly without open(), since reporting needs no device. An invalid
// handle is enough.
TEST_F(CommandSet, ReportFailureShowsOnlyInModesOneAndTwo) {
    for (std::int32_t mode : {0, 1, 2, 3}) {
        ::testing::internal::CaptureStderr();
        ReportFailure(CommandTarget{nullptr, mode, usb::kInvalidHandle, kKernelDriverPort, nullptr},
                      "Something() Fail!");
        const std::string shown = ::testing::internal::GetCapturedStderr();
        const bool reported = mode == 1 || mode == 2;
        EXPECT_EQ(occurrences(shown, "Something() Fail!"), reported ? 1u : 0u) << mode;
        EXPECT_EQ(occurrences(shown, kFailureCaption), reported ? 1u : 0u) << mode;
    }
}

TEST_F(CommandSet, EveryCommandIsRefusedBeforeFirmwareRuns) {
    open("firmware=absent");
    EXPECT_FALSE(ProcessCommandSetAFEGain(at(), FrontEnd{{1, 2}, {3, 4}, {5, 6}}));
    EXPECT_FALSE(ProcessCommandSetStartScan(at()));
    EXPECT_FALSE(ProcessCommandSendUserCommand(at(), 53, {}, {}));
    // The value 2 shows that the scanner answered with a refusal, not that the exchange itself
    // failed. Only the last command's reply is still in the block.
    EXPECT_EQ(replyBlock[0], 2);
}

TEST_F(CommandSet, InvalidHandleFailsEveryOperation) {
    // The scanner is set up and running first, so the invalid handle is the only reason left for
    // the commands to fail.
    open("firmware=running");
    device_ = usb::kInvalidHandle;
    EXPECT_FALSE(ProcessCommandSetStartScan(at()));
    EXPECT_FALSE(ProcessCommandSendUserCommand(at(), 53, {}, {}));
}

}  // namespace
}  // namespace rmspi::protocol
