// The guard of the wire traffic and the images: recorded host sessions played against the library.
//
// The sessions were recorded on the virtual scanner before the library's internals were
// redesigned and are kept as logs (or, for a session whose log is too large to keep, as
// digests of what the library asked of the device and what the host got). Played against the
// library as it is now, the bytes sent to the device and the lines delivered must be those of
// the recording.
//
// The files in logs/ were recorded on the code before the redesign. They are the guard: never
// re-record them to make a failing case pass. A difference they show is a change of the wire
// traffic or of the image, to be explained or undone in the library. Re-recording is for a
// session added to the table (or a change of the traffic that was decided on purpose, said so
// in its commit):
//     RMSPI_RECORD_SESSIONS_DIR=$PWD/tests/recorded_sessions/logs build/tests/recorded_sessions_test
//         --gtest_also_run_disabled_tests --gtest_filter='RecordingSessions.*'
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "calibration/settings.h"
#include "diagnostics/session_log.h"
#include "diagnostics/session_log_parser.h"
#include "rmspi.h"
#include "support/session_replay.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// ---- The host side: the sessions as a host drives the exports, through rmspi.h alone. ----

// A window in 1/300 inch.
struct Window {
    std::uint16_t left, top, right, bottom;
};

struct ScanSpec {
    std::uint16_t mode;
    std::uint16_t resolution;
    Window window;
    std::uint8_t source = 0;
    std::uint16_t threshold = 128;
    const std::uint16_t* gamma = nullptr;
};

RmspiScanGeometry geometry{};

void setParameters(const ScanSpec& spec) {
    RmspiScanParameters record{};
    record.left = spec.window.left;
    record.top = spec.window.top;
    record.right = spec.window.right;
    record.bottom = spec.window.bottom;
    record.resolution = spec.resolution;
    record.colourMode = spec.mode;
    record.threshold = spec.threshold;
    record.source = spec.source;
    record.gammaTable = spec.gamma;
    SetParameters(&record);
    geometry = RmspiScanGeometry{};
    GetParameters(&geometry);
}

bool startScan(RmspiProgressRoutine progress = nullptr) {
    RmspiStartScan record{};
    record.progress = progress;
    return StartScan(&record) != 0;
}

void stopScan() {
    RmspiStatusRecord record{};
    StopScan(&record);
}

RmspiReadScannedData readLines(std::uint16_t lines, std::uint16_t colourOrder = 0) {
    std::vector<std::uint8_t> buffer(std::size_t{lines} * geometry.bytesPerLine + 1);
    RmspiReadScannedData record{};
    record.colourOrder = colourOrder;
    record.linesWanted = lines;
    record.buffer = buffer.data();
    ReadScannedData(&record);
    return record;
}

// Reads `perCall` lines a call until the image is in or a call fails, then once more: past
// the last line a call delivers none.
void readToEnd(std::uint16_t perCall, std::uint16_t colourOrder = 0) {
    std::uint32_t left = geometry.imageLines;
    while (left > 0) {
        const RmspiReadScannedData got =
            readLines(static_cast<std::uint16_t>(std::min<std::uint32_t>(perCall, left)), colourOrder);
        if (got.status != StatusOk || got.linesDelivered == 0) return;
        left -= got.linesDelivered;
    }
    readLines(1, colourOrder);
}

// One scan as a host makes it: parameters, start, every line, stop (also after a failed start).
void scan(const ScanSpec& spec, std::uint16_t perCall, std::uint16_t colourOrder = 0,
          RmspiProgressRoutine progress = nullptr) {
    setParameters(spec);
    if (startScan(progress)) readToEnd(perCall, colourOrder);
    stopScan();
}

void serviceRequest(std::int32_t request, std::vector<std::uint8_t> data = {}) {
    TestEntry(request, data.empty() ? nullptr : data.data());
}

// A host gamma table 255·(i/255)^(1/2.2) per colour.
const std::uint16_t* hostGamma() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(768);
        for (int i = 0; i < 768; ++i)
            t[i] = static_cast<std::uint16_t>(std::lround(255.0 * std::pow((i % 256) / 255.0, 1 / 2.2)));
        return t;
    }();
    return table.data();
}

constexpr Window kSmall{30, 20, 130, 80};           // 8.5 × 5 mm near the corner
constexpr Window kTall{30, 20, 130, 620};           // 8.5 × 51 mm: 150 lines at 75 dpi, a
                                                    // second progress call in one delivery
constexpr Window kChartMiddle{600, 600, 660, 640};  // 5 × 3.4 mm inside the chart

// Every query, then each colour mode from the flatbed: lineart with its threshold, grey at a
// resolution that is taken down, colour with a host gamma table in blue-green-red order,
// 48-bit colour.
void flatbedModes() {
    RmspiDeviceStatus status{};
    GetDeviceStatus(&status);  // before _Open: not open
    _Open();
    RmspiVersionInfo version{};
    GetVersionInfo(&version);
    RmspiDeviceInfo device{};
    GetDeviceInfo(&device);
    RmspiGammaInfo gamma{};
    gamma.colourMode = RmspiModeColour24;
    GetGammaInfo(&gamma);
    GetDeviceStatus(&status);
    RmspiKeyStatus key{};
    GetKeyStatus(&key);
    RmspiPowerControl power{};
    power.request = 1;
    PowerControl(&power);
    RmspiStatusRecord home{};
    CarriageHome(&home);
    scan({RmspiModeLineart, 150, kSmall, 0, 100}, 7);
    scan({RmspiModeGrey8, 100, {30, 20, 150, 420}}, 40);
    scan({RmspiModeColour24, 150, kSmall, 0, 128, hostGamma()}, 8, 1);
    scan({RmspiModeColour48, 50, {30, 20, 180, 80}}, 4);
    _Close();
}

// Each colour mode through the transparency adapter (source 1, and 2 once), which calibrates
// its front end on every scan.
void adapterModes() {
    _Open();
    scan({RmspiModeLineart, 150, kSmall, 1}, 16);
    scan({RmspiModeGrey8, 75, kSmall, 2}, 16);
    scan({RmspiModeColour24, 150, kSmall, 1}, 16);
    scan({RmspiModeColour48, 75, kSmall, 1}, 16);
    _Close();
}

// The first front-end capture comes back short: the start fails and the calibration stays
// due. A start without new parameters is refused; the next scan calibrates again and its
// stream stalls after 150 raw lines (29 after the read limit); the one after is whole.
void calibrationAndStreamFaults() {
    _Open();
    const ScanSpec grey{RmspiModeGrey8, 150, {30, 20, 130, 420}};
    scan(grey, 40);
    startScan();  // no SetParameters since the StopScan: refused
    stopScan();
    scan(grey, 40);
    scan({RmspiModeColour24, 150, kSmall}, 10);
    _Close();
}

// Refused front-end, exposure, ready and end commands in the calibration and the scans: the
// scans complete.
void commandFaults() {
    _Open();
    scan({RmspiModeColour24, 150, kSmall}, 10);
    scan({RmspiModeGrey8, 150, kSmall}, 10);
    _Close();
}

// Busy replies, then the reply to the firmware's start lost: _Open fails, and SetParameters
// opens the scanner itself.
void openFaults() {
    _Open();
    scan({RmspiModeColour24, 150, kSmall}, 10);
    _Close();
}

// The scanner goes away in the middle of the first scan (after the calibration's 210 raw
// lines and 240 of the scan's) and is back at the next listing, its firmware gone:
// SetParameters finds it again; later _Close, _Open and another scan.
void unplugAndReopen() {
    _Open();
    scan({RmspiModeGrey8, 150, {30, 20, 130, 820}}, 40);
    scan({RmspiModeColour24, 150, kSmall}, 10);
    _Close();
    _Open();
    scan({RmspiModeLineart, 150, kSmall}, 10);
    _Close();
}

// The progress routines of hostControl; each runs in a recording process of its own.
int progressCalls = 0;
std::int32_t RMSPI_CALL cancelAtSecondCall(std::int32_t) { return ++progressCalls == 2 ? 0 : 1; }
std::int32_t RMSPI_CALL stopInside(std::int32_t) {
    stopScan();
    return 1;
}
std::int32_t RMSPI_CALL replaceInside(std::int32_t) {
    stopScan();
    setParameters({RmspiModeLineart, 150, {40, 30, 120, 90}});
    startScan();
    return 1;
}

// What the host drives beside scanning: service requests (before _Open too, and the two
// that change how the next scans run), a cancel and both re-entries from the progress
// routine, _Close, _Open and another scan.
void hostControl() {
    serviceRequest(7, {0});  // no scanner open: opened for the call
    _Open();
    serviceRequest(5);
    serviceRequest(6);
    serviceRequest(7, {0});
    serviceRequest(1);
    progressCalls = 0;
    scan({RmspiModeGrey8, 75, kTall}, 150, 0, cancelAtSecondCall);
    scan({RmspiModeGrey8, 75, kTall}, 60, 0, stopInside);
    setParameters({RmspiModeColour24, 150, kSmall});
    if (startScan(replaceInside)) {
        readLines(20);     // ends after its first line: the routine replaced the scan
        readToEnd(8);      // the new scan from its first line
    }
    stopScan();
    serviceRequest(30, {1, 0});  // the scan mode that skips the shading
    scan({RmspiModeGrey8, 150, kSmall}, 10);
    serviceRequest(30, {0, 0});
    serviceRequest(31, {0});  // plain reads with the pause after every line
    scan({RmspiModeLineart, 150, kSmall}, 10);
    serviceRequest(31, {1});  // plain reads without it
    scan({RmspiModeColour24, 150, kSmall}, 10);
    serviceRequest(31);  // back to image reads
    _Close();
    _Open();
    scan({RmspiModeColour48, 75, kSmall}, 10);
    _Close();
}

// The physical model (noise, dust, uneven pixels): the calibration's searches, the shading and
// the 48-bit white sums as the device shapes them.
void physicalFlatbed() {
    _Open();
    scan({RmspiModeColour24, 150, kChartMiddle}, 16);
    scan({RmspiModeColour48, 75, kSmall}, 16);
    _Close();
}

// The same through the transparency adapter: the flatbed's front end first (the first scan
// after loading), then the adapter's at its own position.
void physicalAdapter() {
    _Open();
    scan({RmspiModeColour24, 150, kSmall, 1}, 16);
    _Close();
}

// ---- The table. ----

enum class Kept { Log, Digest };

struct RecordedSession {
    const char* name;
    // The virtual scanner the session was recorded on.
    const char* config;
    void (*host)();
    Kept kept;
    // What the host's TestEntry data held, for the calls that passed data.
    std::vector<std::vector<std::uint8_t>> testEntryData;
    // Outcomes the session must show ("NAME result=R status=S", ReadScannedData's with
    // "linesDelivered=N"), so that a table entry keeps covering what it is there for.
    std::vector<std::string> shows;
};

const std::vector<RecordedSession>& sessions() {
    static const std::vector<RecordedSession> table = {
        {"flatbed_modes", "ideal=1;page=chart", flatbedModes, Kept::Log, {},
         {"GetDeviceStatus result=1 status=37", "ReadScannedData result=1 status=29 linesDelivered=0"}},
        {"adapter_modes", "ideal=1;page=chart;ta_page=chart", adapterModes, Kept::Log, {}, {}},
        {"calibration_and_stream_faults", "ideal=1;short_read_at=1;stall_after=150;fault_count=1",
         calibrationAndStreamFaults, Kept::Log, {},
         {"StartScan result=0 status=43", "StartScan result=0 status=46",
          "ReadScannedData result=1 status=29 linesDelivered=20"}},
        {"command_faults", "ideal=1;refuse=34,118,53,66;fault_count=4", commandFaults, Kept::Log, {}, {}},
        {"open_faults", "ideal=1;busy=1;fail_ioctl=0x228044;fault_count=2", openFaults, Kept::Log, {},
         {"_Open result=0", "SetParameters result=1 status=0"}},
        {"unplug_and_reopen", "ideal=1;unplug_after=450;replug=1", unplugAndReopen, Kept::Log, {},
         {"ReadScannedData result=1 status=29 linesDelivered=30", "StopScan result=0 status=0"}},
        {"host_control", "ideal=1;page=chart", hostControl, Kept::Log, {{0}, {0}, {1, 0}, {0, 0}, {0}, {1}},
         {"ReadScannedData result=1 status=42 linesDelivered=101",
          "ReadScannedData result=1 status=29 linesDelivered=1"}},
        {"physical_flatbed", "page=chart", physicalFlatbed, Kept::Log, {}, {}},
        {"physical_adapter", "page=chart;ta_page=chart", physicalAdapter, Kept::Digest, {}, {}},
    };
    return table;
}

void PrintTo(const RecordedSession& session, std::ostream* out) { *out << session.name; }

std::vector<RecordedSession> sessionsKept(Kept kept) {
    std::vector<RecordedSession> chosen;
    for (const RecordedSession& s : sessions())
        if (s.kept == kept) chosen.push_back(s);
    return chosen;
}

std::string sessionName(const ::testing::TestParamInfo<RecordedSession>& info) {
    return info.param.name;
}

// ---- Recording. ----

// Every recording and every replay reads the same settings: the defaults, from a file of the
// test's own rather than whatever lies beside the program.
void pinSettings() {
    rmspi::testing::setSettingsFilePath(writeScratchFile("settings/vkrm.ini", "[VKK]\n"));
}

// Runs the session's host in a process of its own (a session begins with the library freshly
// loaded, as the replay in this process does) with a log at `level`, and returns the log's
// text; empty when the recording failed.
std::string recordSession(const RecordedSession& session, diagnostics::LogLevel level) {
    const std::string pathFile = writeScratchFile(std::string(session.name) + ".path", std::string());
    std::fflush(nullptr);  // nothing buffered here is written twice
    const pid_t child = fork();
    if (child == 0) {
        pinSettings();
        useVirtualScanner(std::string(session.config) + ";trace=" + scratchDir() + "/" + session.name + ".trace");
        const bool ok = diagnostics::startLog(scratchDir(), level);
        session.host();
        diagnostics::stopLog();
        std::ofstream(pathFile) << diagnostics::logPath();
        std::fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    const bool recorded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(recorded) << session.name << ": the recording failed";
    if (!recorded) return std::string();
    std::string path;
    std::getline(std::ifstream(pathFile), path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    return text.str();
}

// ---- What a log says. ----

diagnostics::SessionLog parse(const std::string& text, const std::string& what) {
    diagnostics::SessionLog log;
    std::string error;
    EXPECT_TRUE(diagnostics::parseSessionLog(text, log, error)) << what << ": " << error;
    return log;
}

std::uint32_t hostThread(const diagnostics::SessionLog& log) {
    for (const auto& event : log.events)
        if (event.name == "call") return event.thread;
    return 0;
}

// What the host got, call by call: "NAME result=R status=S", and "linesDelivered=N" after a
// ReadScannedData.
std::vector<std::string> outcomesOf(const diagnostics::SessionLog& log) {
    std::vector<std::string> outcomes;
    const std::uint32_t host = hostThread(log);
    for (const auto& event : log.events) {
        if (event.name != "return" || event.thread != host) continue;
        std::string outcome = event.text("name").value_or("?");
        for (const auto& [key, value] : event.fields)
            if (key == "result" || key == "status" || key == "linesDelivered")
                outcome += " " + key + "=" + value;
        outcomes.push_back(outcome);
    }
    return outcomes;
}

// False, with a failure for each, when an outcome the session is there for is missing.
bool expectShows(const std::vector<std::string>& outcomes, const RecordedSession& session) {
    bool all = true;
    for (const std::string& shown : session.shows) {
        const bool found = std::find(outcomes.begin(), outcomes.end(), shown) != outcomes.end();
        EXPECT_TRUE(found) << session.name << " does not show \"" << shown << "\"";
        all = all && found;
    }
    return all;
}

std::size_t callsIn(const diagnostics::SessionLog& log) {
    return static_cast<std::size_t>(std::count_if(log.events.begin(), log.events.end(),
                                                  [](const auto& e) { return e.name == "call"; }));
}

// ---- Digests, for a session kept without its log. ----

// The device requests of each thread (the host's first, then each scan's acquisition thread)
// and the host's side (every return and progress answer), each as a count and a 64-bit
// FNV-1a digest over what the replay compares, as values rather than as the log spells them:
// a request's kind, code, bytes and lengths, never times, handles or read ids. A thread's last
// reads that never delivered (the reads an acquisition thread had started ahead when its scan
// was stopped) are left out: how many there are is a matter of timing.
struct Digest {
    std::string what;
    std::size_t count = 0;
    std::uint64_t value = 0xcbf29ce484222325ull;
    void add(const std::string& item) {
        value = diagnostics::digest(item.data(), item.size(), value);
        value = diagnostics::digest("\n", 1, value);
        ++count;
    }
    std::string line() const {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
        return what + " " + std::to_string(count) + " " + hex;
    }
};

// A field's value in one spelling: a number in decimal, bytes in hex, text as it reads.
std::string numberOf(const diagnostics::LogEvent& event, const char* key) {
    const auto value = event.number(key);
    return std::string(key) + "=" + (value ? std::to_string(*value) : "?");
}
std::string bytesOf(const diagnostics::LogEvent& event, const char* key) {
    const auto value = event.bytes(key);
    std::string text = std::string(key) + "=";
    if (!value) return text + "?";
    diagnostics::appendHexBytes(text, value->data(), value->size());
    return text;
}
std::string textOf(const diagnostics::LogEvent& event, const char* key) {
    return std::string(key) + "=" + event.text(key).value_or("?");
}

std::vector<std::string> digestLines(const diagnostics::SessionLog& log) {
    std::map<std::uint64_t, bool> delivered;  // read id: ended with data before any cancel
    std::map<std::uint64_t, bool> cancelled;
    for (const auto& event : log.events) {
        const auto id = event.number("id");
        if (!id) continue;
        if (event.name == "cancel") cancelled[*id] = true;
        if (event.name == "done")
            delivered[*id] = !cancelled[*id] && event.number("ok").value_or(0) != 0;
    }
    std::map<std::uint32_t, std::vector<std::pair<std::string, bool>>> requests;  // item, a read left
    Digest host{"host"};
    const std::uint32_t hostNumber = hostThread(log);
    for (const auto& event : log.events) {
        std::string item;
        bool readLeft = false;
        if (event.name == "enum") {
            item = "enum " + numberOf(event, "member");
        } else if (event.name == "open") {
            item = "open " + textOf(event, "path") + " " + numberOf(event, "overlapped");
        } else if (event.name == "close") {
            item = "close";
        } else if (event.name == "ioctl") {
            item = "ioctl " + numberOf(event, "code") + " " + bytesOf(event, "in") + " " +
                   numberOf(event, "outlen");
        } else if (event.name == "read") {
            item = "read " + numberOf(event, "length");
            readLeft = !delivered[event.number("id").value_or(0)];
        } else if ((event.name == "return" || event.name == "progress") && event.thread == hostNumber) {
            // Every field the host got: numbers (results, records, the digests of lines) as
            // numbers, anything else as written.
            std::string text = event.name;
            for (const auto& [key, value] : event.fields) {
                const auto number = event.number(key);
                text += " " + key + "=" + (number ? std::to_string(*number) : value);
            }
            host.add(text);
            continue;
        } else {
            continue;
        }
        requests[event.thread].emplace_back(item, readLeft);
    }
    std::vector<std::string> lines;
    std::size_t scanThread = 0;
    for (auto& [thread, items] : requests) {
        if (thread != hostNumber)
            while (!items.empty() && items.back().second) items.pop_back();
        Digest d{thread == hostNumber ? "requests host" : "requests thread" + std::to_string(++scanThread)};
        for (const auto& [item, readLeft] : items) d.add(item);
        lines.push_back(d.line());
    }
    lines.push_back(host.line());
    return lines;
}

std::string digestText(const diagnostics::SessionLog& log) {
    std::string text;
    for (const std::string& line : digestLines(log)) text += line + "\n";
    return text;
}

// ---- The files. ----

std::string logsFolder() { return RMSPI_TEST_RECORDED_SESSIONS; }

bool readGzip(const std::string& path, std::string& text) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char chunk[1 << 16];
    int got = 0;
    while ((got = gzread(file, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    const bool ok = got == 0;
    gzclose(file);
    return ok;
}

bool writeGzip(const std::string& path, const std::string& text) {
    gzFile file = gzopen(path.c_str(), "wb9");
    if (file == nullptr) return false;
    const bool ok = gzwrite(file, text.data(), static_cast<unsigned>(text.size())) ==
                    static_cast<int>(text.size());
    return gzclose(file) == Z_OK && ok;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- The guard. ----

class ReplayedSession : public ::testing::TestWithParam<RecordedSession> {};

// The recorded log's host calls made again: the library asks the device for the same bytes
// in the same order, and the host gets the same results, records and lines.
TEST_P(ReplayedSession, AsksTheDeviceAndDeliversAsRecorded) {
    const RecordedSession& session = GetParam();
    const std::string path = logsFolder() + "/" + session.name + ".log.gz";
    std::string text;
    ASSERT_TRUE(readGzip(path, text)) << "cannot read " << path;
    const diagnostics::SessionLog log = parse(text, path);
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.front().name, "log");
    EXPECT_GE(log.events.front().number("level").value_or(0), 2u) << "the log holds no image data";
    expectShows(outcomesOf(log), session);

    pinSettings();
    setEnvironment("RMSPI_WINDIR", RMSPI_TEST_WINDIR);
    const SessionReplay replay = replaySession(log, HostInputs{session.testEntryData});
    EXPECT_EQ(replay.departure, "") << "the library's device requests depart from the recording";
    // After a departure every device call fails and most of what follows differs: the first
    // few say enough.
    constexpr std::size_t kShown = 8;
    std::string differences;
    for (std::size_t i = 0; i < std::min(kShown, replay.differences.size()); ++i)
        differences += "\n  " + replay.differences[i];
    if (replay.differences.size() > kShown)
        differences += "\n  and " + std::to_string(replay.differences.size() - kShown) + " more";
    EXPECT_TRUE(replay.differences.empty())
        << "the host got other results, records or lines than in the recording:" << differences;
    EXPECT_EQ(replay.unaskedCalls, std::vector<std::string>{})
        << "device calls of the recording the library never made";
    EXPECT_EQ(replay.calls, callsIn(log));
}

INSTANTIATE_TEST_SUITE_P(Logs, ReplayedSession, ::testing::ValuesIn(sessionsKept(Kept::Log)), sessionName);

class DigestedSession : public ::testing::TestWithParam<RecordedSession> {};

// The session recorded again on the library as it is now has the digests recorded before.
TEST_P(DigestedSession, AsksTheDeviceAndDeliversAsRecorded) {
    const RecordedSession& session = GetParam();
    const std::string path = logsFolder() + "/" + session.name + ".digest";
    const std::string recorded = readText(path);
    ASSERT_FALSE(recorded.empty()) << "cannot read " << path;
    const diagnostics::SessionLog log =
        parse(recordSession(session, diagnostics::LogLevel::Traffic), session.name);
    expectShows(outcomesOf(log), session);
    EXPECT_EQ(digestText(log), recorded)
        << "the device requests (per thread) or the host's results and lines of " << session.name
        << " differ from the recording";
}

INSTANTIATE_TEST_SUITE_P(Digests, DigestedSession, ::testing::ValuesIn(sessionsKept(Kept::Digest)),
                         sessionName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DigestedSession);

// Writes every session's log (gzip) or digest to RMSPI_RECORD_SESSIONS_DIR. See the top of
// this file before running it.
TEST(RecordingSessions, DISABLED_WritesEverySessionToTheFolderNamed) {
    const char* folder = std::getenv("RMSPI_RECORD_SESSIONS_DIR");
    ASSERT_TRUE(folder != nullptr && *folder != '\0') << "RMSPI_RECORD_SESSIONS_DIR names no folder";
    for (const RecordedSession& session : sessions()) {
        const std::string text = recordSession(session, diagnostics::LogLevel::Data);
        const diagnostics::SessionLog log = parse(text, session.name);
        // A session that does not do what it is there for is not kept.
        if (text.empty() || !expectShows(outcomesOf(log), session)) continue;
        if (session.kept == Kept::Log) {
            const std::string path = std::string(folder) + "/" + session.name + ".log.gz";
            EXPECT_TRUE(writeGzip(path, text)) << "cannot write " << path;
        } else {
            const std::string path = std::string(folder) + "/" + session.name + ".digest";
            std::ofstream(path, std::ios::binary) << digestText(log);
        }
        std::printf("%s: %zu bytes of log\n", session.name, text.size());
    }
}

}  // namespace
