// Shading calibration: per-pixel correction tables from white (and dark) captures of the
// calibration target.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "calibration/calibration_faults.h"
#include "protocol/command_set.h"
#include "protocol/front_end.h"
#include "state/correction_tables.h"

namespace rmspi::calibration {

// Bytes of one capture plane of the shading calibration.
inline constexpr std::size_t kShadingPlaneBytes = 256000;
// Samples of one pixel the trimmed mean can take (more captured lines fail the calibration).
inline constexpr std::uint16_t kMaxShadingLines = 100;

// Sorts `samples` ascending in place.
void SortSamples(std::span<std::uint16_t> samples);

// Mean of the samples from rank n x 20 / 100 to rank n x 80 / 100 (inclusive, truncating) of
// the `lineCount` samples of pixel `pixel` in `plane` (line n at n x `pixelCount`), truncated.
std::uint32_t TrimmedMean(const std::uint8_t* plane, std::uint16_t pixelCount,
                          std::uint16_t lineCount, std::uint16_t pixel);

// Flatbed tables for pixels 0..pixelCount-1 of one colour: table x maps the pixel's dark
// level D to 0 and its white level W to 255, t = (v - D) x 255 / (W - D) + 0.5 in single
// precision, clamped to 0..255 and truncated; W = D gives the identity. W and D are the
// trimmed means of the white and dark planes. Tables from pixelCount on are not touched.
// `numbers` gets the same tables' dark levels and scales (ShadingNumbers' flatbed form).
// `faults` as the test injected them (the tables come out wrong as they say).
void ComputeFlatbedTable(const std::uint8_t* whitePlane, const std::uint8_t* darkPlane,
                         std::uint16_t pixelCount, std::uint16_t lineCount, TableArray& tables,
                         ShadingNumbers& numbers, const CalibrationFaults& faults = {});

// Transparency tables: W and D the trimmed means of the white and dark planes (W taken as 255
// when it is below 120), F = factor / 100, t = (v - D) x 255 / ((W - D) x F) in single
// precision, clamped to 0..255, truncated. `numbers` turns to the transparency form: the
// dark levels D and divisors (W - D) x F of these pixels, and the identity (dark 0, divisor
// 255) for pixels from pixelCount on, whose tables stay as they are.
void ComputeTransparencyTable(const std::uint8_t* whitePlane, const std::uint8_t* darkPlane,
                              std::uint16_t pixelCount, std::uint16_t lineCount,
                              std::uint16_t factor, TableArray& tables, ShadingNumbers& numbers,
                              const CalibrationFaults& faults = {});

// One table of the flatbed rule, for levels W and D.
void fillFlatbedTable(std::uint32_t white, std::uint32_t dark, std::uint8_t* table);
// One table of the transparency rule, for levels W and D and factor F (percent).
void fillTransparencyTable(std::uint32_t white, std::uint32_t dark, std::uint16_t factor,
                           std::uint8_t* table);

// The numbers of one pixel (ShadingNumbers) that give the table of the rule above: the
// flatbed dark level and scale (0 and 1 for W = D), and the transparency divisor (W - D) x F.
struct FlatbedNumbers {
    float dark;
    float scale;
};
FlatbedNumbers flatbedNumbers(std::uint32_t white, std::uint32_t dark);
float transparencyDivisor(std::uint32_t white, std::uint32_t dark, std::uint16_t factor);

// What a shading calibration is asked for: captures of `lines600` lines at `yOrigin600` (the
// strip), the scan's x origin, width and x resolution, the y resolution of the capture, the
// session's front end and capture exposure, the source (adapter: window flags 3 for the white
// capture and the transparency rule), whether the captures read pixel triples (`interleaved`),
// the factor of the transparency rule, whether the raw data mode (RAWDATA) keeps the tables
// as they are, and the faults a test injected.
struct ShadingRequest {
    std::uint16_t yOrigin600 = 0;
    std::uint16_t lines600 = 40;
    std::uint16_t xOrigin600 = 0;
    std::uint16_t width600 = 0;
    std::uint16_t resolutionX = 600;
    std::uint16_t resolutionY = 600;
    protocol::FrontEnd frontEnd;
    protocol::Exposure exposure;
    bool adapter = false;
    bool interleaved = false;
    std::uint16_t shadingFactor = 100;
    bool rawDataMode = false;
    CalibrationFaults faults;
};

// Takes a white capture (window flags 1, or 3 with the adapter) and a dark capture (flags 6)
// and computes the tables of every colour from them, and their shading numbers (none while
// the raw data mode is set: they stay as they are). False when a capture failed (no table
// computed then), or captured more lines or pixels than the planes and the trimmed mean can
// take. Host's thread, while no acquisition thread runs.
bool CalibrateShading(const protocol::CommandTarget& target, const ShadingRequest& request,
                      CorrectionTables& tables);

}  // namespace rmspi::calibration
