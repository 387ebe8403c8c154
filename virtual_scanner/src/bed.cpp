// Maps sensor pixels and motor lines onto the strip, the page, the lid and the adapter.
#include "bed.h"

namespace vscan {

Bed::Bed(std::unique_ptr<Page> page, std::unique_ptr<Page> transparency)
    : page_(std::move(page)), transparency_(std::move(transparency)) {
    for (int t = 0; t < 2; ++t) {
        const int w = this->page(t == 1).width();
        whiteRow_[t].assign(static_cast<std::size_t>(w) + 2, 255);
        whiteRow_[t][w + 1] = 0;
    }
}

const std::uint8_t* Bed::row(int colour, std::int64_t motorLine, bool transparency) {
    Page& p = page(transparency);
    const std::int64_t y = motorLine - kGlassLine;
    if (y < 0 || y >= p.height()) return whiteRow_[transparency ? 1 : 0].data();
    return p.row(colour, static_cast<int>(y));
}

std::uint32_t Bed::indexOf(std::int64_t sensorPixel, bool transparency) const {
    const Page& p = transparency ? *transparency_ : *page_;
    const auto w = static_cast<std::uint32_t>(p.width());
    if (sensorPixel < 0 || sensorPixel >= kSensorPixels) return w + 1;  // no sensor: 0
    const std::int64_t x = transparency ? sensorPixel - kAdapterLeft : sensorPixel;
    if (x < 0 || x >= p.width()) return w;  // lid or clear adapter: 255
    return static_cast<std::uint32_t>(x);
}

}  // namespace vscan
