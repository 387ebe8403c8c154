// Tests of the virtual scanner's configuration: keys, forms, errors and the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "vscan_test_support.h"

namespace vscan::test {
namespace {

// Checks how the virtual scanner takes its configuration, from a text, from a file named after
// '@', or from the environment variable RMSPI_VIRTUAL_SCANNER. The tests apply a configuration and
// then look at its effect through the number of members listed, the state, replies and page
// values. A rejected configuration must be reported on stderr and leave no scanner, not the
// earlier ones and not the defaults. The last three tests make no configure() call: the variable
// is read at the first listing and not again, so each of them needs a process in which nothing has
// been listed yet.
int presentMembers() {
    int n = 0;
    std::string path;
    while (vscan::interfacePath(static_cast<std::uint32_t>(n), path) == ListResult::Ok) ++n;
    return n;
}

TEST(VscanConfig, DefaultsGiveOneScannerWithoutFirmware) {
    ASSERT_TRUE(vscan::configure(""));
    EXPECT_EQ(presentMembers(), 1);
    const auto st = vscan::status(0);
    EXPECT_FALSE(st.firmwareRunning);
    EXPECT_EQ(st.driverFlag, 0);
    auto h = openPipe();
    ASSERT_NE(h, kInvalidHandle);
    // Channel 1 answers before any firmware runs, so the default service value can be read here.
    auto info = exchange(h, 1, repeatedGroup(116));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[2], 1);  // service 1
}

TEST(VscanConfig, EveryKeyIsUnderstood) {
    // The trace needs a path that can be created: one in a missing folder makes the whole
    // configuration fail, as a bad case below shows.
    const std::string trace = rmspi::test::scratchDir() + "/all-keys.txt";
    // Spaces after the semicolons are allowed, and the lists accept decimal and hexadecimal
    // numbers side by side.
    ASSERT_TRUE(vscan::configure(
        "scanners=3; unopenable=1,2; firmware=running; flag=U; info=9,8,7,6; service=24; page=white;"
        "ta_page=grey:77; seed=0x99; ideal=1; speed=max; bus_mbps=12.5; line_us=10; busy=0;"
        "ready_busy=0; refuse=16,0x12; fail_ioctl=0x228024,2261076; stall_after=none; short_read_at=5;"
        "unplug_after=1000; fault_count=7; replug=1; trace=" + trace + "; trace_bulk=1"));
    EXPECT_EQ(presentMembers(), 3);
    // Member 2 is unopenable, but its state can still be read, and the firmware setting reaches it
    // too.
    EXPECT_TRUE(vscan::status(2).firmwareRunning);
    // A flag can be given as the character itself; the file test below gives the same value as the
    // number 85.
    EXPECT_EQ(vscan::status(0).driverFlag, 'U');
    EXPECT_EQ(driver().open(vscan::pipePath(1), true), kInvalidHandle);
    auto h = openPipe();
    ASSERT_NE(h, kInvalidHandle);
    auto info = exchange(h, 0, request(115));
    ASSERT_TRUE(info);
    // The four info values arrive in reply bytes 2 to 5, so 9 is the first and 6 the last.
    EXPECT_EQ((*info)[2], 9);
    EXPECT_EQ((*info)[5], 6);
    EXPECT_EQ(command(h, request(16)), 2);  // refused by the list
    EXPECT_EQ(command(h, request(18)), 2);  // 0x12
    EXPECT_EQ(exchange(h, 1, repeatedGroup(116)).value()[2], 24);
    EXPECT_FALSE(transferImage(h, paddedImage()));           // 0x228024 fails
    EXPECT_FALSE(exchange(h, 2, Block{}).has_value());        // 2261076 is 0x228054, channel 2 read
    EXPECT_EQ(vscan::pageValue(Colour::Red, 10, 10), 255);
    // The last argument selects the page set by ta_page, whose grey level of 77 shows in the blue
    // channel; the call above reads the white one.
    EXPECT_EQ(vscan::pageValue(Colour::Blue, 10, 10, true), 77);
}

TEST(VscanConfig, FileFormWithComments) {
    // In a file each setting has its own line. Whole-line and trailing comments, a blank line,
    // leading spaces and spaces around '=' must all be accepted.
    const auto path = rmspi::test::writeScratchFile("vscan.conf",
                                                    "# two scanners\n"
                                                    "scanners = 2   # the count\n"
                                                    "\n"
                                                    "flag=85\n"
                                                    "  service=20\n");
    ASSERT_TRUE(vscan::configure("@" + path));
    EXPECT_EQ(presentMembers(), 2);
    EXPECT_EQ(vscan::status(1).driverFlag, 'U');
}

// A configuration that must be refused, and a piece of text its report must contain: the key at
// fault, or the file or part of its name.
struct BadConfig {
    const char* text;
    const char* mentions;
};

class VscanBadConfig : public ::testing::TestWithParam<BadConfig> {};

TEST_P(VscanBadConfig, IsReportedAndLeavesNoScanner) {
    // Starting from two working scanners shows that a refusal removes them; from an empty state, a
    // count of 0 would prove less.
    ASSERT_TRUE(vscan::configure("scanners=2"));
    ASSERT_EQ(presentMembers(), 2);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(vscan::configure(GetParam().text));
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(GetParam().mentions), std::string::npos) << message;
    EXPECT_EQ(presentMembers(), 0);
    EXPECT_EQ(driver().open(vscan::pipePath(0), true), kInvalidHandle);
}

// Several cases sit just past a limit or beside a valid form: flag=256 no longer fits a byte,
// flag=u differs from the accepted flag=U only in case, info has three values where four are
// needed, refuse has an empty item, and busy has no value.
INSTANTIATE_TEST_SUITE_P(
    Cases, VscanBadConfig,
    ::testing::Values(BadConfig{"scanner=1", "scanner"}, BadConfig{"scanners=two", "scanners"},
                      BadConfig{"scanners=-1", "scanners"}, BadConfig{"firmware=maybe", "firmware"},
                      BadConfig{"flag=256", "flag"}, BadConfig{"flag=u", "flag"},
                      BadConfig{"info=1,2,3", "info"}, BadConfig{"ideal=2", "ideal"},
                      BadConfig{"speed=fast", "speed"}, BadConfig{"bus_mbps=0", "bus_mbps"},
                      BadConfig{"bus_mbps=4x", "bus_mbps"}, BadConfig{"refuse=16,,18", "refuse"},
                      BadConfig{"fail_ioctl=0xZZ", "fail_ioctl"}, BadConfig{"short_read_at=0", "short_read_at"},
                      BadConfig{"unplug_after=0", "unplug_after"}, BadConfig{"fault_count=-1", "fault_count"}, BadConfig{"page=grey:300", "page"},
                      BadConfig{"page=/no/such/page.png", "/no/such/page.png"},
                      BadConfig{"ta_page=/no/such/film.pnm", "film"}, BadConfig{"busy", "busy"},
                      BadConfig{"trace=/no/such/dir/trace.txt", "trace"},
                      BadConfig{"@/no/such/config", "/no/such/config"}));

TEST(VscanConfig, UnreadablePageContentIsAnError) {
    // The eight signature bytes are those of a real PNG and the rest is not, so the file can be
    // opened and recognised, and the failure has to come from decoding it.
    const auto path = rmspi::test::writeScratchFile("bad.png", "\x89PNG\r\n\x1a\nnot really a png");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(vscan::configure("page=" + path));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(presentMembers(), 0);
}

// PNM files shorter than a PNG signature, and short headers: each is a malformed page.
class VscanShortPnmPage : public ::testing::TestWithParam<std::string> {};

// The report must give the full path, so that the user can tell which page file was malformed.
TEST_P(VscanShortPnmPage, IsAnErrorNamingTheFile) {
    const auto path = rmspi::test::writeScratchFile("short.pnm", GetParam());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(vscan::configure("page=" + path));
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_EQ(presentMembers(), 0);
}

// The second case passes its length because it contains zero bytes, which would otherwise end the
// string after three characters. The others stop early: "P2 1 1" has no maximum value, and "P6 1 1
// 9" has a complete header but no pixels.
INSTANTIATE_TEST_SUITE_P(Cases, VscanShortPnmPage,
                         ::testing::Values(std::string("P5"), std::string("P5\x01\0\0\0", 6),
                                           std::string("P2 1 1"), std::string("P6 1 1 9"),
                                           std::string("P3\n1 1\n255\n")));

// Files that are no files, or endless ones, named as the configuration file or a page: each
// is refused at once, named in the report, and no scanner is present (no defaults).
TEST(VscanConfig, FilesThatBlockOrNeverEndAreRefused) {
    const std::string fifo = rmspi::test::scratchDir() + "/config.fifo";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so code that
    // simply opened it would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = rmspi::test::scratchDir();
    std::string hugeConfig(1u << 20, '#');
    // The 11 bytes put in front of 1048576 '#' characters make 1048587, just past the limit. The
    // first line is valid and the rest is one comment, so a reader that cut the file off at the
    // limit would wrongly find a scanner.
    hugeConfig = "scanners=1\n" + hugeConfig;
    const std::string huge = rmspi::test::writeScratchFile("huge.cfg", hugeConfig);
    // A sparse page past the limit (the largest page in 16-bit binary RGB, 384 MiB, and its
    // header): refused by its size before anything is read.
    const std::string hugePage = rmspi::test::scratchDir() + "/huge.pnm";
    {
        // The stream lives in its own block, so the header is written and the file closed before
        // truncate() extends it.
        std::ofstream out(hugePage, std::ios::binary);
        out << "P5 1 1 255\n";
    }
    // Extends the file to 524288000 bytes without writing them, well past the 384 MiB of pixels.
    ASSERT_EQ(truncate(hugePage.c_str(), off_t{500} * 1024 * 1024), 0);
    // The expected text includes the reason, so a file refused for some other cause does not pass.
    // The last entry stops before the number and leaves the page limit open.
    const struct {
        std::string config;
        std::string message;
    } cases[] = {
        {"@" + fifo, "configuration file '" + fifo + "' is not a regular file"},
        {"@/dev/zero", "configuration file '/dev/zero' is not a regular file"},
        {"@" + folder, "configuration file '" + folder + "' is not a regular file"},
        {"@" + huge, "configuration file '" + huge + "' is larger than 1048576 bytes"},
        {"page=" + fifo, "page file '" + fifo + "' is not a regular file"},
        {"ta_page=" + fifo, "page file '" + fifo + "' is not a regular file"},
        {"page=/dev/zero", "page file '/dev/zero' is not a regular file"},
        {"page=" + folder, "page file '" + folder + "' is not a regular file"},
        {"page=" + hugePage, "page file '" + hugePage + "' is larger than "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Each case starts again from two scanners, since the refusal before it left none.
        ASSERT_TRUE(vscan::configure("scanners=2"));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(vscan::configure(c.config));
        const std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find("no scanner is present"), std::string::npos) << message;
        EXPECT_EQ(presentMembers(), 0);
    }
}

TEST(VscanConfig, EnvironmentIsReadAtTheFirstListing) {
    setenv("RMSPI_VIRTUAL_SCANNER", "scanners=4;service=17", 1);
    std::string path;
    // Index 3 is the last of the four members, and this call is the first listing, the one that
    // reads the variable.
    ASSERT_EQ(driver().interfacePath(3, path), rmspi::usb::EnumStatus::Ok);
    EXPECT_EQ(path, vscan::memberPath(3));
    EXPECT_EQ(driver().interfacePath(4, path), rmspi::usb::EnumStatus::NoMoreItems);
    // Later changes of the variable are not looked at.
    setenv("RMSPI_VIRTUAL_SCANNER", "scanners=1", 1);
    // Had the variable been read again, only member 0 would exist and index 3 would be past the
    // end.
    EXPECT_EQ(driver().interfacePath(3, path), rmspi::usb::EnumStatus::Ok);
}

// One unknown key spoils the whole text: the valid scanners=1 before it does not count, and the
// defaults do not step in.
TEST(VscanConfig, MalformedEnvironmentMeansNoScanner) {
    setenv("RMSPI_VIRTUAL_SCANNER", "scanners=1;colour=yes", 1);
    ::testing::internal::CaptureStderr();
    std::string path;
    // The variable is parsed inside this call, so the capture has to start before it to catch the
    // report.
    EXPECT_EQ(driver().interfacePath(0, path), rmspi::usb::EnumStatus::NoMoreItems);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("colour"), std::string::npos);
}

// An unset variable is not an error, unlike a malformed one: it gives the same single scanner as
// an empty configuration text.
TEST(VscanConfig, UnsetEnvironmentGivesDefaults) {
    unsetenv("RMSPI_VIRTUAL_SCANNER");
    std::string path;
    EXPECT_EQ(driver().interfacePath(0, path), rmspi::usb::EnumStatus::Ok);
    EXPECT_EQ(driver().interfacePath(1, path), rmspi::usb::EnumStatus::NoMoreItems);
}

}  // namespace
}  // namespace vscan::test
