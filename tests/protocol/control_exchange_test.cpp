// Tests of the 64-byte control block exchange against the virtual scanner, read off the wire.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/control_exchange.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"
#include "usb/device_access.h"

namespace rmspi::protocol {
namespace {

using test::hexBytes;
using test::traceControls;

// Goes in byte 0 of the requests on channel 0. A scanner with running firmware answers it with
// kReplyDone unless configured to be busy or to refuse.
constexpr std::uint8_t kReadyCode = 53;

struct WireExchange {
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;  // empty when the call failed
};

// Turns trace lines into byte vectors, oldest first, so back() is the latest exchange. A call
// marked "fail" keeps an empty reply, which tells it apart from a reply of 64 zeros.
std::vector<WireExchange> wire(const std::string& trace, int channel = -1) {
    std::vector<WireExchange> result;
    for (const auto& line : traceControls(trace, channel)) {
        WireExchange exchange{hexBytes(line[2]), {}};
        if (line[3] != "fail") exchange.reply = hexBytes(line[3]);
        result.push_back(std::move(exchange));
    }
    return result;
}

DeviceHandle openPipe() {
    const DeviceHandle device = usb::OpenDataPipe(4, usb::kPortAddress, 0, 1);
    // EXPECT is used because the ASSERT macros can only appear in functions returning void. The
    // caller therefore goes on even with an invalid handle.
    EXPECT_NE(device, usb::kInvalidHandle);
    return device;
}

// Commands on `device`, reported nowhere and never cancelled.
CommandTarget target(DeviceHandle device) {
    return {nullptr, 0, device, kKernelDriverPort, nullptr};
}

// Gives buffers a recognisable filler, so a byte that was wrongly sent or overwritten shows up in
// a comparison.
Block filled(std::uint8_t value) {
    Block block;
    block.fill(value);
    return block;
}

// The wire always carries 64 bytes; the length only decides how many come from the caller. With
// length 4, bytes 2 and 3 are 0xAA and bytes 4 to 63 are zero.
TEST(ControlExchange, SendsOnlyTheGivenLengthWithByteOneForced) {
    const std::string trace = test::useVirtualScanner("firmware=running");
    const DeviceHandle device = openPipe();
    for (std::uint32_t length : {1u, 2u, 4u, 63u, 64u}) {
        SCOPED_TRACE(length);
        Block request = filled(0xAA);
        request[0] = kReadyCode;
        // Must reach the wire as 1. The check at the end of the loop shows that the replacement is
        // not made in the caller's own block.
        request[1] = 0x70;
        Block reply = filled(0x5C);
        std::uint32_t bytesReturned = 0;
        ASSERT_TRUE(ExchangeControlBlock(target(device), 0, request.data(), length, reply.data(),
                                         64, &bytesReturned));
        EXPECT_EQ(bytesReturned, 64u);
        const auto sent = wire(trace, 0).back();
        ASSERT_EQ(sent.request.size(), 64u);
        EXPECT_EQ(sent.request[0], kReadyCode);
        // Holds for length 1 as well, where byte 1 lies outside what the caller gave.
        EXPECT_EQ(sent.request[1], 1);
        for (std::uint32_t i = 2; i < 64; ++i)
            EXPECT_EQ(sent.request[i], i < length ? 0xAA : 0) << "byte " << i;
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.end()), sent.reply);
        // The caller's block is only read.
        EXPECT_EQ(request[1], 0x70);
    }
}

// The byte count reports what was copied to the caller, not the 64 bytes of the device's reply.
// With length 3, bytes 0 to 2 change and the filler remains from byte 3 on.
TEST(ControlExchange, ReplyLengthLimitsWhatIsCopied) {
    test::useVirtualScanner("firmware=running");
    const DeviceHandle device = openPipe();
    Block request{};
    request[0] = kReadyCode;
    for (std::uint32_t length : {0u, 1u, 3u}) {
        SCOPED_TRACE(length);
        Block reply = filled(0x5C);
        // A nonzero start makes sure that the count is really written when the length is 0.
        std::uint32_t bytesReturned = 99;
        ASSERT_TRUE(ExchangeControlBlock(target(device), 0, request.data(), 4, reply.data(), length,
                                         &bytesReturned));
        EXPECT_EQ(bytesReturned, length);
        // With length 0 not even the status byte is copied, so there is nothing to compare.
        if (length > 0) {
            EXPECT_EQ(reply[0], kReplyDone);
        }
        for (std::uint32_t i = length; i < 64; ++i) EXPECT_EQ(reply[i], 0x5C) << "byte " << i;
    }
}

TEST(ControlExchange, BusyRepliesAreSentAgainUntilAnswered) {
    const std::string trace = test::useVirtualScanner("firmware=running;busy=3");
    const DeviceHandle device = openPipe();
    // Traffic from opening the pipe may already be in the trace, so the test counts from here.
    const std::size_t before = wire(trace).size();
    Block request{};
    request[0] = kReadyCode;
    Block reply{};
    std::uint32_t bytesReturned = 0;
    ASSERT_TRUE(ExchangeControlBlock(target(device), 0, request.data(), 64, reply.data(), 64,
                                     &bytesReturned));
    EXPECT_EQ(reply[0], kReplyDone);
    const auto all = wire(trace);
    // Three busy replies and the final answer make four requests. Each resend must repeat the
    // first request byte for byte.
    ASSERT_EQ(all.size() - before, 4u);
    for (std::size_t i = before; i < all.size(); ++i) {
        EXPECT_EQ(all[i].request, all[before].request);
        ASSERT_FALSE(all[i].reply.empty());
        // Only the last exchange may be done: with four lines, the first three are busy.
        EXPECT_EQ(all[i].reply[0], i + 1 < all.size() ? kReplyBusy : kReplyDone);
    }
}

// The return value says only that a reply arrived. Whether the command was accepted is in reply
// byte 0, so callers have to check both.
TEST(ControlExchange, RefusalIsASuccessfulExchange) {
    test::useVirtualScanner("firmware=running;refuse=53");
    const DeviceHandle device = openPipe();
    Block request{};
    request[0] = kReadyCode;
    Block reply{};
    std::uint32_t bytesReturned = 0;
    ASSERT_TRUE(ExchangeControlBlock(target(device), 0, request.data(), 64, reply.data(), 64,
                                     &bytesReturned));
    EXPECT_EQ(bytesReturned, 64u);
    EXPECT_EQ(reply[0], 2);
}

TEST(ControlExchange, ZeroLengthRequestOrBadChannelMakesNoDeviceCall) {
    const std::string trace = test::useVirtualScanner("firmware=running");
    const DeviceHandle device = openPipe();
    const std::size_t before = wire(trace).size();
    Block request{};
    request[0] = kReadyCode;
    Block reply = filled(0x5C);
    std::uint32_t bytesReturned = 7;
    EXPECT_FALSE(ExchangeControlBlock(target(device), 0, request.data(), 0, reply.data(), 64,
                                      &bytesReturned));
    // The count is reset from 7 to 0 even though no call reaches the device.
    EXPECT_EQ(bytesReturned, 0u);
    EXPECT_FALSE(ExchangeControlBlock(target(device), 3, request.data(), 64, reply.data(), 64,
                                      &bytesReturned));
    EXPECT_FALSE(ExchangeControlBlock(target(device), -1, request.data(), 64, reply.data(), 64,
                                      &bytesReturned));
    // The unchanged line count covers all three attempts: the empty request, channel 3 and channel
    // -1.
    EXPECT_EQ(wire(trace).size(), before);
    EXPECT_EQ(reply, filled(0x5C));
}

// The block is filled with 0x33 to show that its old content is not sent. It serves only to
// receive the reply.
TEST(ControlExchange, RepeatedGroupBlockOnChannelOne) {
    const std::string trace = test::useVirtualScanner("firmware=running");
    const DeviceHandle device = openPipe();
    Block block = filled(0x33);
    ASSERT_TRUE(SendRepeatedCommand(target(device), 0x70, block.data()));
    const auto sent = wire(trace, 1).back();
    ASSERT_EQ(sent.request.size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) {
        // The 64 bytes form eight groups of eight, each with the code, a 1 and six zeros. Byte 8
        // is again 0x70 and byte 9 is 1.
        const std::uint8_t expected = i % 8 == 0 ? 0x70 : i % 8 == 1 ? 1 : 0;
        EXPECT_EQ(sent.request[i], expected) << "byte " << i;
    }
    // The reply lands in the caller's block: firmware running answers 0xFF in byte 2.
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()), sent.reply);
    EXPECT_EQ(block[2], 0xFF);
}

// Sends the ready query on a fresh pipe and expects the exchange to fail with no byte count
// and the caller's reply buffer untouched.
void expectReadyQueryFails() {
    const DeviceHandle device = openPipe();
    Block request{};
    request[0] = kReadyCode;
    Block reply = filled(0x5C);
    // Starts nonzero so that the check for 0 proves the failing call cleared it.
    std::uint32_t bytesReturned = 9;
    EXPECT_FALSE(ExchangeControlBlock(target(device), 0, request.data(), 64, reply.data(), 64,
                                      &bytesReturned));
    EXPECT_EQ(bytesReturned, 0u);
    EXPECT_EQ(reply, filled(0x5C));
}

TEST(ControlExchange, BusyStormFailsAtTheBoundWithoutSpinning) {
    // The storm would outlast any test; the hook shortens the bound so that it is reached.
    const std::string trace = test::useVirtualScanner("firmware=running;busy=1000000");
    // The limit outlives this test, so it has to be put back below. The helper in between uses
    // only EXPECT checks, so a failure there does not skip the restore.
    rmspi::testing::setBusyLimitMs(200);
    expectReadyQueryFails();
    // After a few immediate repeats each resend waits a millisecond: within the 200 ms bound
    // no more than about 200 more requests fit, where a spinning loop sends tens of thousands.
    const std::size_t sent = test::traceControls(trace, 0).size();
    // The lower bound shows that the request was really repeated before the exchange gave up.
    EXPECT_GE(sent, 9u);
    EXPECT_LE(sent, 300u);
    rmspi::testing::setBusyLimitMs(kBusyLimitMs);
    EXPECT_EQ(busyLimitMs.load(), kBusyLimitMs);
}

// A driver-level failure of the write or of the read: no retry, the reply buffer untouched.
class FailedCall : public ::testing::TestWithParam<const char*> {};

// Runs once for each control code that is made to fail.
TEST_P(FailedCall, FailsWithoutRetryAndKeepsTheReplyBuffer) {
    const std::string trace =
        test::useVirtualScanner(std::string("firmware=running;fail_ioctl=") + GetParam());
    expectReadyQueryFails();
    const auto sent = wire(trace, 0);
    // This counts everything on channel 0 since the scanner was set up, so a single retry would
    // already make it 2.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].reply.empty());
}

// The parameter text becomes part of the test name, where only letters, digits and underscores are
// allowed. Further values must keep to that.
INSTANTIATE_TEST_SUITE_P(WriteOrRead, FailedCall, ::testing::Values("0x228040", "0x228044"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rmspi::protocol
