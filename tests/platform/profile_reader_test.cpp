// Private-profile integer reader: matching rules, value parsing and defaults.
#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// Writes small settings files and checks which integer readProfileInt returns for a section, a key
// and a default. Most rules are rows of one table, each run as its own test that writes the row's
// content and then queries it; separate tests cover unusable files, the size limit, narrowing by
// the caller and rereading. This default appears as a value in none of the files, so getting it
// back means that no number was found.
constexpr std::int64_t kDefault = -4242;
// Both ends of the 64-bit range are expected twice over: for values that are exactly the limit and
// for longer ones, which clamp to it instead of wrapping.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One file and one query. The name becomes part of the test's name, and an expected kDefault
// stands for "nothing found".
struct ProfileCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    std::int64_t expected;
};

std::string paddingLines() {
    // Enough lines that the key lies past the first read chunks, and a line that straddles
    // a chunk boundary.
    std::string text;
    // Each line is 2 + 97 + 1 = 100 bytes, so the padding is 10000 bytes. The leading semicolon
    // makes every line a comment, which cannot hide or replace the key after it.
    for (int i = 0; i < 100; ++i) text += "; " + std::string(97, 'x') + "\n";
    return text;
}

// Neighbouring rows often mark the two sides of a rule. Blanks before a sign are skipped, so "
// -7" gives -7, but a blank after it ends the number, so "- 5" gives the default. In "0x10" the
// digits stop at the x, which yields a found 0 and not the default.
const ProfileCase kCases[] = {
    {"Plain", "[VKK]\nLEDSTOP=6015\n", "VKK", "LEDSTOP", 6015},
    {"SectionAndKeyIgnoreCase", "[vKk]\nledStop=17\n", "VKK", "LEDSTOP", 17},
    {"QueryIgnoresCase", "[VKK]\nLEDSTOP=18\n", "vkk", "ledstop", 18},
    {"FirstKeyWins", "[VKK]\nA=1\na=2\n", "VKK", "A", 1},
    {"FirstSectionWins", "[VKK]\nA=1\n[vkk]\nA=2\n", "VKK", "A", 1},
    {"OnlyFirstSectionIsSearched", "[VKK]\nB=1\n[VKK]\nA=2\n", "VKK", "A", kDefault},
    {"KeyOfOtherSectionIgnored", "[OTHER]\nA=1\n[VKK]\nA=2\n", "VKK", "A", 2},
    {"KeyOfLaterSectionNotSeen", "[VKK]\nB=1\n[OTHER]\nA=3\n", "VKK", "A", kDefault},
    {"KeyBeforeAnySection", "A=1\n[VKK]\nB=2\n", "VKK", "A", kDefault},
    {"BlanksAroundEverything", "  [VKK]\t \n \t A \t= \t 42 \t\n", "VKK", "A", 42},
    {"NegativeWithBlanks", "[VKK]\nA=  -7\n", "VKK", "A", -7},
    {"ExplicitPlus", "[VKK]\nA=+8\n", "VKK", "A", 8},
    {"LeadingNumberOnly", "[VKK]\nA=42abc\n", "VKK", "A", 42},
    {"NumberThenBlankThenMore", "[VKK]\nA=12 34\n", "VKK", "A", 12},
    {"NoDigits", "[VKK]\nA=abc\n", "VKK", "A", kDefault},
    {"EmptyValue", "[VKK]\nA=\n", "VKK", "A", kDefault},
    {"SignWithoutDigits", "[VKK]\nA=-\n", "VKK", "A", kDefault},
    {"SignBlankDigits", "[VKK]\nA=- 5\n", "VKK", "A", kDefault},
    {"HexIsNotRead", "[VKK]\nA=0x10\n", "VKK", "A", 0},
    {"QuotedValue", "[VKK]\nA=\"12\"\n", "VKK", "A", 12},
    {"Seventy thousand", "[VKK]\nA=70000\n", "VKK", "A", 70000},
    {"Int64Max", "[VKK]\nA=9223372036854775807\n", "VKK", "A", kMax},
    {"Int64Min", "[VKK]\nA=-9223372036854775808\n", "VKK", "A", kMin},
    {"HugeClampsHigh", "[VKK]\nA=99999999999999999999999\n", "VKK", "A", kMax},
    {"HugeClampsLow", "[VKK]\nA=-99999999999999999999999\n", "VKK", "A", kMin},
    {"VeryLongValueClamps", "[VKK]\nA=" + std::string(10000, '9') + "\nB=1\n", "VKK", "A", kMax},
    {"LineAfterVeryLongLine", "[VKK]\n;" + std::string(10000, 'x') + "\nA=5\n", "VKK", "A", 5},
    {"CrLf", "[VKK]\r\nA=5\r\nB=6\r\n", "VKK", "B", 6},
    {"LoneCr", "[VKK]\rA=6\r", "VKK", "A", 6},
    {"NoFinalLineEnd", "[VKK]\nA=9", "VKK", "A", 9},
    {"CommentLineIgnored", "[VKK]\n;A=3\n  ; A=4\nA=5\n", "VKK", "A", 5},
    {"ByteOrderMark", "\xEF\xBB\xBF[VKK]\nA=3\n", "VKK", "A", 3},
    {"NoPrefixMatchOfKey", "[VKK]\nAB=1\n", "VKK", "A", kDefault},
    {"NoPrefixMatchOfSection", "[VKKX]\nA=1\n", "VKK", "A", kDefault},
    {"MissingSection", "[OTHER]\nA=1\n", "VKK", "A", kDefault},
    {"MissingKey", "[VKK]\nB=1\n", "VKK", "A", kDefault},
    {"EmptyFile", "", "VKK", "A", kDefault},
    {"KeyFarIntoTheFile", "[VKK]\n" + paddingLines() + "A=77\n", "VKK", "A", 77},
};

class ReadProfileInt : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ReadProfileInt, ReadsAsThePrivateProfileReaderDoes) {
    const ProfileCase& c = GetParam();
    const std::string path = test::writeScratchFile("vkrm.ini", c.content);
    EXPECT_EQ(readProfileInt(c.section, c.key, kDefault, path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadProfileInt, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                             std::string name = info.param.name;
                             // GoogleTest allows no blanks in test names, so "Seventy thousand"
                             // becomes "Seventythousand". Names must still differ from each other
                             // once blanks are removed.
                             std::erase(name, ' ');
                             return name;
                         });

TEST(ReadProfileIntFile, MissingOrUnusableFileGivesDefault) {
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, test::scratchDir() + "/absent.ini"), kDefault);
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, ""), kDefault);
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, test::scratchDir()), kDefault);
    // Nobody writes to this FIFO: reading it must neither block nor find anything.
    const std::string fifo = test::scratchDir() + "/settings.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, fifo), kDefault);
    // This device never reaches an end, so a reader that went on until end of file would hang
    // here.
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, "/dev/zero"), kDefault);
}

TEST(ReadProfileIntFile, FileLargerThanAMebibyteIsNotRead) {
    // A valid key in front, then padding past the limit: the file is not read at all.
    std::string text = "[VKK]\nA=5\n";
    const std::string small = test::writeScratchFile("small.ini", text);
    // The same text in a small file yields 5, so the default from the large one can only come from
    // its size.
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, small), 5);
    // The text so far has 10 bytes, so 1048567 semicolons bring it to 1048577, one byte over the
    // limit. They follow a line end and thus form a comment line that leaves the key valid.
    text.append((1u << 20) + 1 - text.size(), ';');
    const std::string large = test::writeScratchFile("large.ini", text);
    EXPECT_EQ(readProfileInt("VKK", "A", kDefault, large), kDefault);
}

TEST(ReadProfileIntFile, CallerNarrowingKeepsTheLowBits) {
    // Settings are stored in 16-bit words: 70000 becomes 4464.
    const std::string path = test::writeScratchFile("vkrm.ini", std::string("[VKK]\nTOPADD=70000\n"));
    // The reader returns the full 70000; the cast drops 65536 and leaves 4464. A key that was not
    // found would show as 120.
    EXPECT_EQ(static_cast<std::uint16_t>(readProfileInt("VKK", "TOPADD", 120, path)), 4464);
}

TEST(ReadProfileIntFile, ReadsTheFileAnewEachTime) {
    // Nothing is cached: an edit between two reads is seen by the second.
    const std::string path = test::writeScratchFile("vkrm.ini", std::string("[VKK]\nTOPADD=1\n"));
    EXPECT_EQ(readProfileInt("VKK", "TOPADD", 120, path), 1);
    // Replaces the file under the same path. Had the line been appended instead, the first key
    // would win and the read below would still give 1.
    test::writeScratchFile("vkrm.ini", std::string("[VKK]\nTOPADD=2\n"));
    EXPECT_EQ(readProfileInt("VKK", "TOPADD", 120, path), 2);
}

}  // namespace
}  // namespace rmspi::platform
