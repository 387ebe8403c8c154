// A session recorded on the virtual scanner, with or without a device fault, played back: the
// host's calls made again from the log alone against the library, the device answered from the
// log, give the same results, records and lines; a log altered by one byte is departed from
// at that place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "api/scan_export_support.h"
#include "diagnostics/session_log.h"
#include "diagnostics/session_log_parser.h"
#include "platform/platform.h"
#include "support/session_replay.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// What the host got in the recorded session, in the replay's terms.
struct HostSide {
    std::vector<std::string> outcomes;
    std::vector<std::vector<std::uint8_t>> deliveries;
};

std::string outcome(const char* name, std::int32_t result) {
    return std::string(name) + " result=" + std::to_string(result);
}
std::string outcome(const char* name, std::int32_t result, std::uint16_t status) {
    return outcome(name, result) + " status=" + std::to_string(status);
}

int progressCalls = 0;
// Goes on, except at its second call: the host cancels that delivery.
std::int32_t RMSPI_CALL cancelAtSecondCall(std::int32_t) { return ++progressCalls == 2 ? 0 : 1; }

struct SessionScan {
    ScanRequest request;
    bool progress = false;
};

std::vector<SessionScan> sessionScans() {
    std::vector<SessionScan> scans;
    // The first scan meets the injected faults: grey, 150 dpi, 200 lines.
    scans.push_back({{RmspiModeGrey8, 150, {30, 20, 130, 420}}, false});
    scans.push_back({{RmspiModeLineart, 300, {30, 20, 90, 60}}, false});
    scans.push_back({{RmspiModeColour24, 150, {30, 20, 130, 120}}, true});
    scans.push_back({{RmspiModeColour48, 150, {30, 20, 90, 60}}, false});
    SessionScan adapter{{RmspiModeColour24, 150, {20, 20, 80, 60}}, false};
    adapter.request.source = 1;
    scans.push_back(adapter);
    return scans;
}

// The session as a host runs it: opened, asked about, five scans (each read in calls of 40
// lines until done or failed, then stopped), closed.
HostSide runSession() {
    HostSide host;
    host.outcomes.push_back(outcome("_Open", _Open()));
    RmspiVersionInfo version{};
    host.outcomes.push_back(outcome("GetVersionInfo", GetVersionInfo(&version), version.status));
    RmspiDeviceInfo device{};
    host.outcomes.push_back(outcome("GetDeviceInfo", GetDeviceInfo(&device), device.status));
    RmspiDeviceStatus status{};
    host.outcomes.push_back(outcome("GetDeviceStatus", GetDeviceStatus(&status), status.status));
    for (const SessionScan& scan : sessionScans()) {
        RmspiScanParameters parameters = parametersRecord(scan.request);
        host.outcomes.push_back(outcome("SetParameters", SetParameters(&parameters), parameters.status));
        RmspiScanGeometry geometry{};
        host.outcomes.push_back(outcome("GetParameters", GetParameters(&geometry), geometry.status));
        const Outcome started = startScan(scan.progress ? cancelAtSecondCall : nullptr);
        host.outcomes.push_back(outcome("StartScan", started.result, started.status));
        std::uint32_t left = started.result != 0 ? geometry.imageLines : 1;
        while (left > 0) {
            const auto lines = static_cast<std::uint16_t>(std::min<std::uint32_t>(left, 40));
            Delivery d = readScannedData(lines);
            host.outcomes.push_back(outcome("ReadScannedData", d.result, d.status));
            d.bytes.resize(std::size_t{d.delivered} * currentPlan().bytesPerLine);
            host.deliveries.push_back(std::move(d.bytes));
            if (d.status != StatusOk || d.delivered == 0) break;
            left -= d.delivered;
        }
        const Outcome stopped = stopScan();
        host.outcomes.push_back(outcome("StopScan", stopped.result, stopped.status));
    }
    host.outcomes.push_back(outcome("_Close", _Close()));
    return host;
}

// The host's side of a session through a file, from the process that ran it to the test's.
void writeHostSide(const HostSide& host, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << host.outcomes.size() << '\n';
    for (const std::string& o : host.outcomes) out << o << '\n';
    out << host.deliveries.size() << '\n';
    for (const auto& d : host.deliveries) {
        out << d.size() << '\n';
        out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }
}

HostSide readHostSide(const std::string& path) {
    HostSide host;
    std::ifstream in(path, std::ios::binary);
    std::size_t count = 0;
    in >> count;
    in.ignore();
    host.outcomes.resize(count);
    for (auto& o : host.outcomes) std::getline(in, o);
    in >> count;
    host.deliveries.resize(count);
    for (auto& d : host.deliveries) {
        std::size_t size = 0;
        in >> size;
        in.ignore();
        d.resize(size);
        in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(size));
    }
    return host;
}

// Records the session at `level` in a process of its own (a user's session begins with the
// library freshly loaded, and so must its replay, which runs in this one), and returns the log
// read back; `host` receives what the host got.
diagnostics::SessionLog recordSession(diagnostics::LogLevel level, HostSide& host,
                                      std::string* logPath = nullptr) {
    const std::string hostFile = scratchDir() + "/host-side";
    const std::string pathFile = scratchDir() + "/log-path";
    const pid_t child = fork();
    if (child == 0) {
        bool ok = diagnostics::startLog(scratchDir(), level);
        writeHostSide(runSession(), hostFile);
        diagnostics::stopLog();
        std::ofstream(pathFile) << diagnostics::logPath();
        ok = ok && !::testing::Test::HasFailure();
        std::fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the recording process failed";
    host = readHostSide(hostFile);
    std::string path;
    std::getline(std::ifstream(pathFile), path);
    if (logPath != nullptr) *logPath = path;
    diagnostics::SessionLog log;
    std::string error;
    EXPECT_TRUE(diagnostics::readSessionLog(path, log, error)) << error;
    return log;
}

void expectSameAsRecorded(const SessionReplay& replay, const HostSide& host, bool lines) {
    EXPECT_EQ(replay.departure, "");
    // Reads the session's acquisition threads had started ahead of a stop may be more than
    // the replay's threads start (that is timing); nothing else may be left.
    EXPECT_EQ(replay.unaskedCalls, std::vector<std::string>{});
    for (const std::string& difference : replay.differences) ADD_FAILURE() << difference;
    EXPECT_EQ(replay.outcomes, host.outcomes);
    ASSERT_EQ(replay.deliveries.size(), host.deliveries.size());
    for (std::size_t i = 0; i < host.deliveries.size(); ++i) {
        EXPECT_EQ(replay.deliveries[i].size(), host.deliveries[i].size()) << "delivery " << i;
        if (lines) {
            EXPECT_TRUE(replay.deliveries[i] == host.deliveries[i]) << "delivery " << i;
        }
    }
}

bool contains(const std::vector<std::string>& outcomes, const std::string& text) {
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [&text](const std::string& o) { return o.find(text) != std::string::npos; });
}

struct FaultCase {
    const char* name;
    const char* config;
    // What the host must have seen of the fault in the recorded session.
    const char* seen;
};

const FaultCase kFaults[] = {
    {"NoFault", "", "ReadScannedData result=1 status=42"},  // only the host's own cancel
    // The stream stalls in the first scan: its read limit ends the delivery.
    {"Stall", "stall_after=150;fault_count=1", "ReadScannedData result=1 status=29"},
    // The start command of the first scan is refused.
    {"Refusal", "refuse=67;fault_count=1", "StartScan result=0 status=43"},
    // Gone in the middle of the first scan, and back at the next listing.
    {"Unplug", "unplug_after=500;replug=1", "ReadScannedData result=1 status=29"},
};

class RecordedSession : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RecordedSession, ReplaysToTheSameHostResultsAndLines) {
    useVirtualScanner(std::string("page=chart;ta_page=chart;") + GetParam().config);
    HostSide host;
    const diagnostics::SessionLog log = recordSession(diagnostics::LogLevel::Data, host);
    EXPECT_TRUE(contains(host.outcomes, GetParam().seen)) << ::testing::PrintToString(host.outcomes);
    const SessionReplay replay = replaySession(log);
    expectSameAsRecorded(replay, host, true);
    EXPECT_EQ(replay.calls, host.outcomes.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, RecordedSession, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the image data the replay delivers a substitute page: the same results, records and
// line counts, and lines of their own.
TEST(RecordedSessionWithoutImageData, ReplaysToTheSameHostResults) {
    useVirtualScanner("page=chart;ta_page=chart");
    HostSide host;
    const diagnostics::SessionLog log = recordSession(diagnostics::LogLevel::Traffic, host);
    std::size_t imageReadsWithData = 0;
    std::vector<std::uint64_t> calibrationReads;
    for (const auto& event : log.events)
        if (event.name == "read" && event.number("calibration") == 1u) calibrationReads.push_back(*event.number("id"));
    for (const auto& event : log.events)
        if (event.name == "done" && event.raw("data") != nullptr &&
            std::find(calibrationReads.begin(), calibrationReads.end(), *event.number("id")) == calibrationReads.end())
            ++imageReadsWithData;
    EXPECT_EQ(imageReadsWithData, 0u);
    const SessionReplay replay = replaySession(log);
    expectSameAsRecorded(replay, host, false);
    EXPECT_FALSE(replay.deliveries.empty());
    EXPECT_FALSE(replay.deliveries == host.deliveries);
}

// The log's text with one event's field changed by `change`; the line changed is returned.
std::size_t alterField(std::string& text, const std::string& event, const std::string& key,
                       const std::string& mustStart, void (*change)(std::string& value),
                       const std::string& alsoHas = "") {
    std::size_t lineStart = 0;
    std::size_t line = 1;
    while (lineStart < text.size()) {
        const std::size_t end = text.find('\n', lineStart);
        std::string current = text.substr(lineStart, end - lineStart);
        const std::size_t name = current.find(" " + event + " ");
        const std::size_t at = current.find(" " + key + "=");
        if (name != std::string::npos && at != std::string::npos &&
            current.find(alsoHas) != std::string::npos && current.compare(at + key.size() + 2, mustStart.size(), mustStart) == 0) {
            const std::size_t valueStart = at + key.size() + 2;
            const std::size_t valueEnd = current.find(' ', valueStart);
            std::string value = current.substr(valueStart, valueEnd - valueStart);
            change(value);
            text.replace(lineStart + valueStart, valueEnd - valueStart, value);
            return line;
        }
        lineStart = end + 1;
        ++line;
    }
    return 0;
}

// Changes the eighth byte (hex digits 16 and 17) of a value to its complement.
void flipByteEight(std::string& value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 16; i < 18; ++i) {
        const char c = value[i];
        const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
        value[i] = kDigits[15 - digit];
    }
}

diagnostics::SessionLog parse(const std::string& text) {
    diagnostics::SessionLog log;
    std::string error;
    EXPECT_TRUE(diagnostics::parseSessionLog(text, log, error)) << error;
    return log;
}

TEST(AlteredLog, ARequestTheLibraryDoesNotSendIsReportedWithItsLineAndByte) {
    useVirtualScanner("page=chart;ta_page=chart");
    HostSide host;
    std::string path;
    recordSession(diagnostics::LogLevel::Traffic, host, &path);
    std::string text;
    ASSERT_EQ(platform::readRegularFile(path, 1u << 30, text),
              platform::FileProblem::None);
    // The first scan window sent (command 32 on the command channel).
    const std::size_t line = alterField(text, "ioctl", "in", "20", flipByteEight);
    ASSERT_NE(line, 0u);
    const SessionReplay replay = replaySession(parse(text));
    EXPECT_EQ(replay.departure.rfind("line " + std::to_string(line) + " of the log holds ioctl", 0), 0u)
        << replay.departure;
    EXPECT_NE(replay.departure.find("code=0x228040"), std::string::npos) << replay.departure;
    EXPECT_NE(replay.departure.find("(byte 8: log "), std::string::npos) << replay.departure;
    EXPECT_FALSE(replay.differences.empty());  // the scan it belonged to could not start
}

TEST(AlteredLog, AReplyByteThatChangesWhatTheLibraryDoesIsReportedWhereItDeparts) {
    useVirtualScanner("page=chart;ta_page=chart");
    HostSide host;
    std::string path;
    recordSession(diagnostics::LogLevel::Traffic, host, &path);
    std::string text;
    ASSERT_EQ(platform::readRegularFile(path, 1u << 30, text), platform::FileProblem::None);
    // The first "busy" answer to a ready query (reply channel 0, first byte 1) made "ready":
    // the library stops asking where the session asked again.
    const std::size_t line = alterField(
        text, "ioctl", "out", "01", [](std::string& value) { value[1] = '0'; }, "code=0x228044");
    ASSERT_NE(line, 0u);
    const diagnostics::SessionLog altered = parse(text);
    // The device call the same thread made next in the session.
    std::size_t expected = 0;
    std::uint32_t thread = 0;
    for (const auto& event : altered.events) {
        if (event.line == line) thread = event.thread;
        if (event.line > line && event.thread == thread && expected == 0 &&
            (event.name == "ioctl" || event.name == "read" || event.name == "close"))
            expected = event.line;
    }
    ASSERT_NE(expected, 0u);
    const SessionReplay replay = replaySession(altered);
    EXPECT_EQ(replay.departure.rfind("line " + std::to_string(expected) + " of the log holds ", 0), 0u)
        << "altered line " << line << ": " << replay.departure;
    EXPECT_NE(replay.departure.find("; the library asked for "), std::string::npos);
}

}  // namespace
