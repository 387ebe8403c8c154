/*
 * Checks a transfer's image against the library's own scan of the same window. Both comparisons
 * settle the sizes in sameGeometry first, then walk the rows from the top and hand each pair to
 * sameRow with a RowExtent that masks off padding bits. Memory rows are compared as they arrived,
 * while a native image is parsed into a Dib, its header and colour table are checked, and each
 * library line is put in DIB order. The first difference ends the comparison and is named in the
 * failure.
 */
#include "twain_layout.h"

#include <cstring>

namespace twaintest {

// Ten 1-bit pixels give 10 bits, so 2 bytes, and 10 % 8 = 2 leaves the mask 0xff << 6, cut to
// 0xc0. A row ending on a byte boundary keeps the default mask 0xff. The width must not be
// negative, as the cast would turn it into a huge count.
RowExtent rowExtent(std::int32_t width, int bitsPerPixel) {
    const std::size_t bits = static_cast<std::size_t>(width) * bitsPerPixel;
    RowExtent extent;
    extent.bytes = (bits + 7) / 8;
    if (bits % 8 != 0) extent.lastMask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
    return extent;
}

// y runs from 0 to the height less one and is not checked. In a bottom-up DIB of 100 rows, row 0
// from the top is stored row 99. The pointer stays good as long as bits is neither changed nor
// destroyed.
const std::uint8_t* Dib::rowFromTop(std::int32_t y) const {
    const std::int32_t height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    const std::int32_t stored = header.biHeight < 0 ? y : height - 1 - y;
    return bits.data() + static_cast<std::size_t>(stored) * stride;
}

std::optional<Dib> parseDib(const std::vector<std::uint8_t>& bytes) {
    Dib dib;
    if (bytes.size() < sizeof dib.header) return std::nullopt;
    std::memcpy(&dib.header, bytes.data(), sizeof dib.header);
    // BI_RGB behind a plain header means no colour masks follow, so the colour table starts right
    // after the header.
    if (dib.header.biSize != sizeof dib.header || dib.header.biWidth <= 0 ||
        dib.header.biHeight == 0 || dib.header.biCompression != BI_RGB)
        return std::nullopt;
    // A zero biClrUsed stands for the full table at up to 8 bits (2 entries at 1 bit, 256 at 8)
    // and for no table above that.
    std::size_t colours = dib.header.biClrUsed;
    if (colours == 0 && dib.header.biBitCount <= 8) colours = std::size_t{1} << dib.header.biBitCount;
    const std::size_t table = sizeof dib.header + colours * sizeof(RGBQUAD);
    // Rows are padded to 32 bits: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 words, so
    // 32 bytes.
    dib.stride = (static_cast<std::size_t>(dib.header.biWidth) * dib.header.biBitCount + 31) / 32 * 4;
    const std::size_t height = dib.header.biHeight < 0 ? -dib.header.biHeight : dib.header.biHeight;
    // This must precede the copies below, which trust these sizes. Bytes beyond the image are
    // accepted, since a global block can be larger than was asked for.
    if (bytes.size() < table + dib.stride * height) return std::nullopt;
    dib.colours.resize(colours);
    std::memcpy(dib.colours.data(), bytes.data() + sizeof dib.header, colours * sizeof(RGBQUAD));
    dib.bits.assign(bytes.begin() + table, bytes.begin() + table + dib.stride * height);
    return dib;
}

// y must be below the library's line count. The result has no padding to 4 bytes, so it is
// compared through a RowExtent and not by stride.
std::vector<std::uint8_t> dibRowFromLibrary(const LibraryImage& library, std::uint32_t y,
                                             int bitsPerPixel) {
    const std::size_t lineBytes = library.geometry.bytesPerLine;
    const std::uint8_t* line = library.rows.data() + lineBytes * y;
    std::vector<std::uint8_t> row(line, line + lineBytes);
    // Colour DIBs hold blue first; each sample keeps its own bytes.
    const std::size_t sample = bitsPerPixel == 48 ? 2 : 1;
    // Red and blue trade places a byte at a time: at 48 bits, offsets 0 and 1 swap with 4 and 5,
    // and green at 2 and 3 stays.
    if (bitsPerPixel == 24 || bitsPerPixel == 48)
        for (std::size_t x = 0; x + 3 * sample <= row.size(); x += 3 * sample)
            for (std::size_t b = 0; b < sample; ++b) std::swap(row[x + b], row[x + 2 * sample + b]);
    return row;
}

namespace {

::testing::AssertionResult sameRow(const std::uint8_t* got, const std::uint8_t* want,
                                   const RowExtent& extent, std::uint32_t y) {
    for (std::size_t i = 0; i < extent.bytes; ++i) {
        const std::uint8_t mask = i + 1 == extent.bytes ? extent.lastMask : 0xff;
        if ((got[i] & mask) != (want[i] & mask))
            return ::testing::AssertionFailure()
                   << "row " << y << " byte " << i << ": transferred " << int{got[i]}
                   << ", the library's " << int{want[i]};
    }
    return ::testing::AssertionSuccess();
}

// The image's size as the transfer told it against the library's geometry.
::testing::AssertionResult sameGeometry(const TW_IMAGEINFO& info, const LibraryImage& library) {
    if (!library.failure.empty())
        return ::testing::AssertionFailure() << "the library's scan failed: " << library.failure;
    const RowExtent extent = rowExtent(info.ImageWidth, info.BitsPerPixel);
    // The sign is tested before the cast, which would make a negative length a large positive one.
    if (info.ImageLength < 0 || static_cast<std::uint32_t>(info.ImageLength) != library.geometry.imageLines ||
        extent.bytes != library.geometry.bytesPerLine)
        return ::testing::AssertionFailure()
               << "image " << info.ImageWidth << " x " << info.ImageLength << " at "
               << info.BitsPerPixel << " bits, the library's " << library.geometry.imageLines
               << " lines of " << library.geometry.bytesPerLine << " bytes";
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult memoryMatchesLibrary(const Image& image, const LibraryImage& library) {
    if (auto same = sameGeometry(image.info, library); !same) return same;
    const RowExtent extent = rowExtent(image.info.ImageWidth, image.info.BitsPerPixel);
    // Delivered rows may be longer than their pixel bytes but not shorter, and all of them must be
    // there, or the loop below would read past the end.
    if (image.rowBytes < extent.bytes ||
        image.bytes.size() < std::size_t{image.rowBytes} * library.geometry.imageLines)
        return ::testing::AssertionFailure() << "the transfer delivered rows of " << image.rowBytes
                                             << " bytes, " << image.bytes.size() << " in all";
    for (std::uint32_t y = 0; y < library.geometry.imageLines; ++y) {
        auto same = sameRow(image.bytes.data() + std::size_t{image.rowBytes} * y,
                            library.rows.data() + std::size_t{library.geometry.bytesPerLine} * y,
                            extent, y);
        if (!same) return same;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult nativeMatchesLibrary(const Image& image, const LibraryImage& library) {
    if (auto same = sameGeometry(image.info, library); !same) return same;
    // A transfer that gave no handle leaves the bytes empty and fails here.
    const std::optional<Dib> dib = parseDib(image.bytes);
    if (!dib) return ::testing::AssertionFailure() << "the handle holds no DIB of ours to read";
    const int bits = image.info.BitsPerPixel;
    // The height is compared with its sign, so a top-down DIB fails here although rowFromTop could
    // read it.
    if (dib->header.biWidth != image.info.ImageWidth || dib->header.biHeight != image.info.ImageLength ||
        dib->header.biBitCount != bits)
        return ::testing::AssertionFailure()
               << "DIB " << dib->header.biWidth << " x " << dib->header.biHeight << " at "
               << dib->header.biBitCount << " bits (bottom-up has a positive height), image "
               << image.info.ImageWidth << " x " << image.info.ImageLength << " at " << bits;
    if (bits <= 8) {
        const std::size_t entries = std::size_t{1} << bits;
        if (dib->colours.size() < entries)
            return ::testing::AssertionFailure() << dib->colours.size() << " colours";
        for (std::size_t i = 0; i < entries; ++i) {
            // At 1 bit, index 1 must be full white, 255; at 8 bits, index 200 must be grey 200.
            const int level = bits == 1 ? static_cast<int>(i) * 255 : static_cast<int>(i);
            const RGBQUAD c = dib->colours[i];
            if (c.rgbRed != level || c.rgbGreen != level || c.rgbBlue != level)
                return ::testing::AssertionFailure() << "colour " << i << " is (" << int{c.rgbRed}
                                                     << ", " << int{c.rgbGreen} << ", "
                                                     << int{c.rgbBlue} << ")";
        }
    }
    const RowExtent extent = rowExtent(image.info.ImageWidth, bits);
    for (std::uint32_t y = 0; y < library.geometry.imageLines; ++y) {
        // sameGeometry has made the library's line as long as extent.bytes, so sameRow stays
        // inside this row.
        const std::vector<std::uint8_t> want = dibRowFromLibrary(library, y, bits);
        auto same = sameRow(dib->rowFromTop(static_cast<std::int32_t>(y)), want.data(), extent, y);
        if (!same) return same;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace twaintest
