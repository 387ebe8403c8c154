// The per-scan buffers: line ring, per-pixel correction tables and 48-bit white sums.
#include "pipeline/scan_buffers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "state/spare_block.h"

namespace rmspi::pipeline {

namespace {

constexpr std::size_t kTableBytes = 256;
constexpr std::size_t kTablesPerColour = kMaxRawLinePixels;
constexpr std::size_t kTableBlockBytes = 3 * kTablesPerColour * kTableBytes;  // 3,932,160

void fillIdentity(std::uint8_t* block) {
    for (std::size_t v = 0; v < kTableBytes; ++v) block[v] = static_cast<std::uint8_t>(v);
    // Doubling copies: a few large copies instead of 15,359 small ones.
    for (std::size_t done = kTableBytes; done < kTableBlockBytes;) {
        const std::size_t next = std::min(done, kTableBlockBytes - done);
        std::memcpy(block + done, block, next);
        done += next;
    }
}

template <typename Table>
void clearPointers(Table& table) {
    table.fill(nullptr);
}

// The two big blocks, kept between the scans of a session.
SpareBlock spareTables(kTableBlockBytes);
SpareBlock spareRing(kRingBytes);

void releaseWhiteSums(ScannerState& state) {
    delete[] state.redNorm;
    delete[] state.greenNorm;
    delete[] state.blueNorm;
    state.redNorm = nullptr;
    state.greenNorm = nullptr;
    state.blueNorm = nullptr;
}

}  // namespace

std::uint8_t* AllocateScanBuffers(LutTable& redLut, LutTable& greenLut, LutTable& blueLut,
                                  SlotTable& redLines, SlotTable& greenLines,
                                  SlotTable& blueLines) {
    std::uint8_t* tables = redLut[0];
    if (tables == nullptr) tables = spareTables.take();
    if (tables != nullptr) {
        fillIdentity(tables);
        for (std::size_t p = 0; p < kTablesPerColour; ++p) {
            redLut[p] = tables + p * kTableBytes;
            greenLut[p] = tables + (kTablesPerColour + p) * kTableBytes;
            blueLut[p] = tables + (2 * kTablesPerColour + p) * kTableBytes;
        }
    }

    std::uint8_t* ring = redLines[0];
    if (ring == nullptr) ring = spareRing.take();
    if (ring == nullptr || tables == nullptr) {
        // The caller keeps no ring when this fails, so a ring we own must not stay behind.
        if (ring != nullptr && ring != redLines[0]) spareRing.give(ring);
        return nullptr;
    }
    for (std::size_t s = 0; s < kRingSlots; ++s) {
        redLines[s] = ring + s * kMaxRawLinePixels;
        greenLines[s] = ring + kPlaneBytes + s * kMaxRawLinePixels;
        blueLines[s] = ring + 2 * kPlaneBytes + s * kMaxRawLinePixels;
    }
    return ring;
}

bool AllocateWhiteSums(ScannerState& state, std::uint16_t pixels) {
    releaseWhiteSums(state);
    // At least one entry each, so that an empty window still has valid arrays.
    const std::size_t count = pixels == 0 ? 1 : pixels;
    state.redNorm = new (std::nothrow) std::uint32_t[count]();
    state.greenNorm = new (std::nothrow) std::uint32_t[count]();
    state.blueNorm = new (std::nothrow) std::uint32_t[count]();
    if (state.redNorm == nullptr || state.greenNorm == nullptr || state.blueNorm == nullptr) {
        releaseWhiteSums(state);
        return false;
    }
    return true;
}

void ResetShadingNumbers(ScannerState& state) {
    state.redShading.resetToIdentity();
    state.greenShading.resetToIdentity();
    state.blueShading.resetToIdentity();
}

void ReleaseScanBuffers(ScannerState& state) {
    spareTables.give(state.redLut[0]);  // the one block of all 15,360 tables
    clearPointers(state.redLut);
    clearPointers(state.greenLut);
    clearPointers(state.blueLut);

    // The slot tables point into the ring as well; either names the block.
    spareRing.give(state.lineRing != nullptr ? state.lineRing : state.redLines[0]);
    state.lineRing = nullptr;
    clearPointers(state.redLines);
    clearPointers(state.greenLines);
    clearPointers(state.blueLines);

    ResetShadingNumbers(state);

    if (state.ownsGammaTable == 1) delete[] state.gammaTable;
    state.gammaTable = nullptr;
    state.ownsGammaTable = 0;

    releaseWhiteSums(state);
}

}  // namespace rmspi::pipeline
