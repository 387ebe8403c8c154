// Tests of the virtual scanner's trace file format.
#include <gtest/gtest.h>


#include "support/test_support.h"
#include "vscan_test_support.h"

namespace vscan::test {
namespace {

// Writes the 64 bytes as 128 lowercase digits, high nibble first and without separators, so a
// block can be compared with a trace field as plain text: 0x73, 0x01 becomes "7301".
std::string hexOf(const Block& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Checks only the shape of a traced block, two digits for each of 64 bytes. Uppercase digits fail,
// because hexOf and the trace share the lowercase form.
bool isHex128(const std::string& s) {
    return s.size() == 128 &&
           s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(VscanTrace, EveryEventInItsDocumentedForm) {
    const std::string path = rmspi::test::scratchDir() + "/trace.txt";
    // Code 0x22804C is the read half of channel 1, so channel 0 keeps working while one exchange
    // on channel 1 fails. The unplug after two lines ends the stream partway through the second
    // read below.
    ASSERT_TRUE(vscan::configure("ideal=1;ready_busy=0;page=white;trace_bulk=1;fail_ioctl=0x22804C;"
                                 "unplug_after=2;trace=" + path));
    // Written through: each line is there as soon as its event happened.
    const auto iface = driver().open(vscan::memberPath(0), false);
    // Read while the handle is still open, so the line cannot depend on a later close to reach the
    // file.
    ASSERT_EQ(rmspi::test::readTrace(path).size(), 1u);
    driver().close(iface);
    driver().open(vscan::pipePath(5), true);  // a failed open is traced too
    const auto h = openPipe();
    // The parameter lands in byte 2, so the traced request begins "7301ab" and shows that
    // parameter bytes are recorded too.
    const Block req = request(115, {0xAB});
    EXPECT_EQ(command(h, req), 2);                              // firmware absent: refused
    EXPECT_FALSE(exchange(h, 1, repeatedGroup(112)).has_value());  // read fails
    const auto image = paddedImage();
    ASSERT_TRUE(transferImage(h, image));
    ASSERT_EQ(command(h, request(105)), 0);
    // 64 pixels in one colour at 600 dpi make 64-byte lines. Two lines give 128 bytes before the
    // unplug: enough for the first read of 100, but not for the 200 that both reads need.
    startScan(h, makeWindow(0, 300, 64, 4, 600, 600, 2, 4));
    std::vector<std::uint8_t> buffer(200);
    EXPECT_EQ(readOnce(h, buffer.data(), 100).transferred, 100u);
    EXPECT_FALSE(readOnce(h, buffer.data(), 100).succeeded);  // unplugged after 2 lines

    const auto lines = rmspi::test::readTrace(path);
    // Keeps the unchecked indexing of the first eight lines within the vector.
    ASSERT_GE(lines.size(), 12u);
    std::size_t i = 0;
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"open", vscan::memberPath(0)}));
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"close"}));
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"open", vscan::pipePath(5)}));
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"open", vscan::pipePath(0)}));
    // A refusal carries status 2 in byte 0 and zeros in the other 63 bytes.
    Block refused{};
    refused[0] = 2;
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"ctl", "0", hexOf(req), hexOf(refused)}));
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"ctl", "1", hexOf(repeatedGroup(112)), "fail"}));
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", vscan::firmware::fnv1a32(image.data(), image.size()));
    // Size and hash cover the image as sent, padding included.
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"fw", std::to_string(image.size()), hash}));
    EXPECT_EQ(lines[i][0], "ctl");  // 105
    // Command 105 is 0x69, and request() sets byte 1 to 1.
    EXPECT_EQ(lines[i++][2].substr(0, 4), "6901");
    // startScan repeats command 53 while the scanner is busy, so the number of control lines is
    // left open and only their form is checked: the word, the channel, the request and the reply.
    while (i < lines.size() && lines[i][0] == "ctl") {
        EXPECT_EQ(lines[i].size(), 4u);
        EXPECT_TRUE(isHex128(lines[i][2]));
        EXPECT_TRUE(isHex128(lines[i][3]));
        ++i;
    }
    // Two lines must remain, the bulk read and the unplug.
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"bulk", "100", "100"}));
    EXPECT_EQ(lines[i++], (rmspi::test::TraceLine{"unplug"}));
    EXPECT_EQ(i, lines.size());  // the failed read is not a completed bulk read
}

TEST(VscanTrace, BulkLinesOnlyWhenAskedAndAppendedAcrossConfigurations) {
    const std::string path = rmspi::test::scratchDir() + "/append.txt";
    // Written before the scanner is configured, so finding this line first afterwards shows that
    // the trace appends instead of truncating.
    rmspi::test::writeScratchFile("append.txt", "earlier line\n");
    ASSERT_TRUE(vscan::configure("firmware=running;ideal=1;ready_busy=0;trace=" + path));
    const auto h = openPipe();
    startScan(h, makeWindow(0, 300, 64, 4, 600, 600, 2, 4));
    std::vector<std::uint8_t> buffer(64);
    // The read has to succeed, otherwise the missing "bulk" line at the end would prove nothing.
    EXPECT_TRUE(readOnce(h, buffer.data(), 64).succeeded);
    const auto lines = rmspi::test::readTrace(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], (rmspi::test::TraceLine{"earlier", "line"}));
    for (const auto& line : lines) EXPECT_NE(line[0], "bulk");
}

}  // namespace
}  // namespace vscan::test
