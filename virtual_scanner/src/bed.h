// The flatbed as the sensor sees it: calibration strip with its dust, glass with the page, lid,
// and the transparency adapter's view.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "page.h"
#include "virtual_scanner/virtual_scanner.h"

namespace vscan {

// Geometry, in sensor pixels (x) and motor lines (y), both 1/600 inch:
// - motor lines 0..119: the white calibration strip (page value 255, the reference white of
//   every page value), with seeded dust specks anywhere on it (dust()) that the non-ideal
//   sensor sees;
// - from motor line 120 (kGlassLine): the glass; page pixel (px, py) lies at sensor pixel px,
//   motor line 120 + py; beyond the page the white lid (255);
// - the bed is kBedLines (7200) motor lines long: the built-in pages (7020 lines) below the
//   strip, plus the lines a whole-page scan's carriage travels beyond them (it starts ten
//   lines above the glass and delivers four lines past its window);
// - the transparency adapter's view, used while its lamp lights the scan (see
//   ScanWindow::adapterLamp()): its lamp shines through the adapter instead of the LEDs'
//   light being reflected. The transparency (`ta_page`) is placed so that a transparency scan
//   of host window (0,0) images it from its top-left corner: with the library's default
//   geometry the scan starts at x origin 0 + TALEFTADD (1700) and at motor line 0 + TOPADD
//   (120) after its lead-in, so ta_page pixel (px, py) lies at sensor pixel 1700 + px
//   (kAdapterLeft), motor line 120 + py. Everywhere else the adapter is clear (255), the strip
//   region included, which passes the lamp's light like clear film base; left of the
//   transparency is the adapter's clear calibration area, so calibration at the adapter's
//   calibration position (motor line TAKSTARTY, 2600) measures the lamp through clear film
//   base. The adapter position command (116) is recorded but does not move the transparency.
// - sensor pixels from 5184 on do not exist and read 0.
class Bed {
public:
    Bed(std::unique_ptr<Page> page, std::unique_ptr<Page> transparency, std::uint64_t seed);

    Page& page(bool transparency) { return transparency ? *transparency_ : *page_; }

    // Row of page values (with the page's sentinels) that motor line `motorLine` shows in a
    // colour; index it with indexOf(). Dust is not in it. Thread-safe.
    const std::uint8_t* row(int colour, std::int64_t motorLine, bool transparency);
    // Index into row() of a sensor pixel.
    std::uint32_t indexOf(std::int64_t sensorPixel, bool transparency) const;

    std::uint8_t value(int colour, std::int64_t sensorPixel, std::int64_t motorLine, bool transparency) {
        return row(colour, motorLine, transparency)[indexOf(sensorPixel, transparency)];
    }

    // The dust specks on the strip: twelve, each 2..5 pixels wide, on 1..6 neighbouring lines
    // anywhere on the strip's 120 lines, passing 20..50 % of the light; specks lie at least 8
    // pixels apart, so that no pixel is under two of them. A real strip carries dust wherever
    // it settled, and a calibration cannot know where: what the model promises is what a
    // sound calibration is built to reject, its budget. For every pixel, dust lies on
    //   - at most a fifth of the lines of any 40 neighbouring strip lines, and
    //   - at most a fifth of any evenly spaced sample of at least 10 strip lines that stands
    //     for at least 40 (every s-th line, n lines, n s >= 40: 40 lines read at a quarter of
    //     the sensor's resolution give 10 lines every fourth),
    // so that a 20 %/80 % trimmed mean of each pixel over such lines drops every dusty sample,
    // while a plain mean over them does not. A speck on h lines covers at most h of 40
    // neighbouring lines and at most ceil(h / s) lines of a sample of every s-th line: six
    // lines is the tallest speck within the budget at every spacing (every third line gives
    // at least 14 lines, of which a seven-line speck can cover three). Fewer lines, or lines
    // closer together, get no promise: a speck may cover one of four lines taken twelve apart,
    // and every speck lowers a plain sum over the strip.
    const std::vector<DustSpeck>& dust() const { return dust_; }

private:
    std::unique_ptr<Page> page_;
    std::unique_ptr<Page> transparency_;
    // Strip, lid and clear-adapter rows: all 255, with the sentinels of each page's width.
    std::vector<std::uint8_t> whiteRow_[2];
    std::vector<DustSpeck> dust_;
};

}  // namespace vscan
