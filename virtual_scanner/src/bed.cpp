// Maps sensor pixels and motor lines onto the strip, the page, the lid and the adapter.
#include "bed.h"

#include <random>

namespace vscan {

namespace {

constexpr int kSpecks = 12;
// The tallest speck within the dust budget at every spacing of a sample (bed.h).
constexpr int kTallestSpeck = 6;

std::vector<DustSpeck> scatterDust(std::uint64_t seed) {
    std::mt19937_64 random(seed ^ 0xd05715c0a7ull);
    std::uniform_int_distribution<int> x(8, 5110), width(2, 5), height(1, kTallestSpeck);
    std::uniform_real_distribution<float> transmission(0.2f, 0.5f);
    std::vector<DustSpeck> dust;
    while (static_cast<int>(dust.size()) < kSpecks) {
        DustSpeck s;
        s.x0 = x(random);
        s.x1 = s.x0 + width(random);
        const int lines = height(random);
        // Anywhere on the strip: its first line to its last.
        s.y0 = std::uniform_int_distribution<int>(0, kGlassLine - lines)(random);
        s.y1 = s.y0 + lines;
        s.transmission = transmission(random);
        // Specks stay apart, so that no pixel is covered on more lines than one speck covers.
        bool apart = true;
        for (const auto& other : dust) apart = apart && (s.x1 + 8 <= other.x0 || other.x1 + 8 <= s.x0);
        if (apart) dust.push_back(s);
    }
    return dust;
}

}  // namespace

Bed::Bed(std::unique_ptr<Page> page, std::unique_ptr<Page> transparency, std::uint64_t seed)
    : page_(std::move(page)), transparency_(std::move(transparency)), dust_(scatterDust(seed)) {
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
