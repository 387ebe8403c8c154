// The layouts TWAIN asks of an image, made from the library's lines, and the comparisons of
// what a transfer delivered with them. The library's lines are already what a memory transfer
// carries (top-down, RGB order, 16-bit samples little-endian, lineart 1 white as TWAIN's black
// and white has 0 black); a native transfer's DIB differs only in its rows, bottom-up and
// padded to 4 bytes, and in its colour order (BGR).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "library_scan.h"
#include "twain_session.h"

namespace twaintest {

// The bits that hold pixels in a row of `width` pixels of `bitsPerPixel`: whole bytes, then
// the mask of the last byte's pixel bits (a row's padding bits carry no image).
struct RowExtent {
    std::size_t bytes = 0;
    std::uint8_t lastMask = 0xff;
};
RowExtent rowExtent(std::int32_t width, int bitsPerPixel);

struct Dib {
    BITMAPINFOHEADER header{};
    std::vector<RGBQUAD> colours;
    std::vector<std::uint8_t> bits;
    std::size_t stride = 0;
    // Row y from the top of the image, whichever way the DIB stores its rows.
    const std::uint8_t* rowFromTop(std::int32_t y) const;
};
// The DIB a native transfer's handle held; nothing when it is not one (too short, a header
// of another size, bits missing).
std::optional<Dib> parseDib(const std::vector<std::uint8_t>& bytes);

// The library's line y converted to a DIB row (BGR for colour).
std::vector<std::uint8_t> dibRowFromLibrary(const LibraryImage& library, std::uint32_t y,
                                             int bitsPerPixel);

// A memory transfer's rows against the library's lines, pixel bits only.
::testing::AssertionResult memoryMatchesLibrary(const Image& image, const LibraryImage& library);
// A native transfer's DIB against the library's lines; its colour table is TWAIN's for black
// and white (0 black, 1 white) and grey (index i grey i).
::testing::AssertionResult nativeMatchesLibrary(const Image& image, const LibraryImage& library);

}  // namespace twaintest
