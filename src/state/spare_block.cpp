// Big working blocks kept between the scans of a session instead of given back each time.
#include "state/spare_block.h"

#include <array>
#include <new>

namespace rmspi {

namespace {

// Every SpareBlock of the library, registered while static objects are constructed. Plain
// zero-initialised storage, so it is ready before any constructor runs.
constexpr std::size_t kMostBlocks = 8;
std::array<SpareBlock*, kMostBlocks> registry{};
std::size_t registered = 0;

}  // namespace

SpareBlock::SpareBlock(std::size_t bytes) : bytes_(bytes) {
    if (registered < registry.size()) registry[registered++] = this;
}

SpareBlock::~SpareBlock() {
    release();
    for (SpareBlock*& entry : registry)
        if (entry == this) entry = nullptr;
}

std::uint8_t* SpareBlock::take() {
    std::uint8_t* block = kept_.exchange(nullptr, std::memory_order_acq_rel);
    return block != nullptr ? block : new (std::nothrow) std::uint8_t[bytes_];
}

void SpareBlock::give(std::uint8_t* block) {
    if (block == nullptr) return;
    std::uint8_t* none = nullptr;
    if (!kept_.compare_exchange_strong(none, block, std::memory_order_acq_rel)) delete[] block;
}

void SpareBlock::release() { delete[] kept_.exchange(nullptr, std::memory_order_acq_rel); }

void ReleaseSpareBlocks() {
    for (SpareBlock* block : registry)
        if (block != nullptr) block->release();
}

}  // namespace rmspi
