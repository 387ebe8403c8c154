// Tests of the 48-bit white reference (the white sums) through StartScan and on its own: the strip passes on the wire, sums and samples from a known strip, late and short transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "calibration/settings.h"
#include "calibration/white_reference.h"
#include "platform/platform.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

using Script = std::vector<std::string>;

// The passes read the strip from KSTARTY and end before the document (TOPADD): the longest
// of 128, 64 and 32 lines that fits, as many passes as make 256 lines, each with the scan's
// own front end and exposure, under the adapter's lamp for an adapter scan.
TEST(WhiteReferenceWire, PassesOverTheStripBeforeTheDocument) {
    struct Case {
        const char* settings;
        std::uint16_t source;
        std::uint16_t kStartY;
        std::uint16_t passLines;
        std::uint8_t lampFlag;
    };
    const Case cases[] = {
        {"LEFTADD=16\nKSTARTY=30\n", 0, 30, 64, 0},               // 90 strip lines
        {"LEFTADD=16\nKSTARTY=0\nTOPADD=200\n", 0, 0, 128, 0},   // 200
        {"LEFTADD=16\nKSTARTY=60\n", 0, 60, 32, 0},               // 60
        {"LEFTADD=16\nKSTARTY=110\n", 0, 110, 32, 0},             // 10: a transfer at least
        {"LEFTADD=16\nKSTARTY=30\n", 1, 30, 64, 2},               // the adapter's lamp
    };
    const std::string trace = useVirtualScanner("ideal=1");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " source " + std::to_string(c.source));
        writeSettings(c.settings);
        ASSERT_EQ(_Open(), 1);
        ScanRequest request;
        request.mode = RmspiModeColour48;
        request.windowFlag = 1;
        request.source = c.source;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        const std::size_t mark = scannerCommands(trace).size();
        const Outcome started = startScan();
        EXPECT_EQ(started.result, 1);
        EXPECT_EQ(started.status, StatusScanStarting);

        const std::vector<Command> commands = commandsSince(trace, mark);
        const Script pass{"prep", "34", "118", "67", "53", "66"};
        const std::size_t passCount = 256u / c.passLines;
        Script script = untilScanStart(scanScript(commands));
        const auto firstPass = std::find(script.begin(), script.end(), "prep");
        ASSERT_NE(firstPass, script.end());
        Script expected;
        for (std::size_t i = 0; i < passCount; ++i) expected.insert(expected.end(), pass.begin(), pass.end());
        if (c.source != 0) expected.push_back("116");  // the adapter goes to its position
        expected.insert(expected.end(), {"scan", "34", "118", "67"});
        EXPECT_EQ(Script(firstPass, script.end()), expected);

        const auto windows = windowsOf(commands);
        std::vector<vscan::ScanWindow> passes;
        const vscan::ScanWindow* scan = nullptr;
        for (const auto& w : windows) {
            if (windowKind(w) == "prep") passes.push_back(w);
            if (windowKind(w) == "scan") scan = &w;
        }
        ASSERT_EQ(passes.size(), passCount);
        ASSERT_NE(scan, nullptr);
        for (const vscan::ScanWindow& w : passes) {
            // The scan's x origin, pixels and x resolution, on the strip at 600 dpi, ten
            // lines more asked for, without the parameters-set and tail fields.
            EXPECT_EQ(w.xOrigin, scan->xOrigin);
            EXPECT_EQ(w.yOrigin, c.kStartY);
            EXPECT_EQ(w.spannedLines, c.passLines);
            EXPECT_EQ(w.sensorPixels, scan->sensorPixels);
            EXPECT_EQ(w.lineBytes, scan->lineBytes);
            EXPECT_EQ(w.lineBytes, currentRun()->rawLinePixels);
            EXPECT_EQ(w.rawLines, 3 * (c.passLines + 10));
            EXPECT_EQ(w.xResolution, 300);
            EXPECT_EQ(w.yResolution, 600);
            EXPECT_EQ(w.format, scan->format) << "colour code, sample format and window flag";
            EXPECT_EQ(w.flags20, c.lampFlag);
            EXPECT_EQ(w.flags21, 0);
            EXPECT_EQ(w.tail, 0);
        }
        // Each pass goes out with the front end and exposure of the scan itself.
        std::vector<std::vector<std::uint8_t>> frontEnds;
        std::vector<std::vector<std::uint8_t>> exposures;
        bool afterCaptures = false;
        for (const Command& cmd : commands) {
            if (cmd.code == 32)
                afterCaptures = windowKind(cmd.window()) == "prep" || windowKind(cmd.window()) == "scan";
            if (!afterCaptures) continue;
            if (cmd.code == 34) frontEnds.emplace_back(cmd.request.begin() + 2, cmd.request.begin() + 8);
            if (cmd.code == 118) exposures.emplace_back(cmd.request.begin() + 2, cmd.request.begin() + 14);
        }
        ASSERT_EQ(frontEnds.size(), passCount + 1);
        ASSERT_EQ(exposures.size(), passCount + 1);
        for (std::size_t i = 0; i < passCount; ++i) {
            EXPECT_EQ(frontEnds[i], frontEnds.back()) << "pass " << i;
            EXPECT_EQ(exposures[i], exposures.back()) << "pass " << i;
        }
        EXPECT_EQ(stopScan().result, 1);
        EXPECT_EQ(_Close(), 1);
    }
}

// The strip (page rows 0 to 299, under KSTARTY 120) reads 200 and 100 in bands five pixels
// wide; the page below it holds bands of rows at 100, 200, 50, 255 and 0. With RAWDATA the
// tables stay identities, so a sample is its gamma value's share of its pixel's mean white
// gamma value: the exact shares below.
constexpr int kStripRows = 300;
std::uint8_t stripValue(int x) { return (x / 5) % 2 == 0 ? 200 : 100; }
std::uint8_t bandValue(int y) {
    constexpr std::array<std::uint8_t, 5> bands{100, 200, 50, 255, 0};
    return bands[static_cast<std::size_t>((y - kStripRows) / 100 % 5)];
}

std::uint16_t expectedSample(int value, int strip) {
    struct Share {
        int value, strip;
        std::uint16_t sample;
    };
    constexpr Share shares[] = {
        {100, 200, 32767}, {100, 100, 65535}, {200, 200, 65535}, {200, 100, 65535},
        {50, 200, 16383},  {50, 100, 32767},  {255, 200, 65535}, {255, 100, 65535},
        {0, 200, 0},       {0, 100, 0},
    };
    for (const Share& s : shares)
        if (s.value == value && s.strip == strip) return s.sample;
    ADD_FAILURE() << "no share for " << value << " over " << strip;
    return 0;
}

// The identity table, and a host table of 16-bit values, a different scale per colour.
// With the host table one pixel's 256 readings add up far beyond 16 bits (256 x 51400 for
// red over 200), and to multiples of 65536 for green and blue.
TEST(WhiteReferenceSums, StripReadThroughTheScansGammaTable) {
    std::array<std::uint16_t, 768> wide{};
    constexpr std::array<std::uint32_t, 3> kWideScale{257, 128, 64};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            wide[256 * c + v] = static_cast<std::uint16_t>(kWideScale[c] * v);
    struct Case {
        const char* name;
        const std::uint16_t* gamma;
        std::array<std::uint32_t, 3> scale;
    };
    const Case cases[] = {{"identity gamma", nullptr, {1, 1, 1}},
                          {"16-bit host gamma", wide.data(), kWideScale}};

    const std::string page = writePage("strip.pnm", 1000, 1000, [](int, int x, int y) {
        return y < kStripRows ? stripValue(x) : bandValue(y);
    });
    useVirtualScanner("ideal=1;page=" + page);
    writeSettings("KSTARTY=120\nRAWDATA=1\n");
    ASSERT_EQ(_Open(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRequest request;
        request.mode = RmspiModeColour48;
        request.resolution = 600;
        request.window = {30, 150, 130, 400};  // page x 60 to 259, rows 300 to 799
        request.gamma = c.gamma;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(startScan().result, 1);
        std::shared_ptr<ScanRun> run = currentRun();
        ASSERT_NE(run, nullptr);

        // One sum per pixel of the raw line, host pixel p at page x 60 + p.
        EXPECT_EQ(run->whiteSums.pixels, run->rawLinePixels);
        for (int colour = 0; colour < 3; ++colour) {
            const std::uint32_t* sums = run->whiteSums.of(colour);
            ASSERT_NE(sums, nullptr);
            for (int p = 0; p < run->rawLinePixels; ++p)
                ASSERT_EQ(sums[p], 256u * c.scale[colour] * stripValue(60 + p))
                    << "colour " << colour << ", pixel " << p;
        }

        const ScanPlan& plan = run->plan();
        const auto lines = static_cast<std::uint16_t>(plan.imageLines);
        const Delivery d = readScannedData(lines);
        ASSERT_EQ(d.status, StatusOk);
        ASSERT_EQ(d.delivered, lines);
        for (int h = 0; h < lines; ++h) {
            for (int j = 0; j < plan.pixelsPerLine; ++j) {
                const std::uint16_t expected = expectedSample(bandValue(300 + h), stripValue(60 + j));
                for (int colour = 0; colour < 3; ++colour) {
                    const std::uint8_t* at = d.bytes.data() +
                                             static_cast<std::size_t>(h) * plan.bytesPerLine +
                                             6 * j + 2 * colour;
                    ASSERT_EQ(at[0] | at[1] << 8, expected)
                        << "line " << h << ", pixel " << j << ", colour " << colour;
                }
            }
        }
        // The sums go with the run: once the stop has let it go and nothing else holds it,
        // it is freed, and the next scan measures its own.
        const std::weak_ptr<ScanRun> stopped = run;
        run.reset();
        ASSERT_EQ(stopScan().result, 1);
        EXPECT_EQ(currentRun(), nullptr);
        EXPECT_TRUE(stopped.expired()) << "the stopped run and its white sums were kept";
    }
}

// The first pass's first bulk read comes back short: no sums are taken from it, and no pass
// follows it.
TEST(WhiteReference, ShortTransferFails) {
    const std::string trace = useVirtualScanner("ideal=1;short_read_at=1");
    writeSettings("");
    ASSERT_EQ(_Open(), 1);
    ScanRequest request;
    request.mode = RmspiModeColour48;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    // The reference as StartScan reads it for this plan, with the default geometry keys.
    ScanRun run(scanner.currentPlan(), session().lastResult);
    ASSERT_TRUE(run.allocateBuffers());
    const ScanPlan& plan = run.plan();
    calibration::WhiteReferenceRequest reference;
    reference.xOrigin600 = 60;
    reference.kStartY = static_cast<std::uint16_t>(calibration::kKStartY.defaultValue);
    reference.topAdd = static_cast<std::uint16_t>(calibration::kTopAdd.defaultValue);
    reference.width600 = plan.width600;
    reference.resolutionX = plan.resolutionX;
    reference.colourCode = plan.colourCode;
    reference.bitsPerSample = plan.bitsPerSample;
    reference.windowFlag = plan.windowFlag;
    reference.windowVariant = plan.windowVariant;
    reference.scanOptions = plan.scanOptions;
    reference.frontEnd = session().frontEnd.frontEnd;
    reference.exposure = session().frontEnd.exposure;
    const std::size_t mark = scannerCommands(trace).size();
    EXPECT_FALSE(calibration::PrepareColour48(session().target(&run.cancel), reference,
                                              plan.gammaTable, run.tables, run.whiteSums));
    EXPECT_EQ(session().lastResult.load(), 0);
    EXPECT_EQ(countOf(scanScript(commandsSince(trace, mark)), "prep"), 1u)
        << "no second pass after the failed transfer";
    for (int colour = 0; colour < 3; ++colour) {
        const std::uint32_t* sums = run.whiteSums.of(colour);
        if (sums == nullptr) continue;
        for (std::uint16_t p = 0; p < run.whiteSums.pixels; ++p)
            ASSERT_EQ(sums[p], 0u) << "a sum was taken from the failed pass: colour " << colour
                                   << ", pixel " << p;
    }
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
}

// The stream stops after 150 raw lines: enough for every capture at 600 dpi, not for the
// preparation's first pass, whose transfer is given up after its 12 s.
TEST(WhiteReference, LateTransferFailsStartScan) {
    const std::string trace = useVirtualScanner("ideal=1;stall_after=150");
    writeSettings("");
    ASSERT_EQ(_Open(), 1);
    ScanRequest request;
    request.mode = RmspiModeColour48;
    request.resolution = 600;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    const std::size_t mark = scannerCommands(trace).size();
    const std::uint64_t before = platform::monotonicMs();
    const Outcome started = startScan();
    const std::uint64_t took = platform::monotonicMs() - before;
    EXPECT_EQ(started.result, 0);
    EXPECT_EQ(started.status, StatusScanStarting);
    // The transfer that gets nothing is given up at its limit, not before and not much later.
    EXPECT_GE(took, 12000u);
    EXPECT_LT(took, 60000u);
    // The failed start's run stays until the host's StopScan, without a thread.
    ASSERT_NE(currentRun(), nullptr);
    EXPECT_FALSE(currentRun()->threadExists());
    EXPECT_EQ(untilScanStart(scanScript(commandsSince(trace, mark))),
              (Script{"fe@0", "white", "dark", "prep", "34", "118", "67", "53"}));
    const Delivery d = readScannedData(1);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.status, StatusAcquisitionFailed);
    const Outcome stopped = stopScan();
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.status, StatusOk);
}

}  // namespace
