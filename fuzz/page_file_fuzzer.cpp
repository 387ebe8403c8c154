// Fuzz target: page image files of the virtual scanner (PNG through libpng, PNM P2/P3/P5/P6).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = rmspi::fuzz::writeScratchFile(data, size, ".page");
    std::string error;
    std::unique_ptr<vscan::Page> page = vscan::loadPageFile(path, error);
    if (page == nullptr) return 0;
    // Touch the first and last pixel of every colour and the sentinels a raw line reads.
    unsigned sum = 0;
    for (int colour = 0; colour < 3; ++colour) {
        const std::uint8_t* first = page->row(colour, 0);
        const std::uint8_t* last = page->row(colour, page->height() - 1);
        sum += first[0] + first[page->width() + 1] + last[page->width() - 1] + last[page->width()];
    }
    volatile unsigned keep = sum;
    (void)keep;
    return 0;
}
