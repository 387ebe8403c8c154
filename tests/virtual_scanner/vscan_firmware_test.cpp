// Tests of the virtual firmware image and of loading it into the virtual scanner.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/test_support.h"
#include "vscan_test_support.h"

namespace vscan::test {
namespace {

namespace fw = vscan::firmware;

// The file on disk must match the generated image byte for byte, so a change to either one alone
// fails here. The stream is asserted first because an unopened file would otherwise show up only
// as an empty vector.
TEST(VscanFirmwareImage, ShippedFileIsTheValidImage) {
    std::ifstream in(RMSPI_TEST_FIRMWARE, std::ios::binary);
    ASSERT_TRUE(in) << RMSPI_TEST_FIRMWARE;
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, fw::buildImage());
    EXPECT_NE(file.size() % 64, 0u);  // the library's padding is exercised
    // 16320 is 255 * 64, the longest transfer that TransferLengthRules below sees accepted.
    EXPECT_LE(file.size(), 16320u);
    EXPECT_TRUE(fw::validateImage(file.data(), file.size()));
}

TEST(VscanFirmwareImage, ValidationAcceptsPaddingAndRejectsDamage) {
    const auto image = fw::buildImage();
    auto padded = paddedImage(0x00);
    EXPECT_TRUE(fw::validateImage(padded.data(), padded.size()));
    padded = paddedImage(0xFF);
    EXPECT_TRUE(fw::validateImage(padded.data(), padded.size()));
    auto tooLong = padded;
    // One more block of 64 bytes takes the length past what padding can explain, so the check has
    // to bound the total size and not just ignore what follows the payload.
    tooLong.resize(padded.size() + 64, 0);
    EXPECT_FALSE(fw::validateImage(tooLong.data(), tooLong.size()));
    EXPECT_FALSE(fw::validateImage(image.data(), image.size() - 1));  // truncated payload
    for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{9}, std::size_t{12}, image.size() - 1}) {
        // A fresh copy each round keeps the damage to a single flipped bit, so each offset has to
        // be caught by itself.
        auto damaged = image;
        damaged[at] ^= 0x01;
        EXPECT_FALSE(fw::validateImage(damaged.data(), damaged.size())) << at;
    }
    EXPECT_FALSE(fw::validateImage(nullptr, 0));
    EXPECT_FALSE(fw::validateImage(image.data(), 11));
}

TEST(VscanFirmwareImage, HashIsFnv1a32) {
    const std::uint8_t a[] = {'a'};
    // With no bytes to mix in, the result is the FNV offset basis. For 'a' it is (0x811c9dc5 ^
    // 0x61) * 0x01000193 modulo 2^32, which gives 0xe40c292c.
    EXPECT_EQ(fw::fnv1a32(a, 0), 0x811c9dc5u);
    EXPECT_EQ(fw::fnv1a32(a, 1), 0xe40c292cu);
    const std::uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(fw::fnv1a32(foobar, 6), 0xbf9cf968u);
}

TEST(VscanFirmwareLoad, ValidImageStartsAndProbeSeesIt) {
    ASSERT_TRUE(vscan::configure(""));
    const auto h = openPipe();
    EXPECT_EQ(command(h, request(115)), 2);  // nothing but 105 before firmware runs
    EXPECT_EQ(command(h, request(105)), 2);  // no image yet
    EXPECT_EQ(exchange(h, 1, repeatedGroup(112)).value()[2], 0);
    ASSERT_TRUE(transferImage(h, paddedImage()));
    // The transfer only stores the image; it takes the following 105 to check and start it.
    EXPECT_FALSE(vscan::status().firmwareRunning);
    ASSERT_EQ(command(h, request(105)), 0);
    EXPECT_TRUE(vscan::status().firmwareRunning);
    EXPECT_EQ(exchange(h, 1, repeatedGroup(112)).value()[2], 0xFF);
    EXPECT_EQ(command(h, request(115)), 0);
}

TEST(VscanFirmwareLoad, TransferLengthRules) {
    ASSERT_TRUE(vscan::configure(""));
    const auto h = openPipe();
    std::vector<std::uint8_t> bytes(16384, 0);
    // Starts non-zero so that the 0 expected after the refused calls proves the driver wrote it.
    std::uint32_t returned = 5;
    // 4012 is 62 * 64 + 44 and fails on the remainder, while 16384 is a multiple of 64 and fails
    // for exceeding 16320.
    for (std::uint32_t bad : {0u, 1u, 63u, 65u, 4012u, 16384u, 16383u})
        EXPECT_FALSE(driver().ioControl(h, kFirmwareCode, bytes.data(), bad, nullptr, 0, &returned)) << bad;
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(driver().ioControl(h, kFirmwareCode, nullptr, 64, nullptr, 0, &returned));
    // The all-zero bytes are accepted because a transfer is judged by its length, not its content.
    for (std::uint32_t good : {64u, 4032u, 16320u})
        EXPECT_TRUE(driver().ioControl(h, kFirmwareCode, bytes.data(), good, nullptr, 0, &returned)) << good;
    // The eight refused calls leave the counter alone.
    EXPECT_EQ(vscan::status().firmwareTransfers, 3u);
}

TEST(VscanFirmwareLoad, CorruptOrOverlongImageIsRefusedAndStopsTheFirmware) {
    ASSERT_TRUE(vscan::configure("firmware=running"));
    const auto h = openPipe();
    auto corrupt = paddedImage();
    corrupt[100] ^= 0x40;
    // The transfer itself succeeds; the damage surfaces at the 105 below, which also ends the
    // firmware that was running.
    ASSERT_TRUE(transferImage(h, corrupt));
    EXPECT_EQ(command(h, request(105)), 2);
    EXPECT_FALSE(vscan::status().firmwareRunning);
    EXPECT_EQ(exchange(h, 1, repeatedGroup(112)).value()[2], 0);
    EXPECT_EQ(command(h, request(115)), 2);

    auto overlong = paddedImage();
    overlong.resize(overlong.size() + 128, 0);  // a whole buffer sent instead of the image
    ASSERT_TRUE(transferImage(h, overlong));
    EXPECT_EQ(command(h, request(105)), 2);

    // A good image recovers the device after two refusals, with no new configure.
    loadFirmware(h);
    EXPECT_TRUE(vscan::status().firmwareRunning);
}

TEST(VscanFirmwareLoad, StartResetsTheEngine) {
    ASSERT_TRUE(vscan::configure("firmware=running"));
    const auto h = openPipe();
    // The first value is 1, so the 32 read back after the restart can't be left over from this
    // command.
    EXPECT_EQ(command(h, request(34, {1, 2, 3, 4, 5, 6})), 0);
    EXPECT_EQ(command(h, windowBlock(makeWindow(0, 0, 64, 4, 600, 600, 2, 4))), 0);
    EXPECT_EQ(command(h, request(105)), 0);  // restart with the image it holds
    EXPECT_FALSE(vscan::status().window.has_value());
    EXPECT_EQ(vscan::status().frontEnd[0], 32);
    EXPECT_EQ(command(h, request(67)), 2);
}

}  // namespace
}  // namespace vscan::test
