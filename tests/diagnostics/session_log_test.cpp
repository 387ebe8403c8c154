// The session log as a user turns it on and as it behaves: off unless asked, where it goes,
// what its lines hold and how they read back, and its bounds (size limit, full buffer,
// unwritable or full folder) that never touch the scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "api/scan_export_support.h"
#include "diagnostics/session_log.h"
#include "diagnostics/session_log_parser.h"
#include "platform/platform.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;
namespace fs = std::filesystem;

// Checks the session log from three sides: events turned to text and parsed back in memory, whole
// scanner sessions run under different environment variables and settings files, and logs started
// directly with tight limits. The helpers empty a folder under the scratch directory, run one scan
// through the exports, and read the resulting file back as text or as parsed events. The log is
// state shared by the whole process, so a test starts it, lets it end or stops it, and then asks
// for its path and opens the file. Folders are emptied first because several tests count the files
// in them or reuse the same name.
std::string freshFolder(const std::string& name) {
    const std::string path = scratchDir() + "/" + name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// Directory order is unspecified, so callers use the count, or the name when there is exactly one
// file.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::string readAll(const std::string& path) {
    std::string text;
    EXPECT_EQ(platform::readRegularFile(path, 1u << 30, text), platform::FileProblem::None) << path;
    return text;
}

// A function that returns a value cannot use ASSERT, so a parse error is recorded and the log is
// returned as it stands. Callers check that it has events before they index into it.
diagnostics::SessionLog parseFile(const std::string& path) {
    diagnostics::SessionLog log;
    std::string error;
    EXPECT_TRUE(diagnostics::readSessionLog(path, log, error)) << error;
    return log;
}

// A grey scan of a small window through the exports, read to its end; its lines.
std::vector<std::uint8_t> scanOnce() {
    std::vector<std::uint8_t> lines;
    ScanRequest request;
    request.mode = RmspiModeGrey8;
    request.resolution = 150;
    request.window = {30, 20, 130, 120};
    setScanParameters(request);
    RmspiScanGeometry geometry{};
    EXPECT_EQ(GetParameters(&geometry), 1);
    // EXPECT_EQ takes its arguments by reference, which cannot bind to a field of a packed record,
    // so the two values are copied into locals first.
    const std::uint32_t imageLines = geometry.imageLines;  // the record is packed
    const std::uint32_t lineBytes = geometry.bytesPerLine;
    const Outcome started = startScan();
    EXPECT_EQ(started.result, 1);
    // The whole image is asked for in one call. The line count is cut to 16 bits here, so a window
    // of more than 65535 lines would need several calls.
    Delivery d = readScannedData(static_cast<std::uint16_t>(imageLines));
    EXPECT_EQ(d.status, StatusOk);
    EXPECT_EQ(d.delivered, imageLines);
    // Cuts the buffer to the lines really delivered, so that two scans can be compared byte for
    // byte. The product is computed in size_t, not in 32 bits.
    d.bytes.resize(std::size_t{d.delivered} * lineBytes);
    stopScan();
    return d.bytes;
}

// ---- the format -------------------------------------------------------------------------

TEST(SessionLogFormat, EveryKindOfValueReadsBackAsWritten) {
    // Texts that could break a line of space-separated key=value fields. The parser refuses a bare
    // "k=", so an empty text needs a written form of its own, and "-" or "100%" must still come
    // back as themselves. The text with a zero byte gives its length, 3 + 1 + 4 = 8, because a
    // plain C string would end at "nul".
    const std::vector<std::string> texts = {"plain", "", "-", "two words", "100%", "tab\tand\nline",
                                            "\\\\?\\usb#vid#{guid}", std::string("nul\0byte", 8),
                                            "\xC3\xA9t\xC3\xA9"};
    const std::vector<std::vector<std::uint8_t>> blobs = {{}, {0}, {0x00, 0xFF, 0x7F, 0x80, 0x0A}};
    for (const std::string& value : texts) {
        diagnostics::Event event("text_case", true);
        event.text("value", value);
        diagnostics::SessionLog log;
        std::string error;
        ASSERT_TRUE(diagnostics::parseSessionLog("rmspi-session-log 1\n" + event.line(), log, error)) << error;
        ASSERT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.events[0].text("value"), value) << event.line();
        // The search starts at "value=", so it covers just the written value. A raw newline there
        // would split the event in two when read back.
        EXPECT_EQ(event.line().find_first_of("\t\n", event.line().find("value=")), std::string::npos);
    }
    for (const auto& blob : blobs) {
        diagnostics::Event event("bytes_case", true);
        event.bytes("data", blob.data(), blob.size());
        diagnostics::SessionLog log;
        std::string error;
        ASSERT_TRUE(diagnostics::parseSessionLog("rmspi-session-log 1\n" + event.line(), log, error)) << error;
        // The reader gives an optional, so for the empty blob this also tells a field holding no
        // bytes from a field that is absent: nullopt does not equal an empty vector.
        EXPECT_EQ(log.events[0].bytes("data"), blob) << event.line();
    }
    diagnostics::Event numbers("numbers", true);
    // The complement of zero is 18446744073709551615, the largest 64-bit value, which a signed or
    // narrower reader would get wrong.
    numbers.number("zero", 0).number("big", ~std::uint64_t{0}).hexNumber("code", 0x228040).signedNumber("minus", -5);
    diagnostics::SessionLog log;
    std::string error;
    ASSERT_TRUE(diagnostics::parseSessionLog("rmspi-session-log 1\n" + numbers.line(), log, error)) << error;
    EXPECT_EQ(log.events[0].number("zero"), 0u);
    EXPECT_EQ(log.events[0].number("big"), ~std::uint64_t{0});
    EXPECT_EQ(log.events[0].number("code"), 0x228040u);
    // raw gives a null pointer for an absent field; the empty string in its place makes the check
    // fail instead of crashing the test.
    EXPECT_EQ(log.events[0].raw("code") != nullptr ? *log.events[0].raw("code") : "", "0x228040");
    EXPECT_EQ(log.events[0].raw("minus") != nullptr ? *log.events[0].raw("minus") : "", "-5");
    EXPECT_EQ(log.events[0].number("minus"), std::nullopt);  // not an unsigned number
}

TEST(SessionLogFormat, MalformedLogsAreRefusedWithTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "line 1: an empty file is not a session log"},
        {"a session\n1 1 call\n", "line 1: not a session log"},
        {"rmspi-session-log 2\n", "line 1: a log of format 2; this library reads format 1"},
        {"rmspi-session-log 1 extra\n", "line 1: not a session log"},
        {"rmspi-session-log 1\n1 1 call name=x\nx 1 call\n", "line 3: no time and thread"},
        {"rmspi-session-log 1\n1 99999999999 call\n", "line 2: no time and thread"},
        {"rmspi-session-log 1\n1 1\n", "line 2: no event name"},
        {"rmspi-session-log 1\n1 1 ca-ll\n", "line 2: an event name with a character"},
        {"rmspi-session-log 1\n1 1 call name\n", "line 2: a field that is not key=value"},
        {"rmspi-session-log 1\n1 1 call =x\n", "line 2: a field that is not key=value"},
        {"rmspi-session-log 1\n1 1 call k=\n", "line 2: a field that is not key=value"},
        {"rmspi-session-log 1\n\n# a comment\n1 1 call a.b=1\n", "line 4: a field name with a character"},
    };
    for (const Case& c : cases) {
        diagnostics::SessionLog log;
        std::string error;
        EXPECT_FALSE(diagnostics::parseSessionLog(c.text, log, error)) << c.text;
        // rfind with position 0 can match only at the start, so this is a prefix test; the message
        // may go on after the expected words.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    }
    // Values that are not what a field holds read as missing, never as something else.
    diagnostics::SessionLog log;
    std::string error;
    // Each value fails in its own way: 12a has a letter after the digits, 0x has no digits, abc
    // has an odd number of hex digits, %4 is cut short and %zz is not hex. %41 is the valid one,
    // byte 0x41 or "A"; since it ends the line, it also shows that the carriage return is not
    // taken into the value.
    ASSERT_TRUE(diagnostics::parseSessionLog(
        "rmspi-session-log 1\r\n1 1 x n=12a h=0x d=abc t=%4 u=%zz e=%41\r\n", log, error)) << error;
    const auto& event = log.events.at(0);
    EXPECT_EQ(event.number("n"), std::nullopt);
    EXPECT_EQ(event.number("h"), std::nullopt);
    EXPECT_EQ(event.bytes("d"), std::nullopt);
    EXPECT_EQ(event.text("t"), std::nullopt);
    EXPECT_EQ(event.text("u"), std::nullopt);
    EXPECT_EQ(event.text("e"), "A");
    EXPECT_EQ(event.text("missing"), std::nullopt);
}

// ---- turning it on ----------------------------------------------------------------------

// How the user asks, and where the log must be (or that there must be none).
struct SwitchCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    const char* level;      // RMSPI_SESSION_LOG; nullptr: unset
    bool folderVariable;    // RMSPI_SESSION_LOG_DIR names the "named" folder
    const char* settings;   // the settings file's keys; "FOLDER" stands for the named folder,
                            // "OTHER" for a third folder where no log may be
    const char* where;      // "named", "temp" or "none"
    // Compared with the level in the log's first event; not looked at when no log is expected.
    int expectLevel;
};

// Level and folder are settled separately. In LevelVariableWinsOverItsKey the variable's 2 beats
// the file's 1, while the folder still comes from the file because its variable is unset. A
// variable of 0 counts as an answer too: it turns the log off although the file says 1. The
// lower-case row covers spaces around the equals sign and a remark after a semicolon.
const SwitchCase kSwitches[] = {
    {"OffByDefault", nullptr, false, "", "none", 0},
    {"VariableToTheTemporaryFolder", "1", false, "", "temp", 1},
    {"VariableToTheNamedFolder", "2", true, "", "named", 2},
    {"VariableZeroIsOff", "0", true, "SESSIONLOG=1\n", "none", 0},
    // Each variable wins over its own key, and only over it.
    {"LevelVariableWinsOverItsKey", "2", false, "SESSIONLOG=1\nSESSIONLOGDIR=FOLDER\n", "named", 2},
    {"FolderVariableWinsOverItsKey", nullptr, true, "SESSIONLOG=1\nSESSIONLOGDIR=OTHER\n", "named", 1},
    {"BothVariablesWinOverTheFile", "1", true, "SESSIONLOG=2\nSESSIONLOGDIR=OTHER\n", "named", 1},
    {"SettingsFileToTheNamedFolder", nullptr, false, "SESSIONLOG=1\nSESSIONLOGDIR=FOLDER\n", "named", 1},
    {"SettingsFileToTheTemporaryFolder", nullptr, false, "sessionlog = 2 ; data too\n", "temp", 2},
    {"SettingsFileWithoutALevelIsOff", nullptr, false, "SESSIONLOGDIR=FOLDER\n", "none", 0},
    {"WordsAreNoLevel", "on", true, "", "none", 0},
    // Only 1 and 2 are levels: a value that merely starts with a digit is none.
    {"ThreeIsNoLevel", "3", true, "", "none", 0},
    {"LongNumberIsNoLevel", "99999999999", true, "", "none", 0},
    {"TwoWithATailIsNoLevel", "2x", true, "", "none", 0},
    {"TenIsNoLevel", "10", true, "", "none", 0},
    {"OneWithAWordIsNoLevel", "1yes", true, "", "none", 0},
    {"LeadingZeroIsNoLevel", "01", true, "", "none", 0},
    {"SettingsFileTenIsNoLevel", nullptr, true, "SESSIONLOG=10\n", "none", 0},
};

class SessionLogSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SessionLogSwitch, TheLogIsWhereTheUserAskedOrNowhere) {
    const SwitchCase& c = GetParam();
    useVirtualScanner("page=chart");
    const std::string temp = freshFolder("temp");
    const std::string named = freshFolder("named");
    const std::string other = freshFolder("other");
    setEnvironment("TMPDIR", temp);
    // Both variables are set or removed explicitly, so nothing from the calling shell or an
    // earlier case can decide the outcome.
    if (c.level != nullptr) setEnvironment("RMSPI_SESSION_LOG", c.level);
    else unsetEnvironment("RMSPI_SESSION_LOG");
    if (c.folderVariable) setEnvironment("RMSPI_SESSION_LOG_DIR", named);
    else unsetEnvironment("RMSPI_SESSION_LOG_DIR");
    std::string keys = c.settings;
    // Replaces the first occurrence only, so a row can use each placeholder once. The lengths 6
    // and 5 are those of the two words.
    if (const auto at = keys.find("FOLDER"); at != std::string::npos) keys.replace(at, 6, named);
    if (const auto at = keys.find("OTHER"); at != std::string::npos) keys.replace(at, 5, other);
    writeSettings(keys);

    ASSERT_EQ(_Open(), 1);
    scanOnce();
    ASSERT_EQ(_Close(), 1);

    const std::string where = c.where;
    // The exact counts catch a second log as well as one in the wrong folder.
    EXPECT_EQ(entries(temp).size(), where == "temp" ? 1u : 0u);
    EXPECT_EQ(entries(named).size(), where == "named" ? 1u : 0u);
    EXPECT_EQ(entries(other).size(), 0u) << "the folder key lost to its variable";
    if (where == "none") return;
    const std::string folder = where == "temp" ? temp : named;
    const std::string name = entries(folder).at(0);
    EXPECT_TRUE(std::regex_match(name, std::regex("rmspi-\\d{8}-\\d{6}-" +
                                                  std::to_string(platform::processId()) + "\\.log")))
        << name;
    struct stat status {};
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &status), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const diagnostics::SessionLog log = parseFile(folder + "/" + name);
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events[0].name, "log");
    EXPECT_EQ(log.events[0].number("level"), static_cast<std::uint64_t>(c.expectLevel));
    // What a session holds: the calls and their returns, the settings read, the device's
    // listing, opening, control requests and reads, and the calibration's outcomes.
    std::map<std::string, int> kinds;
    // Indexing a map creates an absent kind with count 0, so the checks below fail with the kind's
    // name instead of throwing.
    for (const auto& event : log.events) ++kinds[event.name];
    for (const char* kind : {"call", "return", "setting", "enum", "open", "ioctl", "read", "done", "calibration", "close"})
        EXPECT_GT(kinds[kind], 0) << kind;
    // Equal counts mean the log outlives the last call: if it ended inside _Close, before the
    // return was written, there would be one call more than returns.
    EXPECT_EQ(kinds["call"], kinds["return"]);
    EXPECT_EQ(kinds["read"], kinds["done"]);
    bool sawSetting = false;
    bool sawFrontEnd = false;
    for (const auto& event : log.events) {
        // The flag is assigned, not accumulated, so if the key is logged more than once the last
        // event decides.
        if (event.name == "setting" && event.text("key") == "TOPADD") sawSetting = event.number("value") == 120u;
        if (event.name == "calibration" && event.text("phase") == "frontend")
            sawFrontEnd = event.number("ok") == 1u && event.bytes("afe").value_or(std::vector<std::uint8_t>{}).size() == 6;
    }
    EXPECT_TRUE(sawSetting);
    EXPECT_TRUE(sawFrontEnd);
    // Image reads carry their data at level 2 only (calibration reads at every level).
    std::set<std::uint64_t> calibrationReads;
    int imageReads = 0;
    int imageReadsWithData = 0;
    for (const auto& event : log.events) {
        // A done event does not say what it was for, so its id is looked up among the calibration
        // reads seen so far. This one pass relies on a read being logged before its done; the
        // other way round, a calibration read would be counted as an image read.
        if (event.name == "read" && event.number("calibration") == 1u) calibrationReads.insert(*event.number("id"));
        if (event.name == "done" && calibrationReads.count(*event.number("id")) == 0) {
            ++imageReads;
            if (event.raw("data") != nullptr) ++imageReadsWithData;
        }
    }
    // Without this, a log with no image reads would pass the next check as 0 equal to 0.
    EXPECT_GT(imageReads, 0);
    EXPECT_EQ(imageReadsWithData, c.expectLevel == 2 ? imageReads : 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionLogSwitch, ::testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bounds -----------------------------------------------------------------------------

TEST(SessionLogBounds, AtItsSizeLimitTheLogSaysSoAndStops) {
    const std::string folder = freshFolder("logs");
    constexpr std::uint64_t kLimit = 4096;
    ASSERT_TRUE(diagnostics::startLog(folder, diagnostics::LogLevel::Traffic, kLimit));
    for (int i = 0; i < 1000; ++i) {
        // A line holds at least "filler i=0 pad=0123456789", 25 characters, so 1000 of them come
        // to far more than the 4096 bytes allowed.
        diagnostics::Event("filler").number("i", static_cast<std::uint64_t>(i)).text("pad", "0123456789").submit();
        // Emptying the buffer after every hundredth event keeps a full buffer from dropping
        // fillers, which would break the numbering checked below. The last drain falls at i = 999,
        // after the final filler, so the limit has taken effect before logging is checked.
        if (i % 100 == 99) diagnostics::drain();
    }
    EXPECT_FALSE(diagnostics::logging());
    // Submitted after the end, this event must leave no trace: the last event in the file still
    // has to be the end event.
    diagnostics::Event("after").submit();
    diagnostics::drain();
    const std::string path = diagnostics::logPath();
    // The raw text is needed beside the parsed log, as the end event's byte count is checked
    // against it. In "ab\nend\n", of 7 bytes, the search from index 5 passes over the final
    // newline and finds the one at 2, giving 3 bytes before the last line.
    const std::string text = readAll(path);
    EXPECT_LE(text.size(), kLimit);
    // The log must also not stop early: it has to come within 200 bytes of the limit, here above
    // 3896.
    EXPECT_GT(text.size(), kLimit - 200);
    const diagnostics::SessionLog log = parseFile(path);
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.back().name, "end");
    EXPECT_EQ(log.events.back().text("reason"), "size-limit");
    // The bytes before the last line, which is the end event itself.
    EXPECT_EQ(log.events.back().number("bytes"), text.rfind('\n', text.size() - 2) + 1);
    // Whole events up to the end: the fillers in order, none missing before the limit.
    std::uint64_t next = 0;
    for (const auto& event : log.events)
        if (event.name == "filler") {
            // The expected number rises by one with each filler, so the first gap or swap fails.
            EXPECT_EQ(event.number("i"), next++);
        }
    EXPECT_GT(next, 10u);
}

// Submits 200 events with no drain between them against a buffer limit of 2000. How many fit is
// left open; what must hold is the sum. If 60 were kept, the dropped events, of which there may be
// several, must count 140 in all.
TEST(SessionLogBounds, AFullBufferDropsEventsAndCountsThem) {
    const std::string folder = freshFolder("logs");
    ASSERT_TRUE(diagnostics::startLog(folder, diagnostics::LogLevel::Traffic,
                                               diagnostics::kLogSizeLimit, 2000));
    constexpr int kEvents = 200;
    for (int i = 0; i < kEvents; ++i)
        diagnostics::Event("burst").number("i", static_cast<std::uint64_t>(i)).submit();
    // Makes room first; otherwise the "after" event could itself be dropped and would not be the
    // last in the file.
    diagnostics::drain();
    diagnostics::Event("after").submit();
    diagnostics::stopLog();
    const diagnostics::SessionLog log = parseFile(diagnostics::logPath());
    int kept = 0;
    std::uint64_t dropped = 0;
    for (const auto& event : log.events) {
        if (event.name == "burst") ++kept;
        // A dropped event without a readable count adds 0, which leaves the sum short and fails
        // the test.
        if (event.name == "dropped") dropped += event.number("count").value_or(0);
    }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, kEvents);
    EXPECT_EQ(static_cast<std::uint64_t>(kept) + dropped, static_cast<std::uint64_t>(kEvents));
    EXPECT_EQ(log.events.back().name, "after");
}

TEST(SessionLogBounds, ALogThatCannotBeMadeIsNoneAndTheLibraryCarriesOn) {
    useVirtualScanner("ideal=1;page=chart");
    // A folder that cannot exist: its parent is a file.
    const std::string file = writeScratchFile("plain-file", "x");
    // A path below a plain file cannot be created by any user, root included, which permission
    // bits would not ensure.
    EXPECT_FALSE(diagnostics::startLog(file + "/logs", diagnostics::LogLevel::Data));
    EXPECT_FALSE(diagnostics::logging());
    // The same impossible folder again, now by the user's way through the environment: opening,
    // scanning and closing must succeed all the same.
    setEnvironment("RMSPI_SESSION_LOG", "2");
    setEnvironment("RMSPI_SESSION_LOG_DIR", file + "/logs");
    ASSERT_EQ(_Open(), 1);
    EXPECT_EQ(scanOnce().empty(), false);
    EXPECT_EQ(_Close(), 1);
}

TEST(SessionLogBounds, AFullDiskEndsTheLogAndLeavesTheScanAsItIs) {
    useVirtualScanner("ideal=1;page=chart");
    ASSERT_EQ(_Open(), 1);
    // The reference scan runs in the same open session with the same request, before the log is
    // started, so the log and its failing writes are what differs in the second scan.
    const std::vector<std::uint8_t> withoutLog = scanOnce();
    const std::string folder = freshFolder("logs");
    ASSERT_TRUE(diagnostics::startLog(folder, diagnostics::LogLevel::Data));
    // Level Data puts the image bytes into the log, so a single scan writes enough to meet the
    // failure at 3000 bytes.
    diagnostics::failWritesAfter(3000);
    const std::vector<std::uint8_t> withFullDisk = scanOnce();
    // Checked before _Close and with no call to stopLog, so it must be the failed write that ended
    // the log.
    EXPECT_FALSE(diagnostics::logging());
    EXPECT_EQ(_Close(), 1);
    EXPECT_TRUE(withFullDisk == withoutLog);
    EXPECT_LE(fs::file_size(diagnostics::logPath()), 3000u);
}

}  // namespace
