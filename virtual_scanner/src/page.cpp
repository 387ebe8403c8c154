// The uniform and ramp pages, and the choice of page from a configuration value.
#include "page.h"

#include <array>
#include <cstring>
#include <vector>

namespace vscan {

namespace {

// A page whose rows do not depend on y: one stored row per colour.
class RowPage : public Page {
public:
    RowPage(int width, int height) : Page(width, height) {
        for (auto& r : rows_) r.assign(static_cast<std::size_t>(width) + 2, 0);
    }
    const std::uint8_t* row(int colour, int) override { return rows_[colour].data(); }
    std::uint8_t* mutableRow(int colour) { return rows_[colour].data(); }
    void seal() {
        for (auto& r : rows_) {
            r[width_] = 255;
            r[width_ + 1] = 0;
        }
    }

private:
    std::array<std::vector<std::uint8_t>, 3> rows_;
};

std::unique_ptr<Page> uniformPage(std::uint8_t level) {
    auto page = std::make_unique<RowPage>(kBuiltinWidth, kBuiltinHeight);
    for (int c = 0; c < 3; ++c) std::memset(page->mutableRow(c), level, kBuiltinWidth);
    page->seal();
    return page;
}

// `ramp`: red x mod 256, green (x + 85) mod 256, blue (x + 170) mod 256, the same on every row.
std::unique_ptr<Page> rampPage() {
    auto page = std::make_unique<RowPage>(kBuiltinWidth, kBuiltinHeight);
    for (int c = 0; c < 3; ++c) {
        std::uint8_t* r = page->mutableRow(c);
        for (int x = 0; x < kBuiltinWidth; ++x) r[x] = static_cast<std::uint8_t>((x + 85 * c) & 255);
    }
    page->seal();
    return page;
}

}  // namespace

StoredPage::StoredPage(int width, int height)
    : Page(width, height), data_(new std::uint8_t[3 * static_cast<std::size_t>(height) * (width + 2)]) {
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < height; ++y) {
            std::uint8_t* r = rowAt(c, y);
            r[width] = 255;
            r[width + 1] = 0;
        }
    }
}

std::unique_ptr<Page> makePage(const std::string& source, std::string& error) {
    if (source == "chart") return makeChartPage();
    if (source == "white") return uniformPage(255);
    if (source == "black") return uniformPage(0);
    if (source == "ramp") return rampPage();
    if (source.rfind("grey:", 0) == 0) return uniformPage(static_cast<std::uint8_t>(std::stoi(source.substr(5))));
    return loadPageFile(source, error);
}

}  // namespace vscan
