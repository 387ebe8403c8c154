// The built-in test chart: computed row by row on first use, never stored in the source tree.
//
// 5100 x 7020 pixels (8.5 x 11.7 inch at 600 dpi), white margin, a 4-pixel black frame at
// 40..43 from each edge, and bands inside it (page y ranges, x from 64 to 5035):
//   64..663     coordinate field: red x mod 256, green y mod 256, blue (x + y) mod 256
//   704..1103   grey ramp from 0 to 255 over the width, with 2-pixel black ticks every inch
//   1144..2343  2 x 8 colour patches of 600 x 600 with 20-pixel white gaps
//   2384..2983  vertical 1-pixel black lines, pitch 2, 3, 4, 6, 8, 12 in six sections
//   3024..3623  horizontal 1-pixel black lines, the same pitches by section
//   3664..4863  checkerboard of 64-pixel squares in six colours, black diagonals every 97
//   4904..6903  coarse coordinate field: red x/16 mod 256, green y/8 mod 256, blue 255 - x mod 256
// Every band differs between colours, so a colour swap, a shift by one pixel or line, or a
// wrong resolution step changes what a scan reads.
#include <array>
#include <vector>

#include "page.h"

namespace vscan {

namespace {

constexpr int kWidth = 5100;
constexpr int kHeight = 7020;
constexpr int kLeft = 64;
constexpr int kRight = 5036;

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb kPatchColours[16] = {
    {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {0, 255, 255},   {255, 0, 255},  {255, 255, 0},
    {0, 0, 0},       {128, 128, 128}, {224, 172, 140}, {96, 64, 32},    {32, 96, 160},  {200, 40, 120},
    {64, 64, 64},    {192, 192, 192}, {16, 160, 48},   {250, 200, 20},
};
constexpr Rgb kCheckerColours[6] = {{220, 30, 30}, {30, 200, 40}, {40, 60, 230},
                                    {40, 220, 220}, {210, 40, 210}, {230, 220, 40}};
constexpr int kPitches[6] = {2, 3, 4, 6, 8, 12};

Rgb chartPixel(int x, int y) {
    constexpr Rgb kWhite{255, 255, 255};
    constexpr Rgb kBlack{0, 0, 0};
    const bool inFrameBox = x >= 40 && x < kWidth - 40 && y >= 40 && y < kHeight - 40;
    if (!inFrameBox) return kWhite;
    if (x < 44 || x >= kWidth - 44 || y < 44 || y >= kHeight - 44) return kBlack;
    if (x < kLeft || x >= kRight) return kWhite;
    const int section = (x - kLeft) * 6 / (kRight - kLeft);
    if (y >= 64 && y < 664)
        return {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(y & 255),
                static_cast<std::uint8_t>((x + y) & 255)};
    if (y >= 704 && y < 1104) {
        if ((x - kLeft) % 600 < 2) return kBlack;
        const auto v = static_cast<std::uint8_t>((x - kLeft) * 255 / (kRight - kLeft - 1));
        return {v, v, v};
    }
    if (y >= 1144 && y < 2344) {
        const int col = (x - kLeft) / 620, row = (y - 1144) / 620;
        if ((x - kLeft) % 620 >= 600 || (y - 1144) % 620 >= 600 || col >= 8) return kWhite;
        return kPatchColours[row * 8 + col];
    }
    if (y >= 2384 && y < 2984) return (x - kLeft) % kPitches[section] == 0 ? kBlack : kWhite;
    if (y >= 3024 && y < 3624) return (y - 3024) % kPitches[section] == 0 ? kBlack : kWhite;
    if (y >= 3664 && y < 4864) {
        if ((x - y + 97 * 100) % 97 == 0) return kBlack;
        return kCheckerColours[((x - kLeft) / 64 + 2 * ((y - 3664) / 64)) % 6];
    }
    if (y >= 4904 && y < 6904)
        return {static_cast<std::uint8_t>((x / 16) & 255), static_cast<std::uint8_t>((y / 8) & 255),
                static_cast<std::uint8_t>(255 - (x & 255))};
    return kWhite;
}

// Rows are rendered when asked for into a few row buffers used in turn, so the chart costs the
// same little memory whatever part of it a scan reads: the document lies on the glass, not in
// the host's memory.
class ChartPage : public Page {
public:
    ChartPage() : Page(kWidth, kHeight) {
        for (Slot& slot : slots_) slot.rows.resize(3 * stride());
    }

    const std::uint8_t* row(int colour, int y) override {
        for (const Slot& slot : slots_)
            if (slot.y == y) return slot.rows.data() + colour * stride();
        Slot& slot = slots_[next_];
        next_ = (next_ + 1) % kRowsKept;
        render(y, slot);
        return slot.rows.data() + colour * stride();
    }

private:
    struct Slot {
        int y = -1;
        std::vector<std::uint8_t> rows;  // red, green, blue, each width + 2 sentinels
    };

    std::size_t stride() const { return static_cast<std::size_t>(width_) + 2; }

    void render(int y, Slot& slot) {
        std::uint8_t* rows[3] = {slot.rows.data(), slot.rows.data() + stride(),
                                 slot.rows.data() + 2 * stride()};
        for (int x = 0; x < width_; ++x) {
            const Rgb p = chartPixel(x, y);
            rows[0][x] = p.r;
            rows[1][x] = p.g;
            rows[2][x] = p.b;
        }
        for (auto* r : rows) {
            r[width_] = 255;
            r[width_ + 1] = 0;
        }
        slot.y = y;
    }

    std::array<Slot, kRowsKept> slots_;
    int next_ = 0;
};

}  // namespace

std::unique_ptr<Page> makeChartPage() { return std::make_unique<ChartPage>(); }

}  // namespace vscan
