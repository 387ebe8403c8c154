// Tests of StartScan and StopScan on the wire: calibration when due, shading, the adapter, service scan modes, settings, refusals and failures.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "calibration/scan_program.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

using Script = std::vector<std::string>;

// Opens an ideal virtual scanner (plus `extra` configuration) with a settings file of this
// test's own holding `settings`. Returns the trace path.
std::string openScanner(const std::string& extra = "", const std::string& settings = "") {
    std::string config = "ideal=1";
    if (!extra.empty()) config += ";" + extra;
    const std::string trace = useVirtualScanner(config);
    writeSettings(settings);
    EXPECT_EQ(_Open(), 1) << "the virtual scanner could not be opened";
    return trace;
}

// Runs StartScan and returns the script of what it sent, up to the scan's start command.
Script startAndTrace(const std::string& trace, Outcome& outcome) {
    const std::size_t mark = scannerCommands(trace).size();
    outcome = startScan();
    return untilScanStart(scanScript(commandsSince(trace, mark)));
}

const Command* findCommand(const std::vector<Command>& commands, std::uint8_t code,
                           std::size_t from = 0) {
    for (std::size_t i = from; i < commands.size(); ++i)
        if (commands[i].code == code) return &commands[i];
    return nullptr;
}

std::uint16_t word(const std::vector<std::uint8_t>& request, std::size_t at) {
    return static_cast<std::uint16_t>(request.at(at) | request.at(at + 1) << 8);
}

// Whether the current run has an acquisition thread (none without a run).
bool scanThreadExists() {
    const std::shared_ptr<ScanRun> run = currentRun();
    return run != nullptr && run->threadExists();
}

// The front end and exposure a scan must go out with: the calibration's results.
void expectScanFrontEndAndExposure(const std::vector<Command>& commands) {
    std::size_t scanAt = commands.size();
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (commands[i].code == 32 && commands[i].window().tail == 16) scanAt = i;
    ASSERT_LT(scanAt, commands.size()) << "no scan window";
    const Command* frontEnd = findCommand(commands, 34, scanAt);
    const Command* exposure = findCommand(commands, 118, scanAt);
    ASSERT_NE(frontEnd, nullptr);
    ASSERT_NE(exposure, nullptr);
    const protocol::FrontEnd& calibrated = session().frontEnd.frontEnd;
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(frontEnd->request[2 + 2 * c], calibrated.offset(c)) << "offset " << c;
        EXPECT_EQ(frontEnd->request[3 + 2 * c], calibration::mapGainCode(calibrated.gain(c)))
            << "gain " << c;
    }
    const protocol::Exposure& exposed = session().frontEnd.exposure;
    const std::array<std::uint16_t, 6> words{4, exposed.red.stop,   4,
                                             exposed.green.stop, 4, exposed.blue.stop};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(word(exposure->request, 2 + 2 * i), words[i]) << i;
}

// The first window of a kind, if any was sent.
std::optional<vscan::ScanWindow> windowOfKind(const std::vector<vscan::ScanWindow>& windows,
                                              const std::string& kind) {
    for (const auto& w : windows)
        if (windowKind(w) == kind) return w;
    return std::nullopt;
}

TEST(StartScanWire, FirstScanCalibratesShadesAndProgramsTheWindow) {
    const std::string trace = openScanner();
    ScanRequest request;
    request.windowFlag = 1;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    const std::size_t mark = scannerCommands(trace).size();

    const Outcome started = startScan();
    EXPECT_NE(started.result, 0);
    EXPECT_EQ(started.status, StatusScanStarting);
    const std::vector<Command> commands = commandsSince(trace, mark);
    EXPECT_EQ(untilScanStart(scanScript(commands)),
              (Script{"fe@0", "white", "dark", "scan", "34", "118", "67"}));

    const auto windows = windowsOf(commands);
    const auto white = windowOfKind(windows, "white");
    const auto dark = windowOfKind(windows, "dark");
    const auto scan = windowOfKind(windows, "scan");
    ASSERT_TRUE(white && dark && scan);
    // Shading: at the scan's resolutions and x origin, on the strip (KSTARTY 0), 40 lines.
    for (const auto& w : {white, dark}) {
        EXPECT_EQ(w->xOrigin, 60);
        EXPECT_EQ(w->yOrigin, 0);
        EXPECT_EQ(w->spannedLines, 40);
        EXPECT_EQ(w->xResolution, 300);
        EXPECT_EQ(w->yResolution, 300);
    }
    EXPECT_EQ(white->flags20, 1);
    EXPECT_EQ(dark->flags20, 6);
    EXPECT_TRUE(dark->dark());

    // The window (left 30, top 20, right 330, bottom 170 at 300 dpi): x 60 + LEFTADD 0;
    // y 40 + TOPADD 120 - lead-in 20; 301 + 20 lines spanned, every second one taken (161);
    // 320 pixels per raw line spanning 638 sensor pixels.
    EXPECT_EQ(scan->xOrigin, 60);
    EXPECT_EQ(scan->yOrigin, 140);
    EXPECT_EQ(scan->spannedLines, 321);
    EXPECT_EQ(scan->sensorPixels, 638);
    EXPECT_EQ(scan->lineBytes, 320);
    EXPECT_EQ(scan->rawLines, 3 * (161 + 4));
    EXPECT_EQ(scan->xResolution, 300);
    EXPECT_EQ(scan->yResolution, 300);
    EXPECT_EQ(scan->colourCode(), 4);
    EXPECT_NE(scan->format & (1u << 10), 0) << "window flag";
    EXPECT_EQ(scan->flags20, 8) << "parameters-set bit only";
    EXPECT_EQ(scan->flags21, 0);
    EXPECT_EQ(scan->tail, 16);
    ASSERT_NE(currentRun(), nullptr);
    EXPECT_EQ(currentRun()->lineCount, 161);
    EXPECT_EQ(currentRun()->leadIn600, 20);
    ASSERT_NO_FATAL_FAILURE(expectScanFrontEndAndExposure(commands));

    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);
}

// The second scan runs no front-end calibration, and reads the geometry keys afresh: the
// edited file moves the shading captures and the window without reopening the scanner.
TEST(StartScanWire, SecondScanSkipsCalibrationAndTakesEditedGeometryKeys) {
    const std::string trace = openScanner();
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    Outcome outcome;
    ASSERT_EQ(startAndTrace(trace, outcome).front(), "fe@0");
    ASSERT_EQ(outcome.result, 1);
    ASSERT_EQ(stopScan().result, 1);

    writeSettings("TOPADD=200\nLEFTADD=16\nKSTARTY=60\n");
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    const std::size_t mark = scannerCommands(trace).size();
    outcome = startScan();
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.status, StatusScanStarting);
    const std::vector<Command> commands = commandsSince(trace, mark);
    EXPECT_EQ(untilScanStart(scanScript(commands)),
              (Script{"white", "dark", "scan", "34", "118", "67"}));
    const auto windows = windowsOf(commands);
    for (const std::string kind : {"white", "dark"}) {
        const auto w = windowOfKind(windows, kind);
        ASSERT_TRUE(w) << kind;
        EXPECT_EQ(w->xOrigin, 60 + 16) << kind;
        EXPECT_EQ(w->yOrigin, 60) << kind;
    }
    const auto scan = windowOfKind(windows, "scan");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->xOrigin, 60 + 16);
    EXPECT_EQ(scan->yOrigin, 40 + 200 - 20);
    EXPECT_EQ(stopScan().result, 1);
}

// Lead-in by resolution, and the window's top: origin + TOPADD - lead-in, never below 0.
TEST(StartScanWire, LeadInAndTopOfTheWindow) {
    struct Case {
        std::uint16_t resolution;  // asked for
        std::uint16_t top;         // host units
        const char* settings;
        std::uint16_t leadIn;
        std::uint16_t startY;
    };
    const Case cases[] = {
        {600, 20, "", 10, 40 + 120 - 10},   {300, 20, "", 20, 40 + 120 - 20},
        {150, 20, "", 40, 40 + 120 - 40},   {100, 20, "", 80, 40 + 120 - 80},
        {50, 20, "", 120, 40 + 120 - 120},  {49, 0, "", 120, 0},
        {600, 0, "TOPADD=0\n", 10, 0},      {300, 3, "TOPADD=0\n", 20, 0},
        {300, 30, "TOPADD=0\n", 20, 60 - 20},
    };
    const std::string trace = openScanner();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.resolution) + " dpi, top " + std::to_string(c.top) + " " +
                     c.settings);
        writeSettings(c.settings);
        ScanRequest request;
        request.resolution = c.resolution;
        request.window = {30, c.top, 130, static_cast<std::uint16_t>(c.top + 40)};
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        const std::uint16_t height600 = currentPlan().height600;
        const std::size_t mark = scannerCommands(trace).size();
        ASSERT_EQ(startScan().result, 1);
        const auto scan =
            windowOfKind(windowsOf(commandsSince(trace, mark)), "scan");
        ASSERT_TRUE(scan);
        ASSERT_NE(currentRun(), nullptr);
        EXPECT_EQ(currentRun()->leadIn600, c.leadIn);
        EXPECT_EQ(scan->yOrigin, c.startY);
        EXPECT_EQ(scan->spannedLines, height600 + c.leadIn);
        ASSERT_EQ(stopScan().result, 1);
    }
}

// Windows at and past the 16-bit limits of the 600-dpi fields. An edge whose double does not
// fit 16 bits is refused by SetParameters before anything is sent; every other window is set,
// and StartScan sends its start where it lies (never wrapped round to a line near the strip
// or a pixel near the sensor's first): the device judges a window past the bed or the sensor.
// The TOPADD of the settings file may be negative and moves the window up.
TEST(StartScanWire, WindowsAtThe16BitLimits) {
    struct Case {
        const char* what;
        HostWindow window;
        const char* settings;
        bool set;         // SetParameters accepts it
        bool scans;       // the device accepts the window and the scan starts
        std::uint16_t xOrigin, yOrigin;  // of the scan window sent
    };
    constexpr std::uint16_t kNotSent = 0;
    const Case cases[] = {
        {"on the lid, inside the bed", {30, 3400, 130, 3440}, "", true, true, 60, 6800 + 120 - 20},
        {"past the bed", {30, 3600, 130, 3640}, "", true, false, 60, 7200 + 120 - 20},
        {"start past 32767 base lines", {30, 16340, 130, 16380}, "", true, false, 60, 32680 + 100},
        {"top 32767: start past 16 bits", {30, 32767, 130, 32800}, "", true, false, 60, 65535},
        {"top 32768", {30, 32768, 130, 32800}, "", false, false, kNotSent, kNotSent},
        {"top 32868", {30, 32868, 130, 32900}, "", false, false, kNotSent, kNotSent},
        {"top 65535", {30, 65535, 130, 65535}, "", false, false, kNotSent, kNotSent},
        {"negative TOPADD", {30, 100, 130, 140}, "TOPADD=-20\n", true, true, 60, 200 - 20 - 20},
        {"start above the bed", {30, 5, 130, 40}, "TOPADD=-20\n", true, true, 60, 0},
        {"cut at the sensor's end", {2500, 20, 2600, 60}, "", true, true, 5000, 140},
        {"left 32767: no pixel on the sensor", {32767, 20, 32800, 60}, "", true, false, 65534, 140},
        {"left 32768", {32768, 20, 32800, 60}, "", false, false, kNotSent, kNotSent},
        {"left 40000", {40000, 20, 40100, 60}, "", false, false, kNotSent, kNotSent},
        {"left and top 65535", {65535, 65535, 65535, 65535}, "", false, false, kNotSent, kNotSent},
    };
    const std::string trace = openScanner();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(c.settings);
        RmspiScanParameters record{};
        record.status = 0xFFFF;
        record.left = c.window.left;
        record.top = c.window.top;
        record.right = c.window.right;
        record.bottom = c.window.bottom;
        record.resolution = 300;
        record.colourMode = RmspiModeColour24;
        std::size_t mark = scannerCommands(trace).size();
        const std::int32_t set = SetParameters(&record);
        if (!c.set) {
            EXPECT_EQ(set, 0);
            EXPECT_EQ(record.status, StatusInvalidWindow);
            EXPECT_TRUE(commandsSince(trace, mark).empty());
            // Nothing was set since the last stop: there is nothing to scan.
            EXPECT_EQ(startScan().status, StatusParametersNeeded);
            ASSERT_EQ(stopScan().result, 1);
            continue;
        }
        ASSERT_NE(set, 0);
        ASSERT_EQ(record.status, StatusOk);
        mark = scannerCommands(trace).size();
        const Outcome outcome = startScan();
        EXPECT_EQ(outcome.result, c.scans ? 1 : 0);
        const auto scan = windowOfKind(windowsOf(commandsSince(trace, mark)), "scan");
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->xOrigin, c.xOrigin);
        EXPECT_EQ(scan->yOrigin, c.yOrigin);
        ASSERT_EQ(stopScan().result, 1);
    }
}

// Any TestEntry call makes every later StartScan run the front-end calibration.
TEST(StartScanWire, TestEntryMakesEveryLaterScanCalibrate) {
    const std::string trace = openScanner();
    std::uint16_t serviceMode = 0;
    ASSERT_EQ(TestEntry(30, &serviceMode), 1);
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE("scan " + std::to_string(scan));
        ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
        Outcome outcome;
        EXPECT_EQ(startAndTrace(trace, outcome),
                  (Script{"fe@0", "white", "dark", "scan", "34", "118", "67"}));
        EXPECT_EQ(outcome.result, 1);
        ASSERT_EQ(stopScan().result, 1);
    }
}

TEST(StartScanWire, ServiceScanModesStartAtTheCalibrationPosition) {
    struct Case {
        std::uint16_t mode;
        Script script;
    };
    const Case cases[] = {
        {1, {"fe@300", "scan", "34", "118", "67"}},
        {2, {"fe@300", "white", "dark", "scan", "34", "118", "67"}},
    };
    const std::string trace = openScanner("", "KSTARTY=300\n");
    for (const Case& c : cases) {
        SCOPED_TRACE("service scan mode " + std::to_string(c.mode));
        std::uint16_t mode = c.mode;
        ASSERT_EQ(TestEntry(30, &mode), 1);
        ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
        const std::size_t mark = scannerCommands(trace).size();
        const Outcome outcome = startScan();
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.status, StatusScanStarting);
        const std::vector<Command> commands = commandsSince(trace, mark);
        EXPECT_EQ(untilScanStart(scanScript(commands)), c.script);
        const auto scan = windowOfKind(windowsOf(commands), "scan");
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->yOrigin, 300);
        EXPECT_EQ(scan->xOrigin, 60);
        ASSERT_EQ(stopScan().result, 1);
    }
}

// Adapter scans: the adapter's own front-end calibration on every scan (after the flatbed
// one only when that is due), white shading only, the positioning command and the adapter
// bits of the window.
TEST(StartScanAdapter, CalibratesPositionsAndFlagsEveryScan) {
    struct Case {
        std::uint16_t top;  // host units, 600 dpi
        const char* settings;
        Script script;
        std::uint16_t position;
        std::uint16_t xOrigin;
    };
    const Case cases[] = {
        // 0 + 900 - 2600 - 40 - 10 is below 0.
        {0, "", {"fe@0", "fe@2600", "white", "dark", "116", "scan", "34", "118", "67"}, 0, 60 + 1700},
        // 2000 + 900 - 2600 - 40 - 10.
        {1000, "", {"fe@2600", "white", "dark", "116", "scan", "34", "118", "67"}, 250, 60 + 1700},
        // 2000 + 1000 - 2500 - 40 - 10, the keys read afresh.
        {1000,
         "TATOPADD=1000\nTAKSTARTY=2500\nTALEFTADD=1600\n",
         {"fe@2500", "white", "dark", "116", "scan", "34", "118", "67"},
         450,
         60 + 1600},
    };
    const std::string trace = openScanner();
    for (const Case& c : cases) {
        SCOPED_TRACE("top " + std::to_string(c.top) + " " + c.settings);
        writeSettings(c.settings);
        ScanRequest request;
        request.resolution = 600;
        request.source = 2;
        request.window = {30, c.top, 130, static_cast<std::uint16_t>(c.top + 50)};
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        const std::size_t mark = scannerCommands(trace).size();
        const Outcome outcome = startScan();
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.status, StatusScanStarting);
        const std::vector<Command> commands = commandsSince(trace, mark);
        EXPECT_EQ(untilScanStart(scanScript(commands)), c.script);

        const Command* position = findCommand(commands, 116);
        ASSERT_NE(position, nullptr);
        EXPECT_EQ(word(position->request, 2), c.position);
        for (std::size_t i = 4; i < 64; ++i) EXPECT_EQ(position->request[i], 0) << "byte " << i;
        EXPECT_EQ(vscan::status().adapterPosition, c.position);

        const auto windows = windowsOf(commands);
        const auto white = windowOfKind(windows, "white");
        const auto scan = windowOfKind(windows, "scan");
        ASSERT_TRUE(white && scan);
        EXPECT_EQ(white->flags20, 3);
        EXPECT_EQ(white->xOrigin, c.xOrigin);
        EXPECT_EQ(white->yOrigin, 0) << "shading stays on the flatbed's strip";
        EXPECT_EQ(scan->xOrigin, c.xOrigin);
        EXPECT_EQ(scan->yOrigin, 2 * c.top + 120 - 10);
        EXPECT_EQ(scan->flags20, 8 | 2) << "parameters set, adapter";
        EXPECT_EQ(scan->flags21, 2 << 2) << "scanOptions 2 in the high field";
        // The option is the scan's: the plan, which a later scan may be made from, has none.
        ASSERT_NE(currentRun(), nullptr);
        EXPECT_EQ(currentRun()->scanOptions, 2u);
        EXPECT_EQ(currentPlan().scanOptions, 0u);
        ASSERT_EQ(stopScan().result, 1);
    }
}

// A failed adapter calibration stops the scan: the window's capture never gets its data
// when the calibration position lies past the bed, so the capture runs into its time limit.
TEST(StartScanAdapter, FailedAdapterCalibrationStopsTheScan) {
    const std::string trace = openScanner("", "TAKSTARTY=7199\n");
    ScanRequest request;
    request.source = 1;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    Outcome outcome;
    EXPECT_EQ(startAndTrace(trace, outcome), (Script{"fe@0", "fe@7199"}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.status, StatusScanStarting);
    ASSERT_NE(currentRun(), nullptr);
    EXPECT_FALSE(scanThreadExists());
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);
}

TEST(StopScan, EndsTheScanFromAnyState) {
    const std::string trace = useVirtualScanner("ideal=1");
    writeSettings("");
    // Nothing open: the end-scan command cannot go out.
    Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 0);
    EXPECT_EQ(stopped.status, StatusOk);

    ASSERT_EQ(_Open(), 1);
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    // Parameters set, no scan started: the plan is disarmed by the end (a StartScan needs
    // parameters set again).
    std::size_t mark = scannerCommands(trace).size();
    stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);
    EXPECT_FALSE(scanner.planArmed);
    std::vector<Command> commands = commandsSince(trace, mark);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, 66);

    // A scan stopped twice: the first stop releases the scan (its thread and its memory go
    // with its run), the second sends the end again and releases nothing.
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    ASSERT_EQ(startScan().result, 1);
    const std::weak_ptr<ScanRun> run = currentRun();
    ASSERT_FALSE(run.expired());
    ASSERT_TRUE(scanThreadExists());
    for (int stop = 0; stop < 2; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        mark = scannerCommands(trace).size();
        stopped = stopScan();
        EXPECT_EQ(stopped.result, 1);
        EXPECT_EQ(stopped.status, StatusOk);
        EXPECT_EQ(currentRun(), nullptr);
        EXPECT_TRUE(run.expired());
        commands = commandsSince(trace, mark);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().code, 66);
    }
}

// StartScan without parameters set since the last stop (or ever) refuses before it
// allocates or sends anything.
TEST(StartScanRefusal, NeedsParametersSinceTheLastStop) {
    const std::string trace = openScanner();
    const auto expectRefused = [&trace] {
        const std::size_t mark = scannerCommands(trace).size();
        const Outcome outcome = startScan();
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.status, StatusParametersNeeded);
        // No run was made: nothing allocated, no thread.
        EXPECT_EQ(currentRun(), nullptr);
        EXPECT_TRUE(commandsSince(trace, mark).empty());
    };
    {
        SCOPED_TRACE("never set");
        expectRefused();
    }
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    ASSERT_EQ(startScan().result, 1);
    ASSERT_EQ(stopScan().result, 1);
    {
        SCOPED_TRACE("after a stop");
        expectRefused();
    }
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    Outcome outcome;
    EXPECT_EQ(startAndTrace(trace, outcome),
              (Script{"white", "dark", "scan", "34", "118", "67"}));
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(stopScan().result, 1);
}

// Every capture's first read comes back short: the front-end calibration fails, no scan
// starts, and since the calibration did not succeed the next StartScan runs it again.
TEST(StartScanFailure, FailedFrontEndCalibrationStaysDue) {
    const std::string trace = openScanner("short_read_at=1");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
        Outcome outcome;
        EXPECT_EQ(startAndTrace(trace, outcome), (Script{"fe@0"}));
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.status, StatusScanStarting);
        const std::weak_ptr<ScanRun> run = currentRun();
        ASSERT_FALSE(run.expired());
        EXPECT_FALSE(scanThreadExists());
        EXPECT_TRUE(currentRun()->hasBuffers()) << "buffers stay until StopScan";

        // No acquisition will come: the host is told so at once instead of waiting for
        // lines forever.
        const Delivery d = readScannedData(2);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.status, StatusAcquisitionFailed);
        EXPECT_EQ(d.delivered, 0);

        const Outcome stopped = stopScan();
        EXPECT_EQ(stopped.result, 1);
        EXPECT_EQ(stopped.status, StatusOk);
        EXPECT_TRUE(run.expired()) << "the scan's memory outlived StopScan";
    }
}

// A shading capture that fails on a later scan: the front-end calibration is not due, so
// only the white capture goes out, and it goes on that way. The 50th read of every scan is
// short: a 50 dpi scan's captures stay below it, a 600 dpi white capture does not.
TEST(StartScanFailure, FailedShadingOnALaterScan) {
    const std::string trace = openScanner("short_read_at=50");
    ScanRequest request;
    request.resolution = 50;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    Outcome outcome;
    ASSERT_EQ(startAndTrace(trace, outcome).front(), "fe@0");
    ASSERT_EQ(outcome.result, 1);
    ASSERT_EQ(stopScan().result, 1);

    request.resolution = 600;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        EXPECT_EQ(startAndTrace(trace, outcome), (Script{"white"}));
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.status, StatusScanStarting);
        const std::weak_ptr<ScanRun> failed = currentRun();
        ASSERT_FALSE(failed.expired());
        EXPECT_FALSE(scanThreadExists());
        const Delivery d = readScannedData(1);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.status, StatusAcquisitionFailed);
        if (attempt == 0) {
            // Tried again at once: the failed capture's result stops it before it sends
            // anything, and the run of the first try is let go, not leaked.
            EXPECT_EQ(startAndTrace(trace, outcome), Script{});
            EXPECT_EQ(outcome.result, 0);
            EXPECT_EQ(outcome.status, StatusScanStarting);
            EXPECT_TRUE(failed.expired());
            EXPECT_NE(currentRun(), nullptr);
        }
        const Outcome stopped = stopScan();
        EXPECT_EQ(stopped.result, 1);
        EXPECT_EQ(stopped.status, StatusOk);
    }
}

}  // namespace
