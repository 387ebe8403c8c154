// Tests that the scanner model judges the calibration: each calibration mistake, injected into an otherwise correct calibration, makes a scan of grey bands at least three times as wrong as the correct calibration's scan of the same page.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "calibration/calibration_faults.h"
#include "scan/physical_scan_support.h"
#include "testing/test_hooks.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;
using calibration::CalibrationFaults;

// How much larger a faulty calibration's error must be than the correct one's.
constexpr double kRequiredRatio = 3.0;

// One calibration mistake and the scan that must show it.
struct FaultCase {
    const char* name;
    bool CalibrationFaults::*flag;
    // The mistake lies in the front-end calibration, which runs again only when forced.
    bool inFrontEndRun;
    // Scanned through the transparency adapter, whose calibration runs with every scan.
    bool adapter;
};

void PrintTo(const FaultCase& fault, std::ostream* os) { *os << fault.name; }

// Bands from dark to light: clipping at either end, level errors in between, and enough
// lines per band (48 at 600 dpi) for a column's mean to be steady.
const BandPage kBands{{16, 64, 128, 192, 240}, 48};

// The whole width one raw line carries at 600 dpi, so that every chip boundary, the dim
// pixels and every dust speck of the strip lie under the scan: on the flatbed the sensor's
// first 5120 pixels, through the adapter the transparency from its left edge to the
// sensor's end. All bands, one scanned line per page row.
ScanRequest bandScan(bool adapter) {
    ScanRequest request;
    request.mode = RmspiModeColour24;
    request.resolution = 600;
    request.source = adapter ? 1 : 0;
    request.window.left = 0;
    request.window.top = 0;
    request.window.right =
        adapter ? (vscan::kSensorPixels - vscan::kAdapterLeft) / 2 : calibration::kLevelLinePixels / 2;
    request.window.bottom = static_cast<std::uint16_t>(kBands.levels.size() * kBands.rows / 2);
    return request;
}

class CalibrationFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CalibrationFault, ShowsInTheScan) {
    const FaultCase& fault = GetParam();
    const std::string page = kBands.write("bands.pnm");
    openPhysicalScanner((fault.adapter ? "ta_page=" : "page=") + page);
    const ScanRequest request = bandScan(fault.adapter);

    ScannedImage correct;
    ASSERT_NO_FATAL_FAILURE(scanThroughExports(request, correct));
    const BandError correctError = bandError(correct, kBands);

    CalibrationFaults faults;
    faults.*fault.flag = true;
    rmspi::testing::setCalibrationFaults(faults);
    if (fault.inFrontEndRun) TestEntry(1, nullptr);
    ScannedImage faulty;
    ASSERT_NO_FATAL_FAILURE(scanThroughExports(request, faulty));
    const BandError faultyError = bandError(faulty, kBands);

    const double ratio = faultyError.value / correctError.value;
    note("correct_error", describe(correctError));
    note("faulty_error", describe(faultyError));
    note("ratio", std::to_string(ratio));
    EXPECT_GE(ratio, kRequiredRatio) << fault.name << ": correct " << describe(correctError)
                                     << ", with the fault " << describe(faultyError);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMistake, CalibrationFault,
    ::testing::Values(
        FaultCase{"ShadingSkipped", &CalibrationFaults::skipShading, false, false},
        FaultCase{"DarkCaptureSkipped", &CalibrationFaults::skipDarkCapture, false, false},
        FaultCase{"TablesShiftedByOnePixel", &CalibrationFaults::shiftTables, false, false},
        FaultCase{"TablesOfTheWrongColour", &CalibrationFaults::swapTableColours, false, false},
        FaultCase{"RedAndBlueOffsetsSwapped", &CalibrationFaults::swapRedBlueOffsets, true, false},
        FaultCase{"GainPhaseOffsetSearchSkipped", &CalibrationFaults::skipGainPhaseOffsetSearch,
                  true, false},
        FaultCase{"ExposureLeftAtItsStart", &CalibrationFaults::keepStartExposure, true, false},
        FaultCase{"PlainMeanForShadingLevels", &CalibrationFaults::plainMean, false, false},
        FaultCase{"AdapterCalibratedAtTheFlatbedPosition",
                  &CalibrationFaults::adapterAtFlatbedPosition, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
