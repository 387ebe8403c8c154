// The white sums of 48-bit colour: the calibration strip read through the scan's own tables.
#pragma once

#include <cstdint>

#include "protocol/command_set.h"
#include "protocol/front_end.h"
#include "state/correction_tables.h"
#include "state/scan_run.h"

namespace rmspi::calibration {

// Readings of the strip each white sum stands for: 256 lines, in passes of 128, 64 or 32.
inline constexpr std::uint32_t kWhiteSumLines = 256;
// A transfer of the preparation that has not completed after this long fails it.
inline constexpr std::uint32_t kPreparationReadTimeoutMs = 12000;

// What the white reference reads: the strip from `kStartY` (600 dpi) at the scan's x origin,
// width, x resolution and window settings, with the scan's front end and exposure, under the
// scan's lamp (the adapter's for adapter scans), until the document begins (`topAdd`).
struct WhiteReferenceRequest {
    std::uint16_t xOrigin600 = 0;
    std::uint16_t kStartY = 0;
    std::uint16_t topAdd = 0;
    std::uint16_t width600 = 0;
    std::uint16_t resolutionX = 0;
    std::uint16_t colourCode = 4;
    std::uint16_t bitsPerSample = 8;
    std::uint16_t windowFlag = 0;
    std::uint16_t windowVariant = 0;
    std::uint32_t scanOptions = 0;
    bool adapter = false;
    protocol::FrontEnd frontEnd;
    protocol::Exposure exposure;
};

// Reads the strip in passes of the longest of 128, 64 and 32 lines that ends before the
// document begins, until 256 lines are read; transfers of 32 lines. Per pixel and colour, the
// white sum is 256 times the trimmed mean (ranks 51 to 204 of 256) of the gamma values
// (`gamma`, 768 entries) of its readings through `tables`: the plain sum for a clean strip,
// untouched by a speck of dust on a fifth of the readings or less. The sums go to `sums`
// (allocated here, one per pixel of the reference's raw line, which is the scan's raw line).
// Command results go to the session's lastResult untested. Returns false, with lastResult 0,
// when memory runs out or a transfer comes back late (12 s; it is cancelled), short or
// cancelled: sums from such data would be wrong for the whole scan. Host's thread, inside
// StartScan, while no acquisition thread runs.
bool PrepareColour48(const protocol::CommandTarget& target, const WhiteReferenceRequest& request,
                     const std::uint16_t* gamma, const CorrectionTables& tables, WhiteSums& sums);

}  // namespace rmspi::calibration
