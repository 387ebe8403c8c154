// Tests of SetParameters and GetParameters through the exports, against the virtual scanner.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "state/scanner_state.h"
#include "pipeline/acquisition.h"
#include "pipeline/line_converters.h"
#include "pipeline/mode_table.h"
#include "protocol/scan_window.h"
#include "rmspi.h"
#include "support/raw_scan.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"
#include "usb/device_access.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi {
namespace {

using test::currentPlan;

constexpr std::uint16_t kUntouchedStatus = 0xBEEF;

// The pipeline a scan of the current plan runs (null before the first plan).
const pipeline::ModePipeline* planPipeline() {
    return scanner.currentPlan() ? pipeline::findModePipeline(currentPlan().colourMode) : nullptr;
}
pipeline::LineConverter planConverter() {
    const pipeline::ModePipeline* mode = planPipeline();
    return mode ? mode->lineConverter : nullptr;
}
AcquisitionRoutine planRoutine() {
    const pipeline::ModePipeline* mode = planPipeline();
    return mode ? mode->acquisitionRoutine : nullptr;
}

// What a refused SetParameters must leave as it was: the plan itself (the same object, so
// none of its fields), whether a StartScan may use it, and the delivery epoch (a delivery
// under way is not told that its scan was replaced).
struct Selection {
    std::shared_ptr<const ScanPlan> plan = scanner.currentPlan();
    bool armed = scanner.planArmed;
    std::uint32_t epoch = scanner.deliveryEpoch.load();

    void expectUnchanged(const std::string& what) const {
        EXPECT_EQ(scanner.currentPlan(), plan) << what;
        EXPECT_EQ(scanner.planArmed, armed) << what;
        EXPECT_EQ(scanner.deliveryEpoch.load(), epoch) << what;
    }
};

RmspiScanParameters parameters(std::uint16_t left, std::uint16_t top, std::uint16_t right,
                               std::uint16_t bottom, std::uint16_t resolution,
                               std::uint16_t mode) {
    RmspiScanParameters record{};
    record.status = kUntouchedStatus;
    record.left = left;
    record.top = top;
    record.right = right;
    record.bottom = bottom;
    record.resolution = resolution;
    record.colourMode = mode;
    record.threshold = 128;
    record.windowFlag = 0;
    record.source = 0;
    record.gammaTable = nullptr;
    return record;
}

// GetParameters' answer, copied out of the packed record (its 32-bit fields are unaligned).
struct Reported {
    std::uint16_t resolutionX, resolutionY;
    std::uint32_t bytesPerLine, imageLines;
};

Reported geometry() {
    RmspiScanGeometry record{};
    record.status = kUntouchedStatus;
    EXPECT_EQ(GetParameters(&record), 1);
    EXPECT_EQ(record.status, StatusOk);
    return {record.resolutionX, record.resolutionY, record.bytesPerLine, record.imageLines};
}

class ScanParameters : public ::testing::Test {
protected:
    // The scanner with its firmware running and the driver flag 'U', as _Open leaves it.
    void open(const std::string& extra = "") {
        trace_ = test::useVirtualScanner("firmware=running;flag=U" + extra);
        ASSERT_NE(_Open(), 0);
    }
    // A pipe opened without _Open's firmware check, so the scanner stays as configured.
    void openPipeOnly(const std::string& config) {
        trace_ = test::useVirtualScanner(config);
        scanner.session.deviceHandle = usb::OpenDataPipe(scanner.session.portType, usb::kPortAddress, 0, 1);
        ASSERT_NE(scanner.session.deviceHandle, usb::kInvalidHandle);
    }
    void TearDown() override { _Close(); }

    std::size_t controlCount() const { return test::traceControls(trace_).size(); }

    std::size_t firmwareTransfers() const {
        std::size_t count = 0;
        for (const auto& line : test::readTrace(trace_))
            if (!line.empty() && line[0] == "fw") ++count;
        return count;
    }

    std::string trace_;
};

// ---- Geometry ----

struct GeometryCase {
    const char* what;
    std::uint16_t left, top, right, bottom, resolution, mode;
    std::uint16_t pixelsPerLine, bytesPerLine, imageLines, width600, height600, rawLinePixels;
};

void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.what; }

class ScanGeometry : public ScanParameters,
                     public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(ScanGeometry, FollowsFromWindowResolutionAndMode) {
    const GeometryCase c = GetParam();
    open();
    RmspiScanParameters record =
        parameters(c.left, c.top, c.right, c.bottom, c.resolution, c.mode);
    EXPECT_NE(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(currentPlan().pixelsPerLine, c.pixelsPerLine);
    EXPECT_EQ(currentPlan().bytesPerLine, c.bytesPerLine);
    EXPECT_EQ(currentPlan().imageLines, c.imageLines);
    EXPECT_EQ(currentPlan().width600, c.width600);
    EXPECT_EQ(currentPlan().height600, c.height600);
    EXPECT_EQ(currentPlan().rawLinePixels, c.rawLinePixels);
    EXPECT_EQ(currentPlan().lineCount, c.imageLines + 1);
    EXPECT_EQ(currentPlan().originX600, 2 * c.left);
    EXPECT_EQ(currentPlan().originY600, 2 * c.top);
    EXPECT_EQ(currentPlan().colourLineOffset, 0);
    const Reported reported = geometry();
    EXPECT_EQ(reported.bytesPerLine, c.bytesPerLine);
    EXPECT_EQ(reported.imageLines, c.imageLines);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ScanGeometry,
    ::testing::Values(
        GeometryCase{"letter page at 300 dpi in colour", 0, 0, 2550, 3300, 300, 2, 2550, 7650,
                     3300, 5100, 6601, 2550},
        GeometryCase{"one host unit of lineart rounds up to 8 pixels", 0, 0, 1, 1, 300, 0, 8, 1,
                     1, 8, 3, 8},
        GeometryCase{"one inch of 48-bit colour at 150 dpi", 0, 0, 300, 300, 150, 10, 150, 900,
                     150, 600, 601, 150},
        GeometryCase{"grey with an odd pixel count and an offset window", 100, 50, 201, 150, 75,
                     1, 25, 25, 25, 202, 201, 26},
        GeometryCase{"lineart width600 and pixels rounded separately", 10, 10, 31, 20, 600, 0,
                     48, 6, 20, 48, 21, 48},
        GeometryCase{"left == right is an empty image", 40, 0, 40, 100, 300, 2, 0, 0, 0, 0, 201,
                     0},
        GeometryCase{"top == bottom is an empty image", 0, 40, 100, 40, 300, 1, 0, 0, 0, 200, 1,
                     0},
        GeometryCase{"too narrow for one pixel at 50 dpi", 0, 0, 5, 600, 50, 1, 0, 0, 0, 10,
                     1201, 0}));

TEST_F(ScanParameters, ResolutionsSnapDownToTheOffersAndAreReportedBack) {
    open();
    struct Case {
        std::uint16_t asked, snapped;
    };
    const Case cases[] = {{65535, 600}, {1200, 600}, {600, 600}, {599, 300}, {300, 300},
                          {299, 150},   {150, 150},  {149, 75},  {100, 75},  {75, 75},
                          {74, 50},     {50, 50},    {49, 50},   {1, 50},    {0, 50}};
    for (const Case c : cases) {
        // Every setting makes a plan of its own: the flag and the options are its, never
        // what an earlier plan or scan left.
        const std::shared_ptr<const ScanPlan> earlier = scanner.currentPlan();
        RmspiScanParameters record = parameters(0, 0, 300, 300, c.asked, 1);
        EXPECT_NE(SetParameters(&record), 0) << c.asked;
        EXPECT_NE(scanner.currentPlan(), earlier) << c.asked;
        EXPECT_TRUE(scanner.planArmed) << c.asked;
        EXPECT_EQ(record.resolution, c.snapped) << c.asked;
        EXPECT_EQ(currentPlan().resolutionX, c.snapped) << c.asked;
        EXPECT_EQ(currentPlan().resolutionY, c.snapped) << c.asked;
        EXPECT_EQ(currentPlan().pixelsPerLine, c.snapped) << c.asked;  // a one-inch window
        EXPECT_EQ(currentPlan().parametersSetFlag, 1) << c.asked;
        EXPECT_EQ(currentPlan().scanOptions, 0u) << c.asked;
        const Reported reported = geometry();
        EXPECT_EQ(reported.resolutionX, c.snapped) << c.asked;
        EXPECT_EQ(reported.resolutionY, c.snapped) << c.asked;
    }
}

TEST_F(ScanParameters, EachModeSelectsItsPipeline) {
    open();
    struct Case {
        std::uint16_t mode, colourCode, bytesPerLine;
        pipeline::LineConverter converter;
        AcquisitionRoutine routine;
    };
    const Case cases[] = {
        {0, 2, 13, pipeline::ConvertLineartLine, pipeline::AcquireMonoLines},
        {1, 2, 100, pipeline::ConvertGreyLine, pipeline::AcquireMonoLines},
        {2, 4, 300, pipeline::ConvertColour24Line, pipeline::AcquireColourLines},
        {10, 4, 600, pipeline::ConvertColour48Line, pipeline::AcquireColourLines},
    };
    for (const Case c : cases) {
        RmspiScanParameters record = parameters(0, 0, 100, 100, 300, c.mode);
        EXPECT_NE(SetParameters(&record), 0) << c.mode;
        EXPECT_EQ(currentPlan().colourMode, c.mode);
        EXPECT_EQ(currentPlan().colourCode, c.colourCode) << c.mode;
        EXPECT_EQ(currentPlan().bytesPerLine, c.bytesPerLine) << c.mode;  // lineart: 104 pixels
        EXPECT_EQ(planConverter(), c.converter) << c.mode;
        EXPECT_EQ(planRoutine(), c.routine) << c.mode;
        EXPECT_EQ(currentPlan().bitsPerSample, 8) << c.mode;
        EXPECT_EQ(currentPlan().windowVariant, 0) << c.mode;
        EXPECT_EQ(geometry().bytesPerLine, c.bytesPerLine) << c.mode;
    }
}

TEST_F(ScanParameters, ThresholdWindowFlagAndSourceAreTaken) {
    open();
    struct Case {
        std::uint8_t source;
        std::uint8_t adapter;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 0}, Case{255, 0}}) {
        RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 0);
        record.source = c.source;
        record.threshold = 0x1234;
        record.windowFlag = 0xA5;
        ASSERT_NE(SetParameters(&record), 0);
        EXPECT_EQ(currentPlan().useTransparencyAdapter, c.adapter) << int{c.source};
        EXPECT_EQ(currentPlan().threshold, 0x1234);
        EXPECT_EQ(currentPlan().windowFlag, 0xA5);
    }
}

// A scan made from a new plan starts with every slot empty, a zeroed ring and identity
// tables, whatever the scan before left in the blocks it gave back for reuse.
TEST_F(ScanParameters, AScanOfANewPlanStartsWithEverySlotEmpty) {
    open();
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    ASSERT_NE(SetParameters(&record), 0);
    {
        ScanRun before(scanner.currentPlan(), scanner.session.lastResult);
        ASSERT_TRUE(before.allocateBuffers());
        before.redSlotEmpty[0].store(0);
        before.greenSlotEmpty[50].store(0);
        before.blueSlotEmpty[99].store(0);
        before.redLines[0][0] = 0x5A;
        before.blueLines[99][kMaxRawLinePixels - 1] = 0x5A;
        before.tables.green[7][3] = 0x5A;
        before.requestStop();  // every other slot abandoned
    }
    ASSERT_NE(SetParameters(&record), 0);
    ScanRun next(scanner.currentPlan(), scanner.session.lastResult);
    ASSERT_TRUE(next.allocateBuffers());
    for (int s = 0; s < kRingSlots; ++s) {
        EXPECT_EQ(next.redSlotEmpty[s].load(), 1) << s;
        EXPECT_EQ(next.greenSlotEmpty[s].load(), 1) << s;
        EXPECT_EQ(next.blueSlotEmpty[s].load(), 1) << s;
    }
    EXPECT_EQ(next.redLines[0][0], 0);
    EXPECT_EQ(next.blueLines[99][kMaxRawLinePixels - 1], 0);
    EXPECT_EQ(next.tables.green[7][3], 3);
}

// ---- Refusals ----

TEST_F(ScanParameters, UnknownModesAreRefusedLeavingTheEarlierSelection) {
    open();
    RmspiScanParameters grey = parameters(0, 0, 300, 300, 300, 1);
    ASSERT_NE(SetParameters(&grey), 0);
    const Selection earlier;
    const std::size_t controls = controlCount();
    for (std::uint16_t mode : {3, 4, 8, 9, 11, 0xFFFF}) {
        RmspiScanParameters record = parameters(0, 0, 600, 600, 150, mode);
        EXPECT_EQ(SetParameters(&record), 0) << mode;
        EXPECT_EQ(record.status, StatusInvalidMode) << mode;
        EXPECT_EQ(record.resolution, 150) << mode;  // the record is not written back
        EXPECT_EQ(currentPlan().colourMode, 1) << mode;
        EXPECT_EQ(currentPlan().colourCode, 2) << mode;
        EXPECT_EQ(currentPlan().bytesPerLine, 300) << mode;
        EXPECT_EQ(currentPlan().resolutionX, 300) << mode;
        EXPECT_EQ(planConverter(), pipeline::ConvertGreyLine) << mode;
        EXPECT_EQ(planRoutine(), pipeline::AcquireMonoLines) << mode;
        earlier.expectUnchanged("mode " + std::to_string(mode));
    }
    EXPECT_EQ(controlCount(), controls) << "a refused mode reached the scanner";
}

TEST_F(ScanParameters, UnknownModeRightAfterLoadingSelectsNothing) {
    open();
    RmspiScanParameters record = parameters(0, 0, 300, 300, 300, 5);
    EXPECT_EQ(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusInvalidMode);
    EXPECT_EQ(planConverter(), nullptr);
    EXPECT_EQ(planRoutine(), nullptr);
    EXPECT_EQ(scanner.currentPlan(), nullptr);
    EXPECT_FALSE(scanner.planArmed);
    EXPECT_EQ(currentPlan().gammaTable, nullptr);
}

// Edges out of order, or an edge whose 600-dpi value (twice the host's) does not fit the
// 16-bit geometry fields: refused before anything is touched, so that the earlier selection
// stays usable and nothing reaches the scanner. Edges one below the limit are taken as they
// are (the window then lies past the bed or the sensor, which the clip and the device judge).
TEST_F(ScanParameters, WindowsOutOfOrderOrPast16BitsAreRefusedWithoutChangingAnything) {
    open();
    RmspiScanParameters colour = parameters(10, 20, 310, 320, 300, 2);
    ASSERT_NE(SetParameters(&colour), 0);
    const std::uint16_t* const gamma = currentPlan().gammaTable;
    const Selection earlier;
    const std::size_t controls = controlCount();
    struct Case {
        const char* what;
        std::uint16_t left, top, right, bottom;
    };
    for (const Case c : {Case{"left right of right", 101, 0, 100, 100},
                         Case{"top below bottom", 0, 101, 100, 100},
                         Case{"both reversed", 65535, 65535, 0, 0},
                         Case{"left 32768", 32768, 0, 32868, 100},
                         Case{"top 32768", 0, 32768, 100, 32868},
                         Case{"top 32868, which wrapped to 100", 0, 32868, 100, 32968},
                         Case{"left and top 65535", 65535, 65535, 65535, 65535},
                         Case{"left 40000, top 0", 40000, 0, 40001, 1}}) {
        RmspiScanParameters record = parameters(c.left, c.top, c.right, c.bottom, 600, 1);
        record.gammaTable = nullptr;
        EXPECT_EQ(SetParameters(&record), 0) << c.what;
        EXPECT_EQ(record.status, StatusInvalidWindow) << c.what;
        EXPECT_EQ(record.resolution, 600) << c.what;
        EXPECT_EQ(currentPlan().originX600, 20) << c.what;
        EXPECT_EQ(currentPlan().originY600, 40) << c.what;
        EXPECT_EQ(currentPlan().pixelsPerLine, 300) << c.what;
        EXPECT_EQ(currentPlan().imageLines, 300) << c.what;
        EXPECT_EQ(currentPlan().resolutionX, 300) << c.what;
        EXPECT_EQ(currentPlan().colourMode, 2) << c.what;
        EXPECT_EQ(planConverter(), pipeline::ConvertColour24Line) << c.what;
        EXPECT_EQ(currentPlan().gammaTable, gamma) << c.what;
        earlier.expectUnchanged(c.what);
    }
    EXPECT_EQ(controlCount(), controls);

    for (const Case c : {Case{"left 32767", 32767, 0, 32800, 100},
                         Case{"top 32767", 0, 32767, 100, 32800}}) {
        RmspiScanParameters record = parameters(c.left, c.top, c.right, c.bottom, 300, 1);
        EXPECT_NE(SetParameters(&record), 0) << c.what;
        EXPECT_EQ(record.status, StatusOk) << c.what;
        EXPECT_EQ(currentPlan().originX600, 2 * c.left) << c.what;
        EXPECT_EQ(currentPlan().originY600, 2 * c.top) << c.what;
    }
}

TEST_F(ScanParameters, NullRecordsAreAnsweredWithZero) {
    open();
    const std::size_t controls = controlCount();
    EXPECT_EQ(SetParameters(nullptr), 0);
    EXPECT_EQ(GetParameters(nullptr), 0);
    EXPECT_EQ(controlCount(), controls);
}

// ---- Windows beyond what a scan can carry ----

struct ClipCase {
    std::uint16_t resolution, mode;
};

void PrintTo(const ClipCase& c, std::ostream* out) {
    *out << c.resolution << " dpi mode " << c.mode;
}

class HugeWindow : public ScanParameters, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(HugeWindow, IsClippedToWhatTheRingAndTheLineSelectionHold) {
    const ClipCase c = GetParam();
    open();
    RmspiScanParameters record = parameters(0, 0, 65535, 65535, c.resolution, c.mode);
    ASSERT_NE(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusOk);

    // What StartScan will build from these fields: it must be accepted and its raw line must
    // fit a ring slot and hold the host line.
    protocol::LineSelectionRequest request;
    request.colourOrder = 5;
    request.colourLineDelay = 0;
    request.colourCode = currentPlan().colourCode;
    request.xResolution = currentPlan().resolutionX;
    request.yResolution = currentPlan().resolutionY;
    request.width = currentPlan().width600;
    request.height = static_cast<std::uint16_t>(currentPlan().height600 + 120);
    protocol::LineSelection selection;
    std::vector<std::uint16_t> table(kLineSelectionEntries);
    ASSERT_TRUE(protocol::BuildLineSelectionTable(request, selection, table.data()));
    EXPECT_LE(selection.linePixels, kMaxRawLinePixels);
    EXPECT_LE(currentPlan().pixelsPerLine, selection.linePixels);
    EXPECT_GE(selection.lineCount, currentPlan().imageLines + 10);

    // The clip is the widest that fits: one more host unit (two base pixels, in lineart the
    // next multiple of 8) would not, or would end past the sensor's 5184 pixels.
    const std::uint32_t wider = currentPlan().width600 + (c.mode == 0 ? 8u : 2u);
    EXPECT_LE(currentPlan().width600, 5184u);
    EXPECT_TRUE(wider > 5184u || ((wider + 3) & ~3u) > protocol::kMaxWindowBase ||
                protocol::selectedLinePixels(600, currentPlan().resolutionX, wider) > kMaxRawLinePixels);

    // GetParameters reports the clipped image consistently.
    const std::uint32_t bitsPerPixel = c.mode == 0 ? 1 : c.mode == 1 ? 8 : c.mode == 2 ? 24 : 48;
    const Reported reported = geometry();
    EXPECT_EQ(reported.bytesPerLine, currentPlan().pixelsPerLine * bitsPerPixel / 8);
    EXPECT_EQ(reported.imageLines, currentPlan().imageLines);
    if (c.mode == 0) {
        EXPECT_EQ(currentPlan().pixelsPerLine % 8, 0);
        EXPECT_EQ(currentPlan().width600 % 8, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryResolutionAndMode, HugeWindow,
                         ::testing::Values(ClipCase{600, 0}, ClipCase{600, 1}, ClipCase{600, 2},
                                           ClipCase{600, 10}, ClipCase{300, 0},
                                           ClipCase{300, 2}, ClipCase{150, 1},
                                           ClipCase{150, 10}, ClipCase{75, 2}, ClipCase{50, 0},
                                           ClipCase{50, 1}, ClipCase{50, 10}));

TEST_F(ScanParameters, WindowsEndOnTheSensorFromTheSettingsOffset) {
    // The scan starts at the window's edge plus LEFTADD (TALEFTADD for the adapter): the
    // window is cut where the sensor's 5184 pixels end.
    const std::string settings =
        test::writeScratchFile("vkrm.ini", "[VKK]\nLEFTADD=184\nTALEFTADD=1684\n");
    rmspi::testing::setSettingsFilePath(settings);
    open();
    RmspiScanParameters record = parameters(100, 0, 2550, 300, 300, 2);
    ASSERT_NE(SetParameters(&record), 0);
    EXPECT_EQ(currentPlan().width600, 5184 - 184 - 200);  // left edge 100 host units = 200 base
    record = parameters(100, 0, 2550, 300, 300, 2);
    record.source = 1;
    ASSERT_NE(SetParameters(&record), 0);
    EXPECT_EQ(currentPlan().width600, 5184 - 1684 - 200);
    // A window starting past the sensor has no pixels.
    record = parameters(2550, 0, 2600, 300, 300, 2);
    record.source = 1;
    ASSERT_NE(SetParameters(&record), 0);
    EXPECT_EQ(currentPlan().pixelsPerLine, 0);
}

TEST_F(ScanParameters, HugeWindowsClipToKnownSizes) {
    open();
    struct Case {
        std::uint16_t resolution, mode, pixelsPerLine, width600, imageLines, height600;
    };
    const Case cases[] = {
        // 600 dpi: every base pixel is taken, 5120 of them.
        {600, 2, 5120, 5120, 14278, 14279},
        {600, 0, 5120, 5120, 14278, 14279},
        // 300 and 50 dpi: the sensor's 5184 pixels (2592 host units) limit first.
        {300, 1, 2592, 5184, 7139, 14279},
        {50, 1, 432, 5184, 1189, 14279},
    };
    for (const Case c : cases) {
        RmspiScanParameters record = parameters(0, 0, 40000, 40000, c.resolution, c.mode);
        ASSERT_NE(SetParameters(&record), 0);
        EXPECT_EQ(currentPlan().pixelsPerLine, c.pixelsPerLine) << c.resolution;
        EXPECT_EQ(currentPlan().width600, c.width600) << c.resolution;
        EXPECT_EQ(currentPlan().imageLines, c.imageLines) << c.resolution;
        EXPECT_EQ(currentPlan().height600, c.height600) << c.resolution;
    }
    // A window that fits is not touched.
    RmspiScanParameters record = parameters(0, 0, 2560, 7139, 600, 2);
    ASSERT_NE(SetParameters(&record), 0);
    EXPECT_EQ(currentPlan().pixelsPerLine, 5120);
    EXPECT_EQ(currentPlan().imageLines, 14278);
}

// ---- Gamma ----

TEST_F(ScanParameters, NoHostTableInstallsTheLibrarysIdentity) {
    open();
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    ASSERT_NE(SetParameters(&record), 0);
    ASSERT_NE(currentPlan().gammaTable, nullptr);
    EXPECT_EQ(currentPlan().gammaTable, currentPlan().ownGammaTable.data());
    EXPECT_EQ(currentPlan().gammaTable[300], 44);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(currentPlan().gammaTable[i], i);
        ASSERT_EQ(currentPlan().gammaTable[256 + i], i);
        ASSERT_EQ(currentPlan().gammaTable[512 + i], i);
    }
}

// The library's identity table lives in its plan and goes with it; a host's table is only
// pointed at, never written or freed (ASan would report a foreign free or a leak).
TEST_F(ScanParameters, GammaTablesChangeHandsWithoutLeaksOrForeignFrees) {
    open();
    std::array<std::uint16_t, kGammaEntries> host{};
    host.fill(7);
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);

    ASSERT_NE(SetParameters(&record), 0);  // identity
    const std::shared_ptr<const ScanPlan> first = scanner.currentPlan();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->gammaTable, first->ownGammaTable.data());

    record.gammaTable = host.data();
    ASSERT_NE(SetParameters(&record), 0);
    EXPECT_EQ(currentPlan().gammaTable, host.data());
    // Whoever still holds the earlier plan (a scan made from it) reads its table whole.
    EXPECT_EQ(first->gammaTable, first->ownGammaTable.data());
    EXPECT_EQ(first->gammaTable[511], 255);

    record.gammaTable = nullptr;
    ASSERT_NE(SetParameters(&record), 0);
    EXPECT_EQ(currentPlan().gammaTable, currentPlan().ownGammaTable.data());
    EXPECT_EQ(currentPlan().gammaTable[511], 255);
    EXPECT_EQ(host[0], 7);

    // A StopScan disarms the plan; the host's table it points at is only forgotten.
    record.gammaTable = host.data();
    ASSERT_NE(SetParameters(&record), 0);
    RmspiStatusRecord stop{0xFFFF};
    StopScan(&stop);
    EXPECT_FALSE(scanner.planArmed);
    EXPECT_EQ(host[767], 7);
}

// ---- Firmware check and reconnect ----

TEST_F(ScanParameters, RunningFirmwareIsLeftAlone) {
    open();
    scanner.session.calibrationDue = 0;
    const std::size_t transfers = firmwareTransfers();
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    EXPECT_NE(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(firmwareTransfers(), transfers);
    EXPECT_EQ(scanner.session.calibrationDue, 0u);
}

TEST_F(ScanParameters, FirmwareThatStoppedIsLoadedAgainAndCalibrationIsDue) {
    openPipeOnly("firmware=absent;flag=U");
    scanner.session.calibrationDue = 0;
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    EXPECT_NE(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(firmwareTransfers(), 1u);
    EXPECT_TRUE(vscan::status().firmwareRunning);
    EXPECT_EQ(scanner.session.calibrationDue, 1u);
}

TEST_F(ScanParameters, FailedDownloadOnTheFlagPathIsTheResultButTheGeometryIsSet) {
    openPipeOnly("firmware=absent;flag=U;refuse=105");
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    EXPECT_EQ(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_EQ(currentPlan().pixelsPerLine, 100);
    EXPECT_EQ(planConverter(), pipeline::ConvertColour24Line);
}

// The driver flag is not 'U' (or cannot be read): the scanner is opened again and the
// firmware loaded; the result is that of writing the flag afterwards.
void expectReconnected(const RmspiScanParameters& record, usb::DeviceHandle before) {
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_NE(scanner.session.deviceHandle, usb::kInvalidHandle);
    EXPECT_NE(scanner.session.deviceHandle, before);
    EXPECT_EQ(scanner.session.calibrationDue, 1u);
    EXPECT_EQ(currentPlan().pixelsPerLine, 100);
}

TEST_F(ScanParameters, FlagOtherThanUReconnectsLoadsFirmwareAndWritesTheFlag) {
    openPipeOnly("firmware=running;flag=0");
    const usb::DeviceHandle before = scanner.session.deviceHandle;
    scanner.session.calibrationDue = 0;
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    EXPECT_NE(SetParameters(&record), 0);
    expectReconnected(record, before);
    EXPECT_EQ(firmwareTransfers(), 1u);
    EXPECT_EQ(vscan::status().driverFlag, 'U');
}

TEST_F(ScanParameters, UnreadableFlagReconnectsAsWell) {
    // The flag's channel cannot be read back, so writing the flag fails too: result 0, but
    // the scanner is reconnected, loaded and the parameters are set.
    openPipeOnly("firmware=running;flag=U;fail_ioctl=0x228054");
    const usb::DeviceHandle before = scanner.session.deviceHandle;
    scanner.session.calibrationDue = 0;
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    EXPECT_EQ(SetParameters(&record), 0);
    expectReconnected(record, before);
    EXPECT_EQ(firmwareTransfers(), 1u);
}

TEST_F(ScanParameters, ReconnectAfterTheScannerWasPluggedInAgain) {
    open();
    const usb::DeviceHandle stale = scanner.session.deviceHandle;
    // Plugged in afresh: the held pipe is dead, the firmware absent, the flag 0.
    ASSERT_TRUE(vscan::configure("trace=" + trace_));
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 1);
    EXPECT_NE(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_NE(scanner.session.deviceHandle, stale);
    EXPECT_TRUE(vscan::status().firmwareRunning);
    EXPECT_EQ(vscan::status().driverFlag, 'U');
}

TEST_F(ScanParameters, FailedDownloadOnReconnectDoesNotFailTheCall) {
    openPipeOnly("firmware=absent;flag=0;refuse=105");
    RmspiScanParameters record = parameters(0, 0, 100, 100, 300, 2);
    EXPECT_NE(SetParameters(&record), 0);  // the flag write's result
    EXPECT_EQ(record.status, StatusOk);
    EXPECT_FALSE(vscan::status().firmwareRunning);
}

TEST_F(ScanParameters, NoScannerToReconnectToGivesStatus17AndChangesNothing) {
    trace_ = test::useVirtualScanner("scanners=0");
    RmspiScanParameters record = parameters(0, 0, 100, 100, 600, 2);
    EXPECT_EQ(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusNoDevice);
    EXPECT_EQ(record.resolution, 600);
    EXPECT_EQ(scanner.currentPlan(), nullptr);
    EXPECT_FALSE(scanner.planArmed);
    EXPECT_EQ(planConverter(), nullptr);
}

// The scanner is gone after a plan was made: that plan stays the selection, still armed.
TEST_F(ScanParameters, ScannerGoneAfterAPlanKeepsThatPlan) {
    open();
    RmspiScanParameters grey = parameters(0, 0, 300, 300, 300, 1);
    ASSERT_NE(SetParameters(&grey), 0);
    const std::shared_ptr<const ScanPlan> earlier = scanner.currentPlan();
    // Unplugged: the held pipe is dead and no scanner is listed.
    ASSERT_TRUE(vscan::configure("scanners=0;trace=" + trace_));
    RmspiScanParameters record = parameters(0, 0, 100, 100, 600, 2);
    EXPECT_EQ(SetParameters(&record), 0);
    EXPECT_EQ(record.status, StatusNoDevice);
    EXPECT_EQ(record.resolution, 600);
    EXPECT_EQ(scanner.currentPlan(), earlier);
    EXPECT_TRUE(scanner.planArmed);
    EXPECT_EQ(currentPlan().pixelsPerLine, 300);
    EXPECT_EQ(planConverter(), pipeline::ConvertGreyLine);
}

}  // namespace
}  // namespace rmspi
