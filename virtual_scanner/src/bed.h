// The flatbed as the sensor sees it: calibration strip, glass with the page, lid, and the
// transparency adapter's view.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "page.h"
#include "virtual_scanner/virtual_scanner.h"

namespace vscan {

// Geometry, in sensor pixels (x) and motor lines (y), both 1/600 inch:
// - motor lines 0..119: the uniform white calibration strip (page value 255);
// - from motor line 120 (kGlassLine): the glass; page pixel (px, py) lies at sensor pixel px,
//   motor line 120 + py; beyond the page the white lid (255);
// - transparency adapter (window byte 20 bit 1): its lamp shines through the adapter instead
//   of the sensor's own light being reflected. The transparency (`ta_page`) is placed so that
//   a transparency scan of host window (0,0) images it from its top-left corner: with the
//   library's default geometry the scan starts at x origin 0 + TALEFTADD (1700) and at motor
//   line 0 + TOPADD (120) after its lead-in, so ta_page pixel (px, py) lies at sensor pixel
//   1700 + px (kAdapterLeft), motor line 120 + py. Everywhere else the adapter is clear (255):
//   the strip region is translucent white and the adapter's frame left of the transparency is
//   its clear calibration area, so calibration at the adapter's calibration position (motor
//   line TAKSTARTY, 2600) measures the lamp through clear film base. The adapter's lamp is as
//   strong as the sensor's own light in every colour, so both calibrate alike. The adapter
//   position command (116) is recorded but does not move the transparency.
// - sensor pixels from 5184 on do not exist and read 0.
class Bed {
public:
    Bed(std::unique_ptr<Page> page, std::unique_ptr<Page> transparency);

    Page& page(bool transparency) { return transparency ? *transparency_ : *page_; }

    // Row of page values (with the page's sentinels) that motor line `motorLine` shows in a
    // colour; index it with indexOf(). Thread-safe.
    const std::uint8_t* row(int colour, std::int64_t motorLine, bool transparency);
    // Index into row() of a sensor pixel.
    std::uint32_t indexOf(std::int64_t sensorPixel, bool transparency) const;

    std::uint8_t value(int colour, std::int64_t sensorPixel, std::int64_t motorLine, bool transparency) {
        return row(colour, motorLine, transparency)[indexOf(sensorPixel, transparency)];
    }

private:
    std::unique_ptr<Page> page_;
    std::unique_ptr<Page> transparency_;
    // Strip, lid and clear-adapter rows: all 255, with the sentinels of each page's width.
    std::vector<std::uint8_t> whiteRow_[2];
};

}  // namespace vscan
