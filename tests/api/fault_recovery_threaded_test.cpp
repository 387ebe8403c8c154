// Fault matrix through the exports: each device fault breaks the first scan of a session in
// grey, colour and 48-bit colour; that scan ends in bounded time with a documented report, and
// the next scan of the same session delivers the page.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "platform/platform.h"
#include "testing/test_hooks.h"
#include "usb/bulk_reader.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// How the first scan must end.
enum class Expect {
    StartFails,  // StartScan returns 0 (status 43): no line is delivered
    ReadFails,   // StartScan succeeds, a ReadScannedData reports 29 before the last line
    Complete,    // the fault is absorbed: every line delivered with status 0, and the page
};

const char* nameOf(Expect e) {
    switch (e) {
    case Expect::StartFails: return "StartFails";
    case Expect::ReadFails: return "ReadFails";
    case Expect::Complete: return "Complete";
    }
    return "?";
}

struct ModeCase {
    const char* name;
    std::uint16_t mode;
    int colours;
    // Raw lines the calibration of a session's first StartScan reads: the front-end and
    // shading captures, in 48-bit colour the white measurement's two passes of 128 lines of
    // three colours as well.
    int calibrationLines;
};

const ModeCase kModes[] = {{"Grey", RmspiModeGrey8, 1, 210},
                           {"Colour", RmspiModeColour24, 3, 210},
                           {"Colour48", RmspiModeColour48, 3, 210 + 2 * 128 * 3}};

// One fault: its configuration for a mode, and how the first scan ends in every mode.
struct FaultRow {
    const char* name;
    std::string (*config)(const ModeCase& mode);
    Expect expect;
    bool only48 = false;  // the fault has a place only in the 48-bit preparation
    bool shortSecondScan = false;  // the second scan asks for kShortWindow
};

// Host lines of the scans: 150 dpi over 4/3 inch, 200 lines (plus the ten lead-in lines).
constexpr HostWindow kWindow{30, 20, 130, 420};
// 50 lines: a scan that fits before the point where a device that unplugs after a count of
// lines since plug-in goes again.
constexpr HostWindow kShortWindow{30, 20, 130, 120};
constexpr std::uint16_t kResolution = 150;
// A mid-scan fault's position (in lines of the scan) lies past what every calibration capture
// reads (the 48-bit white measurement reads most: passes of 64 lines of three colours, in
// reads of 32 lines) and inside the scan's own stream, whose reads are one raw line each.
constexpr int kMidScanLines = 150;
constexpr int kMidScanRead = 80;

std::string stallAfter(int lines) { return "stall_after=" + std::to_string(lines) + ";fault_count=1"; }
std::string once(const std::string& fault) { return fault + ";fault_count=1"; }

// A fault that meets the calibration's first capture ends StartScan: the capture's read limit
// (12 s) ends a capture that gets no data. A refused or failed command that leaves the data
// intact (the device did take the command, or the library sends it again) is absorbed and the
// scan completes.
const FaultRow kRows[] = {
    // The front-end calibration's first capture stalls after its first line.
    {"StallAfterFirstLine", [](const ModeCase& m) { return stallAfter(m.colours); }, Expect::StartFails},
    {"StallMidScan", [](const ModeCase& m) { return stallAfter(m.colours * kMidScanLines); },
     Expect::ReadFails},
    // In the second transfer of the 48-bit white measurement's first pass (64 lines, after the
    // shading captures).
    {"StallIn48BitWhite", [](const ModeCase&) { return stallAfter(3 * 48); }, Expect::StartFails, true},
    {"ShortReadFirst", [](const ModeCase&) { return once("short_read_at=1"); }, Expect::StartFails},
    {"ShortReadMidScan",
     [](const ModeCase& m) { return once("short_read_at=" + std::to_string(m.colours * kMidScanRead)); },
     Expect::ReadFails},
    // No window: the start is refused too and the capture gets no data.
    {"RefuseWindow", [](const ModeCase&) { return once("refuse=32"); }, Expect::StartFails},
    {"RefuseFrontEnd", [](const ModeCase&) { return once("refuse=34"); }, Expect::Complete},
    {"RefuseExposure", [](const ModeCase&) { return once("refuse=118"); }, Expect::Complete},
    {"RefuseStart", [](const ModeCase&) { return once("refuse=67"); }, Expect::StartFails},
    // The ready query is sent again until it is answered.
    {"RefuseReady", [](const ModeCase&) { return once("refuse=53"); }, Expect::Complete},
    {"RefuseEnd", [](const ModeCase&) { return once("refuse=66"); }, Expect::Complete},
    // The window request never reaches the scanner.
    {"FailChannel0Write", [](const ModeCase&) { return once("fail_ioctl=0x228040"); }, Expect::StartFails},
    // The scanner took the window; only its reply is lost.
    {"FailChannel0Read", [](const ModeCase&) { return once("fail_ioctl=0x228044"); }, Expect::Complete},
    // Storms of 20 busy replies (far below the 30 s busy limit) before the first hundred
    // replies of the session.
    {"BusyStorms", [](const ModeCase&) { return std::string("busy=20;fault_count=2000"); }, Expect::Complete},
    // Gone half-way through the scan; present again at the next listing, power-cycled. The
    // replugged device goes again after as many lines, so the scan after it is a short one.
    {"UnplugMidScan",
     [](const ModeCase& m) {
         return "unplug_after=" + std::to_string(m.calibrationLines + m.colours * 100) + ";replug=1";
     },
     Expect::ReadFails, false, true},
};

struct MatrixCase {
    const FaultRow* row;
    const ModeCase* mode;
    Expect expect() const { return row->expect; }
};

std::vector<MatrixCase> matrix() {
    std::vector<MatrixCase> cases;
    for (const FaultRow& row : kRows)
        for (const ModeCase& mode : kModes)
            if (!row.only48 || mode.mode == RmspiModeColour48) cases.push_back({&row, &mode});
    return cases;
}

// What the first scan did, as the host saw it.
struct FirstScan {
    Outcome start;
    int delivered = 0;
    bool failureReported = false;
    Outcome stop;
};

// A scan as a host runs it: every line asked for in calls of at most 40, stopping at the
// first call that reports a failure (after a failed start, one call that must fail at once). Every line delivered is checked against the page and
// every status word against the documented ones.
void runScan(std::uint16_t mode, const HostWindow& window, FirstScan& scan) {
    ScanRequest request;
    request.mode = mode;
    request.resolution = kResolution;
    request.window = window;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    scan.start = startScan();
    EXPECT_EQ(scan.start.status, StatusScanStarting);
    if (scan.start.result == 0) {
        // A host that reads anyway is told at once that no data will come.
        const Delivery d = readScannedData(1);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.status, StatusAcquisitionFailed);
        EXPECT_EQ(d.delivered, 0);
    } else {
        const int lines = currentPlan().imageLines;
        while (scan.delivered < lines) {
            const auto want = static_cast<std::uint16_t>(std::min(40, lines - scan.delivered));
            const Delivery d = readScannedData(want);
            EXPECT_TRUE(d.status == StatusOk || d.status == StatusAcquisitionFailed)
                << "undocumented ReadScannedData status " << d.status;
            EXPECT_LE(d.delivered, want);
            ASSERT_NO_FATAL_FAILURE(expectPageLines(d, scan.delivered, d.delivered));
            scan.delivered += d.delivered;
            if (d.status != StatusOk) {
                scan.failureReported = true;
                break;
            }
        }
    }
    // Held across the stop to see what became of its thread.
    const std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_NE(run, nullptr);
    scan.stop = stopScan();
    EXPECT_EQ(scan.stop.status, StatusOk);
    EXPECT_EQ(currentRun(), nullptr);
    EXPECT_FALSE(run->threadExists()) << "StopScan left the thread running";
}

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.row->config(*c.mode); }

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {
protected:
    void TearDown() override { rmspi::testing::setBulkReadTimeoutMs(usb::kBulkReadTimeoutMs); }
};

TEST_P(FaultMatrix, FirstScanFailsInBoundedTimeAndTheNextMatchesThePage) {
    const MatrixCase& c = GetParam();
    writeSettings("");
    // Firmware already running with our flag: opening and setting parameters send nothing on
    // the command channel, so every fault meets the scan.
    ASSERT_NO_FATAL_FAILURE(
        openIdealScanner("firmware=running;flag=U;" + c.row->config(*c.mode)));
    // A stalled scan stream ends at the reader's limit; a shorter one keeps the test short
    // and changes nothing else.
    rmspi::testing::setBulkReadTimeoutMs(3000);

    const std::uint64_t before = platform::monotonicMs();
    FirstScan first;
    ASSERT_NO_FATAL_FAILURE(runScan(c.mode->mode, kWindow, first));
    const std::uint64_t took = platform::monotonicMs() - before;
    // Far above the longest limit a fault can meet (the captures' 12 s): the scan ended by
    // its limits, not by a wait without one.
    EXPECT_LT(took, 60000u) << "the first scan hung";

    Expect outcome = Expect::Complete;
    if (first.start.result == 0) outcome = Expect::StartFails;
    else if (first.failureReported) outcome = Expect::ReadFails;
    EXPECT_EQ(std::string(nameOf(outcome)), nameOf(c.expect()))
        << "start " << first.start.result << ", " << first.delivered << " of "
        << currentPlan().imageLines << " lines";
    if (outcome == Expect::ReadFails) {
        EXPECT_LT(first.delivered, currentPlan().imageLines) << "a full image with a failure";
    }

    FirstScan second;
    ASSERT_NO_FATAL_FAILURE(
        runScan(c.mode->mode, c.row->shortSecondScan ? kShortWindow : kWindow, second));
    EXPECT_NE(second.start.result, 0) << "the second scan did not start";
    EXPECT_FALSE(second.failureReported);
    EXPECT_EQ(second.delivered, currentPlan().imageLines);
    EXPECT_NE(second.stop.result, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                             return std::string(info.param.row->name) + "_" + info.param.mode->name;
                         });

}  // namespace
