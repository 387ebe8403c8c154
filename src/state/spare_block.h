// Big working blocks kept between the scans of a session instead of given back each time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace rmspi {

// One block of a fixed size that a scan takes and gives back. Every page of a freshly
// allocated block has to be mapped in by the system when it is first touched, which can cost
// StartScan more than all its own work; a block given back is kept for the next scan of the
// session instead. ReleaseSpareBlocks hands them all back to the heap (the scanner is
// closed), and so does unloading the library. Any thread: a scan's blocks are given back by
// whichever thread lets go of the scan last. Declare at namespace scope.
class SpareBlock {
public:
    explicit SpareBlock(std::size_t bytes);
    ~SpareBlock();
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;

    // The kept block when there is one, else a new one; null when memory runs out. Its
    // contents are whatever the last user left.
    std::uint8_t* take();
    // Keeps `block` (one of `bytes` bytes, or null) for the next take, or frees it when a
    // block is already kept.
    void give(std::uint8_t* block);
    // Frees the kept block.
    void release();

private:
    std::size_t bytes_;
    std::atomic<std::uint8_t*> kept_{nullptr};
};

// Frees the kept block of every SpareBlock.
void ReleaseSpareBlocks();

// The two big blocks of a scan run, kept between the scans of a session: every page of a
// fresh block would have to be mapped in again at each StartScan.
extern SpareBlock spareTableBlock;  // the correction tables (kTableBlockBytes)
extern SpareBlock spareRingBlock;   // the line ring (kRingBytes)

}  // namespace rmspi
