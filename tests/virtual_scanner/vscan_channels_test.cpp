// Tests of the virtual scanner's driver surface: listing, opening, channels and commands.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "vscan_test_support.h"

namespace vscan::test {
namespace {

using rmspi::usb::EnumStatus;

// Each test configures the virtual scanner from a text, opens it through driver() and compares the
// answers with what that text asks for. Commands travel as 64-byte blocks, a write and then a read
// on one of three channels, and the helpers exchange() and command() make that pair. In a reply's
// first byte the tests expect 0 for accepted, 1 for busy and 2 for refused, while a failed control
// call gives no reply at all. Where a command should change the scanner, or leave it alone,
// vscan::status() is read directly.
TEST(VscanDriver, ListsMembersAndOpensOnlyTheOpenableOnes) {
    ASSERT_TRUE(vscan::configure("scanners=3;unopenable=0,2"));
    std::string path;
    for (std::uint32_t m = 0; m < 3; ++m) {
        ASSERT_EQ(driver().interfacePath(m, path), EnumStatus::Ok);
        EXPECT_EQ(path, vscan::memberPath(m));
        EXPECT_NE(path.find("{a7e7beb7-8099-11d2-bebb-0080c8938c65}"), std::string::npos);
        std::string member = "#";  // built in steps: g++ 12 misreads the chained form at -O3
        member += std::to_string(m);
        // The closing '#' bounds the number: "#1#" is not found in a path holding "#12#", where
        // "#1" would be.
        member += '#';
        EXPECT_NE(path.find(member), std::string::npos);
    }
    // Index 3 is the first one past three members. The unopenable members 0 and 2 still counted in
    // the listing above.
    EXPECT_EQ(driver().interfacePath(3, path), EnumStatus::NoMoreItems);
    EXPECT_EQ(driver().interfacePath(200, path), EnumStatus::NoMoreItems);
    // An unopenable member refuses both forms: the interface path is tried on member 0 and the
    // pipe path on member 2.
    EXPECT_EQ(driver().open(vscan::memberPath(0), false), kInvalidHandle);
    EXPECT_EQ(driver().open(vscan::pipePath(2), true), kInvalidHandle);
    const auto iface = driver().open(vscan::memberPath(1), false);
    ASSERT_NE(iface, kInvalidHandle);
    EXPECT_TRUE(driver().close(iface));
    EXPECT_FALSE(driver().close(iface));  // already closed
}

TEST(VscanDriver, PathsAreMatchedWithoutCaseButExactly) {
    // Twelve scanners make 11 the last member, with a two-digit number in its path, and 12 the
    // first absent one.
    ASSERT_TRUE(vscan::configure("scanners=12"));
    std::string upper = vscan::pipePath(11);
    // std::toupper takes an int that must fit unsigned char, so a negative char has to be
    // converted first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto h = driver().open(upper, true);
    EXPECT_NE(h, kInvalidHandle);
    // Near misses: a member past the end, another pipe name, a trailing backslash, an extra
    // letter, a leading zero in the member number, and nothing at all.
    for (const std::string& bad : {vscan::pipePath(12), vscan::memberPath(1) + "\\PIPE01",
                                  vscan::memberPath(1) + "\\", vscan::memberPath(1) + "x",
                                  std::string("\\\\?\\usb#vscan#01#{a7e7beb7-8099-11d2-bebb-0080c8938c65}"),
                                  std::string("")})
        EXPECT_EQ(driver().open(bad, true), kInvalidHandle) << bad;
}

TEST(VscanDriver, InterfaceHandleCarriesNoTraffic) {
    ASSERT_TRUE(vscan::configure("firmware=running"));
    const auto iface = driver().open(vscan::memberPath(0), false);
    ASSERT_NE(iface, kInvalidHandle);
    EXPECT_FALSE(exchange(iface, 0, request(115)).has_value());
    std::uint8_t buffer[64];
    rmspi::usb::OverlappedRead read;
    EXPECT_FALSE(driver().startRead(iface, buffer, 64, read));
    // The refused read must not look finished: its completed value stays 0.
    EXPECT_EQ(read.completed.load(), 0u);
}

TEST(VscanDriver, ChannelRulesForWritesAndReads) {
    ASSERT_TRUE(vscan::configure("firmware=running"));
    const auto h = openPipe();
    ASSERT_NE(h, kInvalidHandle);
    Block reply{};
    // Starts non-zero, so the check for 0 below shows that a failing read stores a count and does
    // not just leave the variable alone.
    std::uint32_t returned = 7;
    // A read with no write before it fails, on every channel; so does a second read.
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_FALSE(driver().ioControl(h, kRead[ch], nullptr, 0, reply.data(), 64, &returned)) << ch;
    EXPECT_EQ(returned, 0u);
    const Block info = request(115);
    ASSERT_TRUE(driver().ioControl(h, kWrite[0], info.data(), 64, nullptr, 0, &returned));
    // The write on channel 0 allows one read on channel 0 only. This failure does not use it up,
    // as the next read succeeds; that one does, so the read after it fails.
    EXPECT_FALSE(driver().ioControl(h, kRead[1], nullptr, 0, reply.data(), 64, &returned));  // other channel
    ASSERT_TRUE(driver().ioControl(h, kRead[0], nullptr, 0, reply.data(), 64, &returned));
    EXPECT_FALSE(driver().ioControl(h, kRead[0], nullptr, 0, reply.data(), 64, &returned));
    // Writes are exactly 64 bytes; reads exactly 64.
    EXPECT_FALSE(driver().ioControl(h, kWrite[0], info.data(), 63, nullptr, 0, &returned));
    // A fresh write is needed here: without it the 32-byte read would fail for want of a write and
    // say nothing about its length.
    ASSERT_TRUE(driver().ioControl(h, kWrite[0], info.data(), 64, nullptr, 0, &returned));
    EXPECT_FALSE(driver().ioControl(h, kRead[0], nullptr, 0, reply.data(), 32, &returned));
    // Unknown control codes fail.
    EXPECT_FALSE(driver().ioControl(h, 0x228058, info.data(), 64, nullptr, 0, &returned));
}

// The front end's registers are six bits wide: a byte above 63 in any of the six places is
// refused and leaves every register as it was.
TEST(VscanDriver, FrontEndRefusesRegisterBytesAboveSixtyThree) {
    ASSERT_TRUE(vscan::configure("firmware=running"));
    const auto h = openPipe();
    // Holds both ends of the range, 0 and 63, and no 10, so a register taken from a refused
    // command below would show.
    const std::array<std::uint8_t, 6> kept{63, 0, 1, 62, 30, 63};
    ASSERT_EQ(command(h, request(34, {63, 0, 1, 62, 30, 63})), 0);
    for (int place = 0; place < 6; ++place) {
        // 64 is the first value that needs a seventh bit; 255 is the largest a byte can hold.
        for (std::uint8_t bad : {64, 255}) {
            Block fe = request(34, {10, 10, 10, 10, 10, 10});
            // Arguments start at byte 2 of the block, so places 0 to 5 are bytes 2 to 7.
            fe[2 + place] = bad;
            EXPECT_EQ(command(h, fe), 2) << place << " " << int(bad);
            EXPECT_EQ(vscan::status().frontEnd, kept) << place;
        }
    }
}

TEST(VscanDriver, RepliesOfTheCommandSet) {
    ASSERT_TRUE(vscan::configure("firmware=running;info=0,1,3,2"));
    const auto h = openPipe();
    auto info = exchange(h, 0, request(115));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[0], 0);
    EXPECT_EQ((std::vector<int>{(*info)[2], (*info)[3], (*info)[4], (*info)[5]}), (std::vector<int>{0, 1, 3, 2}));
    for (std::uint8_t code : {16, 18, 36, 66, 53}) EXPECT_EQ(command(h, request(code)), 0) << int(code);

    EXPECT_EQ(command(h, request(34, {30, 5, 31, 6, 33, 7})), 0);
    EXPECT_EQ(vscan::status().frontEnd, (std::array<std::uint8_t, 6>{30, 5, 31, 6, 33, 7}));
    // Six 16-bit values, low byte first: 0x57, 1 is 0x157, or 343. The adapter position below is
    // sent the same way: 0xFA, 0x00 is 250.
    EXPECT_EQ(command(h, request(118, {4, 0, 0x57, 1, 4, 0, 0x58, 1, 5, 0, 0x59, 1})), 0);
    EXPECT_EQ(vscan::status().exposure, (std::array<std::uint16_t, 6>{4, 343, 4, 344, 5, 345}));
    EXPECT_EQ(command(h, request(116, {0xFA, 0x00})), 0);
    EXPECT_EQ(vscan::status().adapterPosition, 250);

    // The 58 argument bytes fill places 2 to 59, so byte 59 is the last one echoed and byte 60
    // must come back as 0.
    Block misc = request(37, {3, 0x11, 0x22});
    misc[59] = 0x5A;
    misc[60] = 0x77;  // beyond the 58 argument bytes: not echoed
    auto reply = exchange(h, 0, misc);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0], 0);
    EXPECT_TRUE(std::equal(reply->begin() + 2, reply->begin() + 60, misc.begin() + 2));
    EXPECT_EQ((*reply)[60], 0);
    EXPECT_EQ(vscan::status().miscControl, 3);

    // 112 is refused here on channel 0 although channel 1 answers it: the set of valid codes
    // depends on the channel.
    for (std::uint8_t code : {0, 1, 17, 33, 54, 68, 104, 112, 255}) EXPECT_EQ(command(h, request(code)), 2) << int(code);
    Block wrongByte1 = request(115);
    wrongByte1[1] = 0x70;
    EXPECT_EQ(command(h, wrongByte1), 2);
}

// On this channel 116 answers the service value in byte 2, while on channel 0 the same code sets
// the adapter position.
TEST(VscanDriver, ChannelOneTakesOnlyTheRepeatedGroupForm) {
    ASSERT_TRUE(vscan::configure("service=20"));
    const auto h = openPipe();
    auto probe = exchange(h, 1, repeatedGroup(112));
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)[0], 0);
    EXPECT_EQ((*probe)[2], 0);  // firmware absent
    auto service = exchange(h, 1, repeatedGroup(116));
    ASSERT_TRUE(service);
    EXPECT_EQ((*service)[2], 20);
    // Both damaged bytes, 58 and 56, lie near the end of the block, so checking only its beginning
    // would let these through.
    Block broken = repeatedGroup(112);
    broken[58] = 1;
    EXPECT_EQ(exchange(h, 1, broken).value()[0], 2);
    broken = repeatedGroup(112);
    broken[56] = 113;
    EXPECT_EQ(exchange(h, 1, broken).value()[0], 2);
    // The right code in the plain form, then the right form with a code that belongs to channel 0:
    // both are refused.
    EXPECT_EQ(exchange(h, 1, request(112)).value()[0], 2);
    EXPECT_EQ(exchange(h, 1, repeatedGroup(115)).value()[0], 2);
}

TEST(VscanDriver, DriverFlagOutlivesOpenings) {
    ASSERT_TRUE(vscan::configure("flag=7"));
    auto h = openPipe();
    // On channel 2 the first byte chooses the action, 0 to read the flag and 1 to set it from byte
    // 2. The value read comes back in byte 1, not in byte 2 as on channel 1.
    auto get = [](DeviceHandle handle) { return exchange(handle, 2, Block{0, 1}).value(); };
    EXPECT_EQ(get(h)[1], 7);
    Block set{1, 1, 'U'};
    EXPECT_EQ(exchange(h, 2, set).value()[0], 0);
    EXPECT_TRUE(driver().close(h));
    h = openPipe();
    EXPECT_EQ(get(h)[0], 0);
    EXPECT_EQ(get(h)[1], 'U');
    EXPECT_EQ(exchange(h, 2, Block{2, 1}).value()[0], 2);  // neither read nor write
}

TEST(VscanDriver, BusyRepliesComeBeforeEveryRealReply) {
    ASSERT_TRUE(vscan::configure("firmware=running;busy=2"));
    const auto h = openPipe();
    // The second round shows that the count starts again after a real reply: the answers run 1, 1,
    // 0, 1, 1, 0.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(command(h, request(115)), 1);
        EXPECT_EQ(command(h, request(115)), 1);
        EXPECT_EQ(command(h, request(115)), 0);
    }
    // A busy reply is not an answer: the command did not take effect.
    EXPECT_EQ(command(h, request(34, {1, 1, 1, 1, 1, 1})), 1);
    // 32 is what the register holds while no front end command has been accepted.
    EXPECT_EQ(vscan::status().frontEnd[0], 32);
}

TEST(VscanDriver, RefusedCommandsHaveNoEffect) {
    // One list serves both channels: 34 is refused on channel 0 and 112 on channel 1.
    ASSERT_TRUE(vscan::configure("firmware=running;refuse=34,112"));
    const auto h = openPipe();
    EXPECT_EQ(command(h, request(34, {1, 1, 1, 1, 1, 1})), 2);
    EXPECT_EQ(vscan::status().frontEnd[0], 32);
    EXPECT_EQ(exchange(h, 1, repeatedGroup(112)).value()[0], 2);
}

// A control code, and the channel whose exchange breaks when that code fails.
struct FailCase {
    std::uint32_t code;
    int channel;
};

class VscanFailIoctl : public ::testing::TestWithParam<FailCase> {};

TEST_P(VscanFailIoctl, FailsOnlyTheListedCode) {
    char text[64];
    std::snprintf(text, sizeof text, "firmware=running;fail_ioctl=0x%x", GetParam().code);
    ASSERT_TRUE(vscan::configure(text));
    const auto h = openPipe();
    for (int ch = 0; ch < 3; ++ch) {
        // Each channel gets a request it would accept, so a missing reply can only come from the
        // failing code.
        const Block req = ch == 1 ? repeatedGroup(112) : ch == 2 ? Block{0, 1} : request(115);
        // With 0x22804C, for example, channel 1 gives no reply while channels 0 and 2 still do.
        EXPECT_EQ(exchange(h, ch, req).has_value(), ch != GetParam().channel) << ch;
    }
}

// Two codes for each channel, the write and, 4 higher, the read; failing either one costs the
// channel its reply.
INSTANTIATE_TEST_SUITE_P(Codes, VscanFailIoctl,
                         ::testing::Values(FailCase{0x228040, 0}, FailCase{0x228044, 0}, FailCase{0x228048, 1},
                                           FailCase{0x22804C, 1}, FailCase{0x228050, 2}, FailCase{0x228054, 2}));

// The command runs at the write, before its reply is fetched. A failed exchange therefore does not
// prove that nothing changed, and sending the command again may run it twice.
TEST(VscanDriver, FailedReadAfterAWriteStillExecutedTheCommand) {
    ASSERT_TRUE(vscan::configure("firmware=running;fail_ioctl=0x228044"));
    const auto h = openPipe();
    EXPECT_FALSE(exchange(h, 0, request(34, {9, 9, 9, 9, 9, 9})).has_value());
    EXPECT_EQ(vscan::status().frontEnd[0], 9);
}

TEST(VscanDriver, UnknownAndClosedHandlesFail) {
    ASSERT_TRUE(vscan::configure("firmware=running"));
    // A handle value that no open in this test returned.
    EXPECT_FALSE(exchange(0x12345, 0, request(115)).has_value());
    EXPECT_FALSE(exchange(kInvalidHandle, 0, request(115)).has_value());
    const auto h = openPipe();
    ASSERT_TRUE(driver().close(h));
    EXPECT_FALSE(exchange(h, 0, request(115)).has_value());
    EXPECT_FALSE(driver().close(kInvalidHandle));
}

}  // namespace
}  // namespace vscan::test
