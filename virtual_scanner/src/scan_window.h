// Scan window checks and the selection of pixels and lines, with the accumulator rules that
// the library's line-selection table uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "virtual_scanner/virtual_scanner.h"

namespace vscan {

inline constexpr int kBaseResolution = 600;

// Empty when the window's fields agree with each other and the window lies on the sensor and
// the bed with at least one line, else why not.
std::string windowProblem(const ScanWindow& window);

// Offsets from the x origin of the `linePixels` pixels a raw line carries at `xResolution`:
// every pixel where the accumulator (starting at 600 - xResolution, + xResolution per sensor
// pixel) reaches 600, plus the forced last pixel. `span` receives the sensor pixels spanned.
std::vector<std::uint32_t> selectedPixelOffsets(std::uint32_t xResolution, std::uint32_t linePixels,
                                                std::uint32_t* span);

// Motor lines selected from `yOrigin` at `yResolution` (no forced line), one per next() call,
// going on past the window's span at the same rate.
class LineSelector {
public:
    LineSelector() = default;
    LineSelector(std::uint32_t yOrigin, std::uint32_t yResolution)
        : origin_(yOrigin), resolution_(yResolution), accumulator_(kBaseResolution - yResolution) {}
    std::int64_t next() {
        for (;;) {
            accumulator_ += resolution_;
            const std::int64_t line = base_++;
            if (accumulator_ >= static_cast<std::uint32_t>(kBaseResolution)) {
                accumulator_ -= kBaseResolution;
                return origin_ + line;
            }
        }
    }

private:
    std::int64_t origin_ = 0;
    std::uint32_t resolution_ = kBaseResolution;
    std::uint32_t accumulator_ = 0;
    std::int64_t base_ = 0;
};

}  // namespace vscan
