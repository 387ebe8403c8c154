// Reads PNG page files through libpng.
#include <png.h>

#include <cstdint>
#include <vector>

#include "page.h"

namespace vscan {

// Works in two stages: libpng first parses the header, so the size is checked before any pixel
// memory is allocated, and then decodes into one interleaved buffer that is split into colour
// planes.
std::unique_ptr<Page> loadPngPage(const std::string& path, const std::string& bytes,
                                  std::string& error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        error = "cannot decode PNG page '" + path + "': " + image.message;
        return nullptr;
    }
    if (!pageSizeOk(image.width, image.height)) {
        // The read is abandoned before its finishing call, so libpng's state has to be released
        // here.
        png_image_free(&image);
        error = "PNG page '" + path + "' is too large";
        return nullptr;
    }
    image.format = PNG_FORMAT_RGB;
    // PNG_IMAGE_SIZE depends on the format, which must be set before it.
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    png_color white{255, 255, 255};  // transparent parts read as the white lid
    // Row stride 0 means tightly packed rows, which the y * w * 3 offset below relies on.
    if (png_image_finish_read(&image, &white, rgb.data(), 0, nullptr) == 0) {
        error = "cannot decode PNG page '" + path + "': " + image.message;
        png_image_free(&image);
        return nullptr;
    }
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    auto page = std::make_unique<StoredPage>(w, h);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = rgb.data() + static_cast<std::size_t>(y) * w * 3;
        for (int c = 0; c < 3; ++c) {
            std::uint8_t* dst = page->rowAt(c, y);
            // For example, green (c = 1) of pixel 2 comes from src[7].
            for (int x = 0; x < w; ++x) dst[x] = src[3 * x + c];
        }
    }
    return page;
}

}  // namespace vscan
