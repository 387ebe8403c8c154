// The scan's own line selection and window: what StartScan programs after the calibration.
#include "pipeline/scan_setup.h"

#include <algorithm>
#include <new>

#include "pipeline/delivery.h"

namespace rmspi::pipeline {

namespace {

constexpr std::uint16_t kBaseResolution = 600;
constexpr std::uint8_t kColourOrder = 5;  // blue, green, red raw lines per line
constexpr std::uint16_t kExtraWindowLines = 4;
constexpr std::uint16_t kScanTailWord = 16;

}  // namespace

std::uint16_t leadInForResolution(std::uint16_t resolution) {
    if (resolution >= 600) return 10;
    if (resolution >= 300) return 20;
    if (resolution >= 150) return 40;
    if (resolution >= 75) return 80;
    return 120;
}

bool setUpLineSelection(ScanRun& run) {
    const ScanPlan& plan = run.plan();
    run.leadIn600 = leadInForResolution(plan.resolutionX);
    run.lineCount = static_cast<std::uint16_t>(plan.lineCount + kLeadInLines);
    run.rawLinePixels = plan.rawLinePixels;
    run.lineSelectionTable.reset(new (std::nothrow)
                                     std::array<std::uint16_t, kLineSelectionEntries>);
    if (!run.lineSelectionTable) return false;
    // A refused window leaves the selection as it was; the scan window command then carries
    // those values and the device judges them.
    protocol::LineSelection selection{run.windowSensorPixels, run.windowMotorLines,
                                      run.rawLinePixels, run.lineCount};
    const protocol::LineSelectionRequest request{
        kColourOrder,     0,
        plan.colourCode,  kBaseResolution,
        kBaseResolution,  plan.resolutionX,
        plan.resolutionY, plan.width600,
        static_cast<std::uint16_t>(plan.height600 + run.leadIn600)};
    if (protocol::BuildLineSelectionTable(request, selection, run.lineSelectionTable->data())) {
        run.windowSensorPixels = selection.sensorPixels;
        run.windowMotorLines = selection.spannedLines;
        run.rawLinePixels = selection.linePixels;
        run.lineCount = selection.lineCount;
    }
    return true;
}

std::uint16_t scanStartY(const ScanRun& run, bool serviceScan) {
    if (serviceScan) return run.kStartY;
    // TOPADD is a signed 16-bit offset (a negative one in the settings file moves the window
    // up). The sum is taken wide: a start above the bed's first line is sent as 0, and one
    // past what the window's field holds as its largest value, which lies past the bed, for
    // the device to judge, rather than wrapped round to a line near the strip.
    const std::int32_t wide = static_cast<std::int32_t>(run.plan().originY600) +
                              static_cast<std::int16_t>(run.topAdd) - run.leadIn600;
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(wide, 0, 0xFFFF));
}

protocol::ScanWindow scanWindow(const ScanRun& run, std::uint16_t startX, std::uint16_t startY,
                                bool adapterLamp) {
    const ScanPlan& plan = run.plan();
    protocol::ScanWindow window;
    window.xOrigin600 = startX;
    window.yOrigin600 = startY;
    window.sensorPixels = run.windowSensorPixels;
    window.spannedLines = run.windowMotorLines;
    window.xResolution = plan.resolutionX;
    window.linePixels = run.rawLinePixels;
    window.lineCount = static_cast<std::uint16_t>(run.lineCount + kExtraWindowLines);
    window.colourCode = plan.colourCode;
    window.bitsPerSample = plan.bitsPerSample;
    window.windowFlag = plan.windowFlag;
    window.formatField11 = static_cast<std::uint16_t>(run.portType);
    window.formatBit14 = 1;
    window.adapterLamp = adapterLamp ? 1 : 0;
    window.byte20Bit3 = plan.parametersSetFlag;
    window.scanOptions = static_cast<std::uint16_t>(run.scanOptions & 0xFF);
    window.yResolution = plan.resolutionY;
    window.tailWord = kScanTailWord;
    window.windowVariant = plan.windowVariant;
    return window;
}

}  // namespace rmspi::pipeline
