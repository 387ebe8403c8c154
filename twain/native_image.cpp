/*
 * Runs a scan job into a device-independent bitmap held in one global memory block: header,
 * palette if there is one, then rows padded to four bytes. The block is sized and allocated from
 * the job's geometry before the scan starts, then filled in strips, turning the top-down lines
 * into bottom-up rows. The caller receives the handle only on success; otherwise the block is
 * freed and bitmap stays null.
 */
#include "native_image.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "rmspi.h"

namespace rmspi::twain {

namespace {

constexpr std::uint16_t kBlueFirst = 1;  // ReadScannedData's colour order for a DIB
constexpr std::uint32_t kStripLines = 64;

// Palette: 1-bit 0 = black, 1 = white (the library sets the bit of a pixel brighter than
// the threshold); 8-bit the 256 grey levels.
void writePalette(RGBQUAD* palette, unsigned entries) {
    for (unsigned i = 0; i < entries; ++i) {
        // Two entries give levels 0 and 255; with 256 entries the level equals the index. Zero
        // entries write nothing.
        const auto level = static_cast<BYTE>(entries == 2 ? i * 255 : i);
        palette[i] = RGBQUAD{level, level, level, 0};
    }
}

}  // namespace

TW_UINT16 scanToBitmap(ScanJob& job, HGLOBAL& bitmap) {
    bitmap = nullptr;
    const ImageGeometry& g = job.geometry();
    // An uncompressed BI_RGB bitmap has no 48-bit form, so this mode is refused before anything is
    // allocated.
    if (g.mode == RmspiModeColour48) return TWCC_BADVALUE;
    const unsigned paletteEntries = g.bitsPerPixel == 1 ? 2 : g.bitsPerPixel == 8 ? 256 : 0;
    // Rounds up to a multiple of four: 2550 bytes per line become 2552. The sizes are 64-bit so
    // the limit below is tested on the true total.
    const std::uint64_t stride = (std::uint64_t{g.bytesPerLine} + 3) / 4 * 4;
    const std::uint64_t headerBytes = sizeof(BITMAPINFOHEADER) + paletteEntries * sizeof(RGBQUAD);
    const std::uint64_t total = headerBytes + stride * g.lines;
    if (total > 0x7FFFFFFF) return TWCC_LOWMEMORY;
    HGLOBAL handle = GlobalAlloc(GHND, static_cast<SIZE_T>(total));
    if (handle == nullptr) return TWCC_LOWMEMORY;
    auto* bytes = static_cast<std::uint8_t*>(GlobalLock(handle));
    if (bytes == nullptr) {
        GlobalFree(handle);
        return TWCC_LOWMEMORY;
    }
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(bytes);
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = static_cast<LONG>(g.pixels);
    header->biHeight = static_cast<LONG>(g.lines);  // positive: bottom-up
    header->biPlanes = 1;
    header->biBitCount = static_cast<WORD>(g.bitsPerPixel);
    header->biCompression = BI_RGB;
    header->biSizeImage = static_cast<DWORD>(stride * g.lines);
    // Converts dots per inch to dots per metre: 300 / 0.0254 rounds to 11811.
    header->biXPelsPerMeter = static_cast<LONG>(std::lround(g.resolution / 0.0254));
    header->biYPelsPerMeter = header->biXPelsPerMeter;
    header->biClrUsed = paletteEntries;
    writePalette(reinterpret_cast<RGBQUAD*>(bytes + sizeof(BITMAPINFOHEADER)), paletteEntries);

    TW_UINT16 condition = job.start();
    std::vector<std::uint8_t> strip;
    if (condition == TWCC_SUCCESS) {
        try {
            // Caught here because an exception leaving the function would skip the unlock and free
            // below.
            strip.resize(std::size_t{g.bytesPerLine} * kStripLines);
        } catch (const std::bad_alloc&) {
            condition = TWCC_LOWMEMORY;
        }
    }
    std::uint8_t* rows = bytes + headerBytes;
    while (condition == TWCC_SUCCESS && !job.complete()) {
        const std::uint32_t first = job.linesRead();
        std::uint32_t delivered = 0;
        condition = job.read(strip.data(), kStripLines, kBlueFirst, delivered);
        for (std::uint32_t i = 0; i < delivered; ++i) {
            // Line `first + i` from the top is row `lines - 1 - (first + i)` from the bottom.
            std::memcpy(rows + stride * (g.lines - 1 - (first + i)), strip.data() + std::size_t{i} * g.bytesPerLine,
                        g.bytesPerLine);
        }
    }
    GlobalUnlock(handle);
    if (condition != TWCC_SUCCESS) {
        GlobalFree(handle);
        return condition;
    }
    bitmap = handle;
    return TWCC_SUCCESS;
}

}  // namespace rmspi::twain
