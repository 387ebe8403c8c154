// Documents on the glass or in the transparency adapter: built-in pages and image files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vscan {

// A page of page values (v/255 is the reflectance, or transmittance, relative to the white
// calibration strip), one pixel per 1/600 inch, three colours (0 red, 1 green, 2 blue).
//
// Rows are handed out with two sentinel bytes after the last pixel so that one gather with
// precomputed indices covers the whole raw line: row[width] is 255 (white lid, or clear
// adapter) and row[width + 1] is 0 (no sensor there).
class Page {
public:
    virtual ~Page() = default;
    int width() const { return width_; }
    int height() const { return height_; }
    // Row y (0 <= y < height) of a colour. Valid at least until kRowsKept other rows have been
    // asked for (stored pages: for the life of the page); callers use a row at once. Callers
    // hold the model's lock.
    static constexpr int kRowsKept = 16;
    virtual const std::uint8_t* row(int colour, int y) = 0;
    std::uint8_t value(int colour, int x, int y) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return 255;
        return row(colour, y)[x];
    }

protected:
    Page(int width, int height) : width_(width), height_(height) {}
    int width_;
    int height_;
};

// Page of the configuration forms `chart`, `white`, `black`, `grey:N`, `ramp` or a PNG/PNM
// file. Nothing (and `error` set) when a file cannot be read or decoded.
std::unique_ptr<Page> makePage(const std::string& source, std::string& error);

// Page size of the built-in pages: 8.64 x 11.7 inch, the sensor's width and a tall page.
inline constexpr int kBuiltinWidth = 5184;
inline constexpr int kBuiltinHeight = 7020;

// The built-in test chart (chart.cpp).
std::unique_ptr<Page> makeChartPage();
// An image file (page_file.cpp): PNG, or PNM (P2, P3, P5, P6 with maxval up to 65535). Only
// a regular file of at most kMaxPageFileBytes is read: a FIFO, a device or a folder named as
// the page is refused without waiting for it.
std::unique_ptr<Page> loadPageFile(const std::string& path, std::string& error);
// The largest page file read: the largest page (pageSizeOk) in 16-bit binary RGB, with room
// for its header.
inline constexpr std::size_t kMaxPageFileBytes = 64ull * 1024 * 1024 * 6 + 4096;
// The bytes of a PNG file at `path`, decoded through libpng (png_page.cpp). Builds without
// libpng (Windows) refuse it with an error that names the page forms they read
// (png_page_unavailable.cpp).
std::unique_ptr<Page> loadPngPage(const std::string& path, const std::string& bytes,
                                  std::string& error);

// Whether a page file of w x h pixels may be loaded: large enough for any bed-sized page at
// 600 dpi, small enough to stay a sane allocation.
inline bool pageSizeOk(std::uint64_t w, std::uint64_t h) {
    constexpr std::uint64_t kMaxPixels = 64ull * 1024 * 1024;
    constexpr std::uint64_t kMaxSide = 32767;
    return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

// Storage shared by the page kinds: full rows with sentinels.
class StoredPage : public Page {
public:
    StoredPage(int width, int height);
    const std::uint8_t* row(int colour, int y) override { return rowAt(colour, y); }
    std::uint8_t* rowAt(int colour, int y) {
        return data_.get() + (static_cast<std::size_t>(colour) * height_ + y) * stride();
    }
    std::size_t stride() const { return static_cast<std::size_t>(width_) + 2; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace vscan
