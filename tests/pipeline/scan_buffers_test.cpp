// Tests of the per-scan buffers: ring layout, identity tables, white sums and their release.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

#include "state/scanner_state.h"
#include "pipeline/scan_buffers.h"

namespace rmspi::pipeline {
namespace {

std::uint8_t* allocate() {
    return AllocateScanBuffers(scanner.redLut, scanner.greenLut, scanner.blueLut,
                               scanner.redLines, scanner.greenLines, scanner.blueLines);
}

class ScanBuffers : public ::testing::Test {
protected:
    void TearDown() override { ReleaseScanBuffers(scanner); }
};

TEST_F(ScanBuffers, SlotsPointIntoThePlanesOfTheRing) {
    scanner.lineRing = allocate();
    ASSERT_NE(scanner.lineRing, nullptr);
    for (int s = 0; s < kRingSlots; ++s) {
        EXPECT_EQ(scanner.redLines[s], scanner.lineRing + s * 5120) << s;
        EXPECT_EQ(scanner.greenLines[s], scanner.lineRing + 512000 + s * 5120) << s;
        EXPECT_EQ(scanner.blueLines[s], scanner.lineRing + 1024000 + s * 5120) << s;
    }
    // The whole block is ours to write: the last byte of the last blue slot included.
    scanner.blueLines[99][5119] = 0x5A;
    EXPECT_EQ(scanner.lineRing[kRingBytes - 1], 0x5A);
}

TEST_F(ScanBuffers, EveryPixelHasItsOwnIdentityTablePerColour) {
    scanner.lineRing = allocate();
    ASSERT_NE(scanner.lineRing, nullptr);
    std::set<const std::uint8_t*> tables;
    for (const auto* lut : {&scanner.redLut, &scanner.greenLut, &scanner.blueLut}) {
        for (int p = 0; p < kMaxRawLinePixels; ++p) {
            const std::uint8_t* table = (*lut)[p];
            ASSERT_NE(table, nullptr);
            tables.insert(table);
            for (int v = 0; v < 256; ++v) ASSERT_EQ(table[v], v) << "pixel " << p;
        }
    }
    EXPECT_EQ(tables.size(), 3u * kMaxRawLinePixels);
    // Tables do not overlap: writing a whole table leaves its neighbours identities.
    std::fill_n(scanner.greenLut[17], 256, std::uint8_t{0});
    EXPECT_EQ(scanner.greenLut[16][255], 255);
    EXPECT_EQ(scanner.greenLut[18][0], 0);
    EXPECT_EQ(scanner.greenLut[18][1], 1);
}

TEST_F(ScanBuffers, ReleaseClearsEveryPointerAndASecondReleaseFreesNothing) {
    scanner.lineRing = allocate();
    ASSERT_NE(scanner.lineRing, nullptr);
    ASSERT_TRUE(AllocateWhiteSums(scanner, 5120));
    auto* gamma = new std::uint16_t[kGammaEntries]();
    scanner.gammaTable = gamma;
    scanner.ownsGammaTable = 1;

    ReleaseScanBuffers(scanner);
    EXPECT_EQ(scanner.lineRing, nullptr);
    for (int s = 0; s < kRingSlots; ++s) {
        EXPECT_EQ(scanner.redLines[s], nullptr);
        EXPECT_EQ(scanner.greenLines[s], nullptr);
        EXPECT_EQ(scanner.blueLines[s], nullptr);
    }
    for (int p = 0; p < kMaxRawLinePixels; ++p) {
        ASSERT_EQ(scanner.redLut[p], nullptr);
        ASSERT_EQ(scanner.greenLut[p], nullptr);
        ASSERT_EQ(scanner.blueLut[p], nullptr);
    }
    EXPECT_EQ(scanner.gammaTable, nullptr);
    EXPECT_EQ(scanner.ownsGammaTable, 0u);
    EXPECT_EQ(scanner.redNorm, nullptr);
    EXPECT_EQ(scanner.greenNorm, nullptr);
    EXPECT_EQ(scanner.blueNorm, nullptr);
    // A second release (a second StopScan) must not free anything again: ASan would report it.
    ReleaseScanBuffers(scanner);
}

TEST_F(ScanBuffers, HostGammaTableIsForgottenButNeverFreed) {
    std::array<std::uint16_t, kGammaEntries> host{};
    host[300] = 44;
    scanner.gammaTable = host.data();
    scanner.ownsGammaTable = 0;
    ReleaseScanBuffers(scanner);  // freeing stack memory would be reported by ASan
    EXPECT_EQ(scanner.gammaTable, nullptr);
    EXPECT_EQ(host[300], 44);
}

TEST_F(ScanBuffers, BuffersOfAnUnreleasedScanAreTakenOverAsIdentities) {
    std::uint8_t* ring = allocate();
    ASSERT_NE(ring, nullptr);
    scanner.lineRing = ring;
    scanner.redLut[5][7] = 99;
    std::uint8_t* const table = scanner.redLut[5];
    // A second allocation without a release: nothing leaks (ASan) and the tables are
    // identities again.
    scanner.lineRing = allocate();
    EXPECT_EQ(scanner.lineRing, ring);
    EXPECT_EQ(scanner.redLut[5], table);
    EXPECT_EQ(scanner.redLut[5][7], 7);
}

TEST_F(ScanBuffers, WhiteSumsStartAtZeroAndAreReplacedNotLeaked) {
    ASSERT_TRUE(AllocateWhiteSums(scanner, 2560));
    for (std::uint32_t* sums : {scanner.redNorm, scanner.greenNorm, scanner.blueNorm}) {
        ASSERT_NE(sums, nullptr);
        EXPECT_EQ(sums[0], 0);
        EXPECT_EQ(sums[2559], 0);
    }
    scanner.redNorm[0] = 1;
    ASSERT_TRUE(AllocateWhiteSums(scanner, 64));
    EXPECT_EQ(scanner.redNorm[0], 0);
    EXPECT_EQ(scanner.redNorm[63], 0);
}

}  // namespace
}  // namespace rmspi::pipeline
