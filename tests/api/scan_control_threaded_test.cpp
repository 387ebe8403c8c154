// Tests of whole scans through the exports while the acquisition thread runs: delivery, progress and cancellation, the page in every mode, failures, stopping, exports in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "platform/platform.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

// What the progress routine was called with, and the count at which it cancels.
std::vector<std::int32_t> progressCalls;
std::int32_t cancelAt = -1;

std::int32_t RMSPI_CALL recordProgress(std::int32_t delivered) {
    progressCalls.push_back(delivered);
    return delivered == cancelAt ? 0 : 1;
}

// An ideal scanner showing the hashed test page, with default settings.
void openPageScanner(const std::string& extra = "") {
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(openIdealScanner(extra));
}

void expectDelivered(const Delivery& d, std::uint16_t lines) {
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.status, StatusOk);
    EXPECT_EQ(d.delivered, lines);
}

// A window one inch tall: 300 host lines at 300 dpi.
constexpr HostWindow kTallWindow{30, 20, 330, 320};

TEST(ReadScannedData, FirstCallDropsTheLeadIn) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner());
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    ASSERT_EQ(startScan(recordProgress).result, 1);

    // Nothing wanted: nothing converted, and the lead-in is still to be dropped.
    Delivery d = readScannedData(0);
    expectDelivered(d, 0);
    EXPECT_TRUE(progressCalls.empty());
    const std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(run->firstRead());
    EXPECT_EQ(run->readLineIndex, 0);

    d = readScannedData(5);
    expectDelivered(d, 5);
    EXPECT_EQ(run->readLineIndex, 15) << "ten lead-in lines and five delivered";
    EXPECT_EQ(progressCalls, (std::vector<std::int32_t>{1}));
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 5));
    EXPECT_EQ(d.bytes.back(), 0xA5) << "written past the requested lines";

    d = readScannedData(3);
    expectDelivered(d, 3);
    EXPECT_EQ(progressCalls, (std::vector<std::int32_t>{1, 1})) << "counted per call";
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 5, 3));
    EXPECT_EQ(stopScan().result, 1);
}

TEST(ReadScannedData, ProgressEveryHundredLinesAndCancellation) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner());
    ScanRequest request;
    request.window = kTallWindow;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan(recordProgress).result, 1);
    Delivery d = readScannedData(250);
    expectDelivered(d, 250);
    EXPECT_EQ(progressCalls, (std::vector<std::int32_t>{1, 101, 201}));
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 250));
    ASSERT_EQ(stopScan().result, 1);

    // The host cancels at 101: the call ends there, the scan goes on until StopScan.
    progressCalls.clear();
    cancelAt = 101;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan(recordProgress).result, 1);
    d = readScannedData(250);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.status, StatusCancelled);
    EXPECT_EQ(d.delivered, 101);
    EXPECT_EQ(progressCalls, (std::vector<std::int32_t>{1, 101}));
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 101));
    cancelAt = -1;
    d = readScannedData(10);
    expectDelivered(d, 10);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 101, 10));
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);

    // A cancelled scan leaves nothing behind that spoils the next one.
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan().result, 1);
    d = readScannedData(20);
    expectDelivered(d, 20);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 20));
    EXPECT_EQ(stopScan().result, 1);
}

// The real StartScan on an ideal scanner calibrates to identity tables, so every mode
// delivers the page exactly; the 48-bit samples are shares of the measured white sums.
TEST(ReadScannedData, LinesMatchThePageInEveryMode) {
    struct Case {
        std::uint16_t mode;
        std::uint16_t resolution;
    };
    const Case cases[] = {{RmspiModeLineart, 150}, {RmspiModeLineart, 600}, {RmspiModeGrey8, 75},
                          {RmspiModeGrey8, 300},   {RmspiModeColour24, 50}, {RmspiModeColour24, 600},
                          {RmspiModeColour48, 150}, {RmspiModeColour48, 600}};
    ASSERT_NO_FATAL_FAILURE(openPageScanner());
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " at " + std::to_string(c.resolution) +
                     " dpi");
        ScanRequest request;
        request.mode = c.mode;
        request.resolution = c.resolution;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(startScan().result, 1);
        const int lines = currentPlan().imageLines;
        const int chunk = lines / 3 + 1;
        for (int first = 0, call = 0; first < lines; first += chunk, ++call) {
            const auto want = static_cast<std::uint16_t>(std::min(chunk, lines - first));
            const std::uint16_t order = call % 2;  // colour order 1 swaps red and blue
            const Delivery d = readScannedData(want, order);
            expectDelivered(d, want);
            ASSERT_NO_FATAL_FAILURE(expectPageLines(d, first, want, order));
        }
        ASSERT_EQ(stopScan().result, 1);
    }
}

// The scanner goes away in the middle of a scan (about 500 lines in, well past what the
// ring holds before the first call): the call that meets the failure reports it with
// result 1, the next one with result 0. The host stops, sets parameters again (which
// reconnects and loads the firmware again) and the next scan calibrates before it runs.
TEST(ScanFailure, UnplugInTheMiddleOfAScan) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner("unplug_after=2000;replug=1"));
    const std::string trace = scratchDir() + "/trace.txt";
    ScanRequest request;
    request.resolution = 600;
    request.window = {30, 20, 130, 620};  // 1200 lines, 3600 raw lines
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan().result, 1);

    const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
    Delivery d = readScannedData(lines);
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    EXPECT_EQ(d.result, 1);
    EXPECT_GT(d.delivered, 100);
    EXPECT_LT(d.delivered, lines);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, d.delivered));
    d = readScannedData(10);
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.delivered, 0);

    const std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_NE(run, nullptr);
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 0) << "the end-scan command has no scanner to go to";
    EXPECT_EQ(stopped.status, StatusOk);
    EXPECT_EQ(currentRun(), nullptr);
    EXPECT_FALSE(run->threadExists());

    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    const std::size_t mark = scannerCommands(trace).size();
    ASSERT_EQ(startScan().result, 1);
    EXPECT_EQ(untilScanStart(scanScript(commandsSince(trace, mark))),
              (std::vector<std::string>{"fe@0", "white", "dark", "scan", "34", "118", "67"}));
    d = readScannedData(10);
    expectDelivered(d, 10);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 10));
    EXPECT_EQ(stopScan().result, 1);
}

// The stream stops after 300 raw lines (100 lines): the thread waits for data that never
// comes, and StopScan still ends it at once rather than after the 30 s read limit.
TEST(ScanStop, StalledStreamStopsPromptly) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner("stall_after=300"));
    ScanRequest request;
    request.window = kTallWindow;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan().result, 1);
    const Delivery d = readScannedData(50);
    expectDelivered(d, 50);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 50));
    // Until the stream has stalled, so that the thread waits on a read.
    for (int i = 0; i < 500 && vscan::status().linesThisScan < 300; ++i)
        platform::sleepMs(10);
    ASSERT_EQ(vscan::status().linesThisScan, 300u);

    const std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_NE(run, nullptr);
    const std::uint64_t before = platform::monotonicMs();
    const Outcome stopped = stopScan();
    const std::uint64_t took = platform::monotonicMs() - before;
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);
    EXPECT_EQ(currentRun(), nullptr);
    EXPECT_FALSE(run->threadExists());
    EXPECT_LT(took, 10000u) << "StopScan waited for the read limit";
}

TEST(ScanRefusal, StartScanWhileTheScanRuns) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner());
    const std::string trace = scratchDir() + "/trace.txt";
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    ASSERT_EQ(startScan().result, 1);
    Delivery d = readScannedData(5);
    expectDelivered(d, 5);

    const std::size_t mark = scannerCommands(trace).size();
    const Outcome refused = startScan();
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.status, StatusScanRunning);
    EXPECT_TRUE(commandsSince(trace, mark).empty());

    // The running scan is untouched.
    d = readScannedData(10);
    expectDelivered(d, 10);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 5, 10));
    EXPECT_EQ(stopScan().result, 1);
}

// The host keeps reading after the acquisition thread has ended: past the scan's last line,
// or after new parameters for a taller scan, whose converter (of the same mode or another)
// the thread, already gone, will never feed. No line comes (the one line more than the image
// that the thread reads is not the host's; new parameters give the ended scan no more): the
// call ends with 29 instead of waiting for a line that no one will read. The next scan is
// untouched.
TEST(ReadScannedData, AfterTheThreadEndedEndsWithAFailure) {
    struct Case {
        const char* name;
        std::uint16_t firstMode;
        bool newParameters;
        std::uint16_t laterMode;
    };
    const Case cases[] = {
        {"lineart, read past the last line", RmspiModeLineart, false, 0},
        {"colour, read past the last line", RmspiModeColour24, false, 0},
        {"grey, then taller grey parameters", RmspiModeGrey8, true, RmspiModeGrey8},
        {"grey, then taller colour parameters", RmspiModeGrey8, true, RmspiModeColour24},
        {"lineart, then taller 48-bit parameters", RmspiModeLineart, true, RmspiModeColour48},
        {"colour, then taller lineart parameters", RmspiModeColour24, true, RmspiModeLineart},
    };
    ASSERT_NO_FATAL_FAILURE(openPageScanner());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRequest first;
        first.mode = c.firstMode;
        first.resolution = 75;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(first));
        ASSERT_EQ(startScan().result, 1);
        const auto lines = static_cast<std::uint16_t>(currentPlan().imageLines);
        Delivery d = readScannedData(lines);
        expectDelivered(d, lines);
        ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, lines));
        std::shared_ptr<ScanRun> run = currentRun();
        ASSERT_NE(run, nullptr);
        for (int i = 0; i < 1000 && run->acquisitionEnded.load() == 0; ++i)
            platform::sleepMs(10);
        ASSERT_EQ(run->acquisitionEnded.load(), 1) << "the thread reads the whole scan";

        if (c.newParameters) {
            ScanRequest later;
            later.mode = c.laterMode;
            later.resolution = 300;
            ASSERT_NO_FATAL_FAILURE(setScanParameters(later));
            // The new plan promises lines past those the ended scan read; the scan the host
            // reads is still the ended one.
            ASSERT_GT(currentPlan().lineCount, run->readLineIndex + 4) << "lines still to come";
            EXPECT_EQ(currentRun(), run);
        }
        d = readScannedData(4);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.status, StatusAcquisitionFailed);
        EXPECT_EQ(d.delivered, 0);
        run.reset();  // the stop lets go of the scan's memory, as without the test's look
        EXPECT_EQ(stopScan().result, 1);

        // The next scan delivers the page. It is taller than the ring, so its thread is still
        // reading when StartScan returns: the end of the scan before is not its end.
        ScanRequest next;
        next.mode = c.firstMode;
        next.window = kTallWindow;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(next));
        ASSERT_EQ(startScan().result, 1);
        ASSERT_NE(currentRun(), nullptr);
        EXPECT_EQ(currentRun()->acquisitionEnded.load(), 0);
        const auto nextLines = static_cast<std::uint16_t>(currentPlan().imageLines);
        d = readScannedData(nextLines);
        expectDelivered(d, nextLines);
        ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, nextLines));
        ASSERT_EQ(stopScan().result, 1);
    }
}

// New parameters while the thread still reads would empty the slots under it and hand the
// converter another mode's ring (a grey scan's thread never fills the colour planes a colour
// converter waits for, and stops once the ring is full): refused, and the running scan goes
// on as it was.
TEST(ScanRefusal, SetParametersWhileTheThreadReads) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner());
    ScanRequest request;
    request.mode = RmspiModeGrey8;
    request.window = kTallWindow;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan().result, 1);
    Delivery d = readScannedData(5);
    expectDelivered(d, 5);
    const std::uint16_t bytesPerLine = currentPlan().bytesPerLine;

    for (const std::uint16_t mode : {RmspiModeColour24, RmspiModeGrey8}) {
        RmspiScanParameters record{};
        record.left = 0;
        record.top = 0;
        record.right = 600;
        record.bottom = 600;
        record.resolution = 150;
        record.colourMode = mode;
        EXPECT_EQ(SetParameters(&record), 0);
        EXPECT_EQ(record.status, StatusScanRunning);
        EXPECT_EQ(record.resolution, 150) << "the record is left as it came";
    }
    EXPECT_EQ(currentPlan().colourMode, RmspiModeGrey8);
    EXPECT_EQ(currentPlan().bytesPerLine, bytesPerLine);

    d = readScannedData(200);
    expectDelivered(d, 200);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 5, 200));
    EXPECT_EQ(stopScan().result, 1);
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request)) << "accepted again after StopScan";
}

// Exports called while the thread runs answer with their own results and leave the scan
// alone; closing the scanner stops the scan first, as StopScan does.
TEST(ExportsDuringScan, ReturnTheirOwnResults) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner("refuse=36"));
    ScanRequest request;
    request.window = kTallWindow;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan().result, 1);
    Delivery d = readScannedData(5);
    expectDelivered(d, 5);

    RmspiStatusRecord home{0xFFFF};
    EXPECT_EQ(CarriageHome(&home), 0) << "its second command is refused";
    EXPECT_EQ(home.status, StatusOk);
    EXPECT_EQ(TestEntry(5, nullptr), 1);
    RmspiDeviceStatus status{};
    status.status = 0xFFFF;
    EXPECT_EQ(GetDeviceStatus(&status), 1);
    EXPECT_EQ(status.status, StatusOk);
    d = readScannedData(10);
    expectDelivered(d, 10);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 5, 10));
    // Until the thread has filled the ring (115 lines of three raw lines) and taken the last
    // of them from the reader, which then asks for five raw lines more: it waits for a slot
    // and meets the closed scanner only when the host frees one.
    constexpr std::uint64_t kRawLinesAhead = 3 * (15 + 100) + 5;
    for (int i = 0; i < 500 && vscan::status().linesThisScan < kRawLinesAhead; ++i)
        platform::sleepMs(10);
    ASSERT_GE(vscan::status().linesThisScan, kRawLinesAhead);
    // The device having sent those lines is not yet the thread having stored them: it may
    // still be waiting for a read of its last lines, which the close would fail at once.
    // Once every slot of every colour is full (flag 0), its next step is the wait for a slot.
    const std::shared_ptr<ScanRun> run = currentRun();
    ASSERT_NE(run, nullptr);
    const auto ringFull = [&run] {
        for (const SlotFlags* flags : {&run->redSlotEmpty, &run->greenSlotEmpty, &run->blueSlotEmpty})
            for (const auto& flag : *flags)
                if (flag.load(std::memory_order_acquire) != 0) return false;
        return true;
    };
    for (int i = 0; i < 500 && !ringFull(); ++i) platform::sleepMs(10);
    ASSERT_TRUE(ringFull());

    EXPECT_EQ(_Close(), 1);
    EXPECT_EQ(GetDeviceStatus(&status), 1);
    EXPECT_EQ(status.status, StatusNotOpen);
    // The close stopped the scan before the pipe went: nothing more comes.
    EXPECT_EQ(currentRun(), nullptr);
    EXPECT_FALSE(run->threadExists());
    d = readScannedData(static_cast<std::uint16_t>(currentPlan().imageLines - 15));
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    EXPECT_EQ(d.delivered, 0);
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 0) << "nothing open to send the end-scan command to";
    EXPECT_EQ(stopped.status, StatusOk);
    EXPECT_FALSE(run->threadExists());
}

// Starts a 50 dpi scan whose 40th read comes back short (the captures of a 50 dpi scan stay
// below that) and waits until its thread has failed.
void startScanThatFails(const ScanRequest& request, std::shared_ptr<ScanRun>& run) {
    ASSERT_NO_FATAL_FAILURE(openPageScanner("short_read_at=40"));
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    ASSERT_EQ(startScan().result, 1);
    run = currentRun();
    ASSERT_NE(run, nullptr);
    for (int i = 0; i < 1000 && run->acquisitionFailed.load() == 0; ++i)
        platform::sleepMs(10);
    ASSERT_EQ(run->acquisitionFailed.load(), 1);
}

ScanRequest tallRequest() {
    ScanRequest request;
    request.resolution = 50;
    request.window = kTallWindow;
    return request;
}

// The acquisition thread has failed and left 0 in lastResult: exports called before StopScan
// still answer with what their own operations did. SetParameters is safe here, with no
// thread left to hand slots over.
TEST(ExportsDuringScan, AnswerForThemselvesAfterTheThreadFailed) {
    const ScanRequest request = tallRequest();
    std::shared_ptr<ScanRun> run;
    ASSERT_NO_FATAL_FAILURE(startScanThatFails(request, run));
    ASSERT_EQ(scanner.session.lastResult.load(), 0);

    RmspiStatusRecord home{0xFFFF};
    EXPECT_EQ(CarriageHome(&home), 1);
    EXPECT_EQ(home.status, StatusOk);
    EXPECT_EQ(TestEntry(5, nullptr), 1);
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));  // result nonzero, status 0
    const Delivery d = readScannedData(5);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);
}

// New parameters after the thread failed with lines still in the ring: the host sizes its
// buffer by the new parameters, and no line of the scan before (of its own line length) may
// land in it. Nothing is delivered, and the call reports the failure.
TEST(ScanFailure, NewParametersTakeNoLineOfTheFailedScan) {
    const ScanRequest request = tallRequest();
    std::shared_ptr<ScanRun> run;
    ASSERT_NO_FATAL_FAILURE(startScanThatFails(request, run));
    const std::uint16_t failedLineBytes = run->plan().bytesPerLine;

    ScanRequest narrow;
    narrow.mode = RmspiModeLineart;
    narrow.resolution = 50;
    narrow.window = {30, 20, 60, 320};
    ASSERT_NO_FATAL_FAILURE(setScanParameters(narrow));
    ASSERT_LT(currentPlan().bytesPerLine, failedLineBytes);
    const Delivery d = readScannedData(5);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    EXPECT_EQ(d.delivered, 0);
    EXPECT_TRUE(std::all_of(d.bytes.begin(), d.bytes.end(), [](std::uint8_t b) { return b == 0xA5; }))
        << "a line of the failed scan was written into the host's buffer";
    EXPECT_EQ(stopScan().result, 1);
}

// RAWDATA and FACTOR are read by the front-end calibration run: set between two scans they
// change nothing until a run happens again (forced here by TestEntry). The strip under
// KSTARTY reads 200 and the page 100, so computed tables give 128 and identity tables 100.
TEST(CalibrationSettings, TakeEffectAtTheNextCalibrationRun) {
    const std::string page =
        writePage("grey.pnm", 1000, 1000, [](int, int, int y) -> std::uint8_t { return y < 300 ? 200 : 100; });
    useVirtualScanner("ideal=1;page=" + page);
    writeSettings("KSTARTY=120\n");
    ASSERT_EQ(_Open(), 1);
    ScanRequest request;
    request.mode = RmspiModeGrey8;
    request.window = {30, 150, 130, 200};  // page rows 300 on
    const auto scanGrey = [&request]() -> int {
        setScanParameters(request);
        if (startScan().result != 1) return -1;
        const Delivery d = readScannedData(5);
        stopScan();
        if (d.delivered != 5) return -1;
        for (std::size_t i = 1; i + 1 < d.bytes.size(); ++i)
            if (d.bytes[i] != d.bytes[0]) return -2;
        return d.bytes[0];
    };
    EXPECT_EQ(scanGrey(), 128);
    writeSettings("KSTARTY=120\nRAWDATA=1\nFACTOR=200\n");
    EXPECT_EQ(scanGrey(), 128) << "no calibration run since the edit";
    EXPECT_EQ(scanner.session.shadingFactor, 100);
    std::uint16_t serviceMode = 0;
    ASSERT_EQ(TestEntry(30, &serviceMode), 1);
    EXPECT_EQ(scanGrey(), 100);
    EXPECT_EQ(scanner.session.shadingFactor, 200);
}

}  // namespace
