// Settings through the system's private-profile reader: what the library relies on, the
// system's reading of junk values, 32-bit wrapping, defaults, and the file named by the path.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "calibration/settings.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

constexpr std::int64_t kDefault = -4242;

struct ProfileCase {
    const char* name;
    std::string content;
    const char* key;
    std::int64_t expected;
};

// The plain numbers and missing keys that the library's settings use read as everywhere;
// values that are not plain numbers read by the system's rules, which differ from the reader
// of the other platforms (noted per case).
const ProfileCase kCases[] = {
    {"Plain", "[VKK]\nLEDSTOP=6015\n", "LEDSTOP", 6015},
    {"SectionAndKeyIgnoreCase", "[vKk]\nledStop=17\n", "LEDSTOP", 17},
    {"FirstKeyWins", "[VKK]\nA=1\na=2\n", "A", 1},
    {"KeyOfOtherSectionIgnored", "[OTHER]\nA=1\n[VKK]\nA=2\n", "A", 2},
    {"KeyOfLaterSectionNotSeen", "[VKK]\nB=1\n[OTHER]\nA=3\n", "A", kDefault},
    {"BlanksAroundEverything", "  [VKK]  \n  A  =  42  \n", "A", 42},
    {"Negative", "[VKK]\nA=-7\n", "A", -7},
    {"ExplicitPlus", "[VKK]\nA=+8\n", "A", 8},
    {"LeadingNumberOnly", "[VKK]\nA=42abc\n", "A", 42},
    {"NumberThenBlankThenMore", "[VKK]\nA=12 34\n", "A", 12},
    {"QuotedValue", "[VKK]\nA=\"12\"\n", "A", 12},
    {"CrLf", "[VKK]\r\nA=5\r\nB=6\r\n", "B", 6},
    {"NoFinalLineEnd", "[VKK]\nA=9", "A", 9},
    {"CommentLineIgnored", "[VKK]\n;A=3\nA=5\n", "A", 5},
    {"EmptyValueGivesDefault", "[VKK]\nA=\n", "A", kDefault},
    {"MissingSection", "[OTHER]\nA=1\n", "A", kDefault},
    {"MissingKey", "[VKK]\nB=1\n", "A", kDefault},
    {"EmptyFile", "", "A", kDefault},
    {"Int32Max", "[VKK]\nA=2147483647\n", "A", 2147483647},
    {"Int32Min", "[VKK]\nA=-2147483648\n", "A", -2147483647 - 1},
    // Junk: the system reads what starts the value as a number, 0 when nothing does (the
    // other platforms' reader gives the default there).
    {"LettersReadAsZero", "[VKK]\nA=abc\n", "A", 0},
    {"SignBlankDigitsReadAsZero", "[VKK]\nA=- 5\n", "A", 0},
    {"ControlBytesReadAsZero", std::string("[VKK]\nA=\x01\x02\x7f\n"), "A", 0},
    // The system's number forms: 0x is hexadecimal (elsewhere it reads as 0).
    {"HexadecimalBySystemRule", "[VKK]\nA=0x10\n", "A", 16},
    // Numbers are 32 bits: a longer one keeps its low 32 bits (elsewhere it saturates), and
    // one past the top of the signed range reads negative.
    {"LongerNumberWraps", "[VKK]\nA=99999999999\n", "A", 1215752191},
    {"PastInt32MaxReadsNegative", "[VKK]\nA=4294967295\n", "A", -1},
};

class SystemProfileReader : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(SystemProfileReader, ReadsTheValue) {
    const ProfileCase& c = GetParam();
    const std::string path = test::writeScratchFile("vkrm.ini", c.content);
    EXPECT_EQ(readProfileInt("VKK", c.key, kDefault, path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemProfileReader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SystemProfileFile, MissingOrUnusableFileGivesDefault) {
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, test::scratchDir() + "\\absent.ini"), kDefault);
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, test::scratchDir() + "\\no\\such\\dir.ini"),
              kDefault);
    // An empty name would otherwise be the system's own win.ini.
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, ""), kDefault);
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, test::scratchDir()), kDefault);
}

TEST(SystemProfileFile, DefaultsWiderThanTheSystemsAreKept) {
    // The system takes a 32-bit default; a wider one is still the answer for a missing key,
    // and a present key still wins.
    constexpr std::int64_t kWide = std::int64_t{1} << 40;
    const std::string path = test::writeScratchFile("vkrm.ini", std::string("[VKK]\nA=5\nZ=0\n"));
    EXPECT_EQ(readProfileInt("VKK", "B", kWide, path), kWide);
    EXPECT_EQ(readProfileInt("VKK", "B", -kWide, path), -kWide);
    EXPECT_EQ(readProfileInt("VKK", "A", kWide, path), 5);
    EXPECT_EQ(readProfileInt("VKK", "Z", kWide, path), 0);
}

TEST(SystemProfileFile, RelativeNameIsTheFileInTheCurrentFolder) {
    // The system would look for a bare name in the Windows directory.
    const std::string path = test::writeScratchFile("relative.ini", std::string("[VKK]\nA=31\n"));
    char previous[MAX_PATH * 4];
    const DWORD length = GetCurrentDirectoryA(sizeof previous, previous);
    ASSERT_GT(length, 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(test::scratchDir().c_str()));
    const std::int64_t value = readProfileInt("VKK", "A", kDefault, "relative.ini");
    SetCurrentDirectoryA(previous);
    EXPECT_EQ(value, 31);
}

TEST(SystemProfileFile, ReadsTheFileAnewEachTime) {
    // Nothing is cached: an edit between two reads is seen by the second.
    const std::string path = test::writeScratchFile("vkrm.ini", std::string("[VKK]\nTOPADD=1\n"));
    EXPECT_EQ(readProfileInt("VKK", "TOPADD", 120, path), 1);
    test::writeScratchFile("vkrm.ini", std::string("[VKK]\nTOPADD=2222\n"));
    EXPECT_EQ(readProfileInt("VKK", "TOPADD", 120, path), 2222);
}

TEST(SettingsThroughTheSystemReader, StoredWidthsAndDefaults) {
    // The settings reader keeps 32 bits and its callers narrow them: a negative number wraps,
    // 70000 in a 16-bit variable is 4464, a missing key is the key's default.
    const std::string path = test::writeScratchFile(
        "vkrm.ini", std::string("[VKK]\nLEDSTOP=-7\nTOPADD=70000\nCISVSAT=junk\n"));
    EXPECT_EQ(calibration::ReadSetting(path, calibration::kLedStop), 0xFFFFFFF9u);
    EXPECT_EQ(static_cast<std::uint16_t>(calibration::ReadSetting(path, calibration::kTopAdd)), 4464);
    EXPECT_EQ(calibration::ReadSetting(path, calibration::kCisVSat), 0u);
    EXPECT_EQ(calibration::ReadSetting(path, calibration::kFactor), 100u);
    EXPECT_EQ(calibration::ReadSetting(test::scratchDir() + "\\absent.ini", calibration::kTaKStartY),
              2600u);
}

}  // namespace
}  // namespace rmspi::platform
