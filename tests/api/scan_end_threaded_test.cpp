// Tests of where a delivery ends, through the exports: reads past a scan's last line, and progress routines that stop, replace or read the scan they are called from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "platform/platform.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

constexpr std::uint8_t kUntouched = 0xA5;  // what readScannedData fills the buffer with

// The host lines [first, first + count) of the current scan as the page gives them, in red,
// green, blue order. Computed before a read whose progress routine may change the geometry.
std::vector<std::uint8_t> expectedLines(int first, int count) {
    std::vector<std::uint8_t> bytes;
    const bool colour48 = currentPlan().colourMode == RmspiModeColour48;
    const test::WhiteSums sums = colour48 ? expectedWhiteSums() : test::WhiteSums{};
    for (int h = first; h < first + count; ++h) {
        const std::vector<std::uint8_t> line =
            colour48 ? expectedColour48Line(h, 0, sums) : expectedHostLine(h, 0);
        bytes.insert(bytes.end(), line.begin(), line.end());
    }
    return bytes;
}

// The delivery holds `expected` (whole lines) from its start, and nothing was written after
// the lines it reports.
void expectDeliveredThenUntouched(const Delivery& d, const std::vector<std::uint8_t>& expected,
                                  std::size_t lineBytes) {
    const std::size_t written = d.delivered * lineBytes;
    ASSERT_LE(written, expected.size());
    ASSERT_LE(written, d.bytes.size());
    for (std::size_t b = 0; b < written; ++b)
        ASSERT_EQ(d.bytes[b], expected[b]) << "line " << b / lineBytes << ", byte " << b % lineBytes;
    for (std::size_t b = written; b < d.bytes.size(); ++b)
        ASSERT_EQ(d.bytes[b], kUntouched) << "written past the delivered lines at byte " << b;
}

std::uint32_t promisedLines() {
    RmspiScanGeometry record{};
    EXPECT_EQ(GetParameters(&record), 1);
    return record.imageLines;
}

// ---- Reads past the last line ----

// A scan delivers the lines GetParameters promised and no more, however the host asks for
// them: a call that asks past the last line gets the lines left and status 29 (result 1),
// and every call after the last line gets none and status 29. The device still reads the
// scan's window as before, one line beyond the image, which the host never sees.
TEST(ReadPastTheEnd, DeliversThePromisedLinesAndNoMore) {
    struct Case {
        const char* what;
        std::uint16_t mode;
        std::uint16_t resolution;
        HostWindow window;
        std::uint32_t promised;
        std::vector<std::uint16_t> calls;  // lines asked for, call by call
    };
    const Case cases[] = {
        {"lineart, one call of one line more", RmspiModeLineart, 75, {30, 20, 330, 320}, 75, {76}},
        {"grey, one call of 65535 lines", RmspiModeGrey8, 75, {30, 20, 130, 2360}, 585, {65535}},
        {"colour, several calls across the end", RmspiModeColour24, 300, {}, 150, {100, 100, 100}},
        {"48-bit, exactly the lines, then one more", RmspiModeColour48, 150, {}, 75, {75, 1, 1}},
        {"lineart at 600 dpi, the last line then past it", RmspiModeLineart, 600, {}, 300,
         {299, 2, 5}},
        {"grey, an empty image", RmspiModeGrey8, 300, {30, 20, 330, 20}, 0, {1, 1}},
    };
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanRequest request;
        request.mode = c.mode;
        request.resolution = c.resolution;
        request.window = c.window;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(promisedLines(), c.promised);
        ASSERT_EQ(startScan().result, 1);
        const std::size_t lineBytes = currentPlan().bytesPerLine;
        std::uint32_t done = 0;
        for (std::size_t call = 0; call < c.calls.size(); ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            const std::uint16_t wanted = c.calls[call];
            const std::uint32_t left = c.promised - done;
            const auto lines = static_cast<std::uint16_t>(std::min<std::uint32_t>(wanted, left));
            const std::vector<std::uint8_t> expected = expectedLines(static_cast<int>(done), lines);
            const Delivery d = readScannedData(wanted);
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.delivered, lines);
            EXPECT_EQ(d.status, wanted > left ? StatusAcquisitionFailed : StatusOk);
            ASSERT_NO_FATAL_FAILURE(expectDeliveredThenUntouched(d, expected, lineBytes));
            done += d.delivered;
        }
        ASSERT_EQ(stopScan().result, 1);
    }

    // The scan after them starts at its first line.
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    ASSERT_EQ(startScan().result, 1);
    const Delivery d = readScannedData(20);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.status, StatusOk);
    EXPECT_EQ(d.delivered, 20);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 20));
    EXPECT_EQ(stopScan().result, 1);
}

// ---- Exports called from the progress routine ----

// What the progress routine does when it is called with kActAt lines delivered, once.
enum class Action {
    Stop,              // StopScan
    RestartOther,      // StopScan, SetParameters with another geometry and mode, StartScan
    RestartSame,       // the same with the same parameters
    ReadNested,        // ReadScannedData of ten lines into a buffer of its own
    StartRefused,      // StartScan alone: the scan has not been stopped
    SetRefused,        // SetParameters alone: the scan's thread still reads
    Others,            // every query, TestEntry, CarriageHome and PowerControl
};

constexpr std::int32_t kActAt = 101;
constexpr std::uint16_t kNestedLines = 10;

// What the routine is to do and what its calls answered, for the test to look at.
struct Reentry {
    Action action = Action::Stop;
    ScanRequest next;
    bool done = false;
    Outcome stopped, started;
    std::int32_t setResult = -1;
    std::uint16_t setStatus = 0xFFFF;
    Delivery nested;
    bool othersAnswered = false;
};
Reentry reentry;

std::int32_t RMSPI_CALL reenter(std::int32_t delivered);

void setParametersFrom(const ScanRequest& request) {
    RmspiScanParameters record = parametersRecord(request);
    reentry.setResult = SetParameters(&record);
    reentry.setStatus = record.status;
}

bool answerOthers() {
    RmspiVersionInfo version{};
    RmspiDeviceInfo info{};
    RmspiGammaInfo gamma{};
    RmspiDeviceStatus status{};
    status.status = 0xFFFF;
    RmspiKeyStatus key{0xEE};
    RmspiScanGeometry geometry{};
    RmspiStatusRecord home{0xFFFF};
    RmspiPowerControl power{0xFFFF, 1};
    return GetVersionInfo(&version) == 1 && version.major == 2 && GetDeviceInfo(&info) == 1 &&
           info.textLength == 96 && GetGammaInfo(&gamma) == 1 && gamma.bitsOut == 8 &&
           GetDeviceStatus(&status) == 1 && status.status == StatusOk &&
           GetKeyStatus(&key) == 1 && key.key == 0 && GetParameters(&geometry) == 1 &&
           geometry.bytesPerLine == currentPlan().bytesPerLine && TestEntry(5, nullptr) == 1 &&
           CarriageHome(&home) == 1 && home.status == StatusOk && PowerControl(&power) == 1 &&
           power.status == StatusOk;
}

std::int32_t RMSPI_CALL reenter(std::int32_t delivered) {
    if (delivered != kActAt || reentry.done) return 1;
    reentry.done = true;
    switch (reentry.action) {
        case Action::Stop: reentry.stopped = stopScan(); break;
        case Action::RestartOther:
        case Action::RestartSame:
            reentry.stopped = stopScan();
            setParametersFrom(reentry.next);
            reentry.started = startScan(reenter);
            break;
        case Action::ReadNested: reentry.nested = readScannedData(kNestedLines); break;
        case Action::StartRefused: reentry.started = startScan(reenter); break;
        case Action::SetRefused: setParametersFrom(reentry.next); break;
        case Action::Others: reentry.othersAnswered = answerOthers(); break;
    }
    return 1;
}

// A scan 300 lines tall, of which the host asks for 250 in one call: the routine is called
// with 1, 101 and 201, and acts at 101. When it stops or replaces the scan, or takes its lines
// itself, the call ends there with status 29 and result 1: the 101 lines delivered, nothing
// written after them, and a scan started in the routine is read from its first line. Calls
// that are refused or only ask leave the call going to its end.
TEST(ProgressReentry, StopOrReplaceEndsTheOuterRead) {
    struct Case {
        const char* what;
        std::uint16_t mode;
        Action action;
        bool endsTheRead;
    };
    const Case cases[] = {
        {"grey, stopped", RmspiModeGrey8, Action::Stop, true},
        {"48-bit, stopped", RmspiModeColour48, Action::Stop, true},
        {"grey, restarted in 48-bit colour, wider", RmspiModeGrey8, Action::RestartOther, true},
        {"48-bit, restarted wider", RmspiModeColour48, Action::RestartOther, true},
        {"grey, restarted the same", RmspiModeGrey8, Action::RestartSame, true},
        {"48-bit, restarted the same", RmspiModeColour48, Action::RestartSame, true},
        {"grey, read from inside", RmspiModeGrey8, Action::ReadNested, true},
        {"48-bit, read from inside", RmspiModeColour48, Action::ReadNested, true},
        {"grey, StartScan refused", RmspiModeGrey8, Action::StartRefused, false},
        {"48-bit, SetParameters refused", RmspiModeColour48, Action::SetRefused, false},
        {"grey, queries and device commands", RmspiModeGrey8, Action::Others, false},
        {"48-bit, queries and device commands", RmspiModeColour48, Action::Others, false},
    };
    constexpr std::uint16_t kWanted = 250;
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanRequest request;
        request.mode = c.mode;
        request.window = {30, 20, 330, 320};
        reentry = Reentry{};
        reentry.action = c.action;
        reentry.next = request;
        if (c.action == Action::RestartOther || c.action == Action::SetRefused) {
            reentry.next.mode = RmspiModeColour48;
            reentry.next.window = {10, 40, 610, 240};
        }
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(startScan(reenter).result, 1);
        const std::size_t lineBytes = currentPlan().bytesPerLine;
        const std::vector<std::uint8_t> expected = expectedLines(0, kWanted);

        const Delivery d = readScannedData(kWanted);
        ASSERT_TRUE(reentry.done);
        EXPECT_EQ(d.result, 1);
        ASSERT_NO_FATAL_FAILURE(expectDeliveredThenUntouched(d, expected, lineBytes));
        if (c.endsTheRead) {
            EXPECT_EQ(d.status, StatusAcquisitionFailed);
            EXPECT_EQ(d.delivered, kActAt);
        } else {
            EXPECT_EQ(d.status, StatusOk);
            EXPECT_EQ(d.delivered, kWanted);
        }

        // What the routine's own calls answered, and how the host goes on.
        int next = 0;  // the next line the scan in progress delivers
        switch (c.action) {
            case Action::Stop:
                EXPECT_EQ(reentry.stopped.result, 1);
                ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
                ASSERT_EQ(startScan().result, 1);
                break;
            case Action::RestartOther:
            case Action::RestartSame:
                EXPECT_EQ(reentry.stopped.result, 1);
                EXPECT_EQ(reentry.setResult, 1);
                EXPECT_EQ(reentry.setStatus, StatusOk);
                EXPECT_EQ(reentry.started.result, 1);
                EXPECT_EQ(reentry.started.status, StatusScanStarting);
                break;
            case Action::ReadNested: {
                EXPECT_EQ(reentry.nested.result, 1);
                EXPECT_EQ(reentry.nested.status, StatusOk);
                EXPECT_EQ(reentry.nested.delivered, kNestedLines);
                const std::vector<std::uint8_t> nested = expectedLines(kActAt, kNestedLines);
                ASSERT_NO_FATAL_FAILURE(expectDeliveredThenUntouched(reentry.nested, nested, lineBytes));
                next = kActAt + kNestedLines;
                break;
            }
            case Action::StartRefused:
                EXPECT_EQ(reentry.started.result, 0);
                EXPECT_EQ(reentry.started.status, StatusScanRunning);
                next = kWanted;
                break;
            case Action::SetRefused:
                EXPECT_EQ(reentry.setResult, 0);
                EXPECT_EQ(reentry.setStatus, StatusScanRunning);
                next = kWanted;
                break;
            case Action::Others:
                EXPECT_TRUE(reentry.othersAnswered);
                next = kWanted;
                break;
        }
        // The rest of the scan in progress comes whole and in order.
        const auto rest = static_cast<std::uint16_t>(promisedLines() - next);
        const Delivery after = readScannedData(rest);
        EXPECT_EQ(after.result, 1);
        EXPECT_EQ(after.status, StatusOk);
        EXPECT_EQ(after.delivered, rest);
        ASSERT_NO_FATAL_FAILURE(expectPageLines(after, next, rest));
        ASSERT_EQ(stopScan().result, 1);
    }
}

// _Close, or _Open (which opens the scanner afresh), from the routine stops the scan first, as
// StopScan does: the call ends when the routine returns, with the lines delivered before it
// and status 29, and a later call delivers nothing. Once the host has stopped the scan and opened
// the scanner, the next scan works.
std::int32_t (RMSPI_CALL* sessionExport)() = nullptr;
std::int32_t sessionExportResult = -1;

std::int32_t RMSPI_CALL callSessionExport(std::int32_t delivered) {
    if (delivered == kActAt) sessionExportResult = sessionExport();
    return 1;
}

TEST(ProgressReentry, CloseOrOpenStopsTheScanFirst) {
    struct Case {
        const char* what;
        std::int32_t (RMSPI_CALL* call)();
        std::int32_t stopResult;  // 1: the end-scan command has a scanner to go to
    };
    const Case cases[] = {{"_Close", &_Close, 0}, {"_Open", &_Open, 1}};
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    ScanRequest request;
    request.mode = RmspiModeGrey8;
    request.window = {30, 20, 330, 320};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sessionExport = c.call;
        sessionExportResult = -1;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(startScan(callSessionExport).result, 1);
        // Before the read: the scan the page expectations look at goes within it.
        const std::size_t lineBytes = currentPlan().bytesPerLine;
        const std::vector<std::uint8_t> expected = expectedLines(0, kActAt);
        Delivery d = readScannedData(250);
        EXPECT_EQ(sessionExportResult, 1);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.status, StatusAcquisitionFailed);
        EXPECT_EQ(d.delivered, kActAt);
        ASSERT_NO_FATAL_FAILURE(expectDeliveredThenUntouched(d, expected, lineBytes));
        // As after a StopScan: nothing more comes.
        d = readScannedData(10);
        EXPECT_EQ(d.status, StatusAcquisitionFailed);
        EXPECT_EQ(d.delivered, 0);
        EXPECT_EQ(stopScan().result, c.stopResult);

        ASSERT_EQ(_Open(), 1);
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(startScan().result, 1);
        d = readScannedData(300);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.status, StatusOk);
        EXPECT_EQ(d.delivered, 300);
        ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 300));
        ASSERT_EQ(stopScan().result, 1);
    }
}

}  // namespace

// ---- A failed acquisition ----

// The lines the acquisition thread read before the scanner failed are the host's however its
// calls fall: a host that asks only once the failure has happened gets each of them, as the
// page gives them, and status 29 (result 1), as a host that kept up would have; the call
// after gets none, status 29 and result 0.
TEST(AcquisitionFailure, AHostThatAsksLateGetsEveryLineReadBeforeIt) {
    openIdealScanner("short_read_at=80;fault_count=1");
    ScanRequest request;
    request.mode = RmspiModeGrey8;
    request.window = {30, 20, 330, 620};
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    const std::uint32_t promised = promisedLines();
    ASSERT_EQ(startScan().result, 1);
    const std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_NE(run, nullptr);
    for (int i = 0; i < 3000 && run->acquisitionFailed.load() == 0; ++i) platform::sleepMs(10);
    ASSERT_EQ(run->acquisitionFailed.load(), 1) << "the short read did not end the acquisition";
    const Delivery d = readScannedData(static_cast<std::uint16_t>(promised));
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    EXPECT_GT(d.delivered, 0);
    EXPECT_LT(d.delivered, promised);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, d.delivered));
    const Delivery after = readScannedData(10);
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(after.status, StatusAcquisitionFailed);
    EXPECT_EQ(after.delivered, 0);
    EXPECT_EQ(stopScan().result, 1);
}
