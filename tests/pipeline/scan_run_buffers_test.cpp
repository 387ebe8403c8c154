// Tests of a scan run's buffers: ring layout, identity tables, white sums, and what becomes of
// them when the run goes (the spare blocks the next run takes).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>

#include "state/scanner_state.h"
#include "state/spare_block.h"

namespace rmspi {
namespace {

std::shared_ptr<ScanRun> makeRun(std::shared_ptr<const ScanPlan> plan = nullptr) {
    if (!plan) plan = std::make_shared<ScanPlan>();
    return std::make_shared<ScanRun>(std::move(plan), scanner.session.lastResult);
}

TEST(ScanRunBuffers, SlotsPointIntoThePlanesOfTheRing) {
    const auto run = makeRun();
    EXPECT_FALSE(run->hasBuffers());
    ASSERT_TRUE(run->allocateBuffers());
    ASSERT_TRUE(run->hasBuffers());
    ASSERT_NE(run->lineRing, nullptr);
    for (int s = 0; s < kRingSlots; ++s) {
        EXPECT_EQ(run->redLines[s], run->lineRing + s * 5120) << s;
        EXPECT_EQ(run->greenLines[s], run->lineRing + 512000 + s * 5120) << s;
        EXPECT_EQ(run->blueLines[s], run->lineRing + 1024000 + s * 5120) << s;
    }
    // The whole block is ours to write: the last byte of the last blue slot included.
    run->blueLines[99][5119] = 0x5A;
    EXPECT_EQ(run->lineRing[kRingBytes - 1], 0x5A);
}

TEST(ScanRunBuffers, EveryPixelHasItsOwnIdentityTablePerColour) {
    const auto run = makeRun();
    ASSERT_TRUE(run->allocateBuffers());
    std::set<const std::uint8_t*> tables;
    for (int colour = 0; colour < 3; ++colour) {
        const TableArray& lut = run->tables.tables(colour);
        for (int p = 0; p < kMaxRawLinePixels; ++p) {
            const std::uint8_t* table = lut[p];
            ASSERT_NE(table, nullptr);
            tables.insert(table);
            for (int v = 0; v < 256; ++v) ASSERT_EQ(table[v], v) << "colour " << colour << ", pixel " << p;
        }
        // The numbers beside the tables say the same: the flatbed identity.
        const ShadingNumbers& numbers = run->tables.numbers(colour);
        EXPECT_FALSE(numbers.transparency) << colour;
        EXPECT_TRUE(std::all_of(numbers.dark.begin(), numbers.dark.end(),
                                [](float d) { return d == 0.0f; })) << colour;
        EXPECT_TRUE(std::all_of(numbers.factor.begin(), numbers.factor.end(),
                                [](float f) { return f == 1.0f; })) << colour;
    }
    EXPECT_EQ(tables.size(), 3u * kMaxRawLinePixels);
    // Tables do not overlap: writing a whole table leaves its neighbours identities.
    std::fill_n(run->tables.green[17], 256, std::uint8_t{0});
    EXPECT_EQ(run->tables.green[16][255], 255);
    EXPECT_EQ(run->tables.green[18][0], 0);
    EXPECT_EQ(run->tables.green[18][1], 1);
}

TEST(ScanRunBuffers, AFreshRunHasEverySlotEmpty) {
    const auto run = makeRun();
    for (int s = 0; s < kRingSlots; ++s) {
        EXPECT_EQ(run->redSlotEmpty[s].load(), 1) << s;
        EXPECT_EQ(run->greenSlotEmpty[s].load(), 1) << s;
        EXPECT_EQ(run->blueSlotEmpty[s].load(), 1) << s;
    }
}

// What a run holds lives while anyone holds the run (a delivery on another thread after the
// state let go of it), and its two big blocks go back to the spare blocks only when the last
// holder lets go: the next run takes them, the tables identities again and the ring cleared.
TEST(ScanRunBuffers, BlocksOutliveEveryHolderAndGoToTheNextRun) {
    auto run = makeRun();
    ASSERT_TRUE(run->allocateBuffers());
    ASSERT_TRUE(run->whiteSums.allocate(2560));
    std::uint8_t* const ring = run->lineRing;
    std::uint8_t* const tableBlock = run->tables.red[0];
    run->tables.red[5][7] = 99;
    run->tables.blue[kMaxRawLinePixels - 1][255] = 0;
    run->redLines[3][10] = 0x77;
    run->blueLines[99][5119] = 0x5A;

    std::shared_ptr<ScanRun> delivery = run;  // a delivery holding the run
    run.reset();                              // the state lets go
    EXPECT_EQ(delivery->lineRing, ring);
    EXPECT_EQ(delivery->redLines[3][10], 0x77);
    EXPECT_EQ(delivery->tables.red[5][7], 99);
    EXPECT_EQ(delivery->whiteSums.red[2559], 0u);

    // While it is held, another run's blocks are others.
    {
        const auto other = makeRun();
        ASSERT_TRUE(other->allocateBuffers());
        EXPECT_NE(other->lineRing, ring);
        EXPECT_NE(other->tables.red[0], tableBlock);
    }
    delivery.reset();  // the last holder: the blocks go back (ASan reports a second free)

    const auto next = makeRun();
    ASSERT_TRUE(next->allocateBuffers());
    // The blocks the other run gave back were kept first; whichever of the two is taken, it is
    // taken whole and initialised again.
    EXPECT_EQ(next->tables.red[5][7], 7);
    EXPECT_EQ(next->tables.blue[kMaxRawLinePixels - 1][255], 255);
    EXPECT_EQ(next->redLines[3][10], 0);
    EXPECT_EQ(next->blueLines[99][5119], 0);
}

TEST(ScanRunBuffers, TheNextRunTakesTheBlocksTheLastRunGaveBack) {
    std::uint8_t* ring = nullptr;
    std::uint8_t* tableBlock = nullptr;
    {
        const auto run = makeRun();
        ASSERT_TRUE(run->allocateBuffers());
        ring = run->lineRing;
        tableBlock = run->tables.red[0];
        run->tables.red[5][7] = 99;
        run->greenLines[50][100] = 0x33;
    }
    const auto next = makeRun();
    ASSERT_TRUE(next->allocateBuffers());
    EXPECT_EQ(next->lineRing, ring) << "the kept ring was not taken";
    EXPECT_EQ(next->tables.red[0], tableBlock) << "the kept tables were not taken";
    EXPECT_EQ(next->tables.red[5][7], 7);
    EXPECT_EQ(next->greenLines[50][100], 0);

    // Closing the scanner hands the kept blocks back to the heap; a run after it still gets
    // whole, initialised blocks.
    ReleaseSpareBlocks();
    const auto afterClose = makeRun();
    ASSERT_TRUE(afterClose->allocateBuffers());
    EXPECT_EQ(afterClose->tables.green[100][200], 200);
    EXPECT_EQ(afterClose->redLines[0][0], 0);
}

TEST(ScanRunBuffers, SpareBlockKeepsOneBlockAndFreesTheRest) {
    SpareBlock spare(64);
    std::uint8_t* first = spare.take();
    std::uint8_t* second = spare.take();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second) << "nothing was kept, so each take is a new block";
    spare.give(first);
    spare.give(second);  // one is kept already: this one is freed (ASan reports a leak or a double free)
    spare.give(nullptr);
    EXPECT_EQ(spare.take(), first);
    spare.give(first);
    spare.release();
    spare.release();  // nothing kept any more: nothing freed again
    std::uint8_t* fresh = spare.take();
    ASSERT_NE(fresh, nullptr);
    spare.give(fresh);  // freed with the spare block at the end of the test
}

TEST(ScanRunBuffers, HostGammaTableIsNeverFreedWithThePlanOrTheRun) {
    std::array<std::uint16_t, kGammaEntries> host{};
    host[300] = 44;
    {
        auto plan = std::make_shared<ScanPlan>();
        plan->gammaTable = host.data();
        const auto run = makeRun(plan);
        ASSERT_TRUE(run->allocateBuffers());
        EXPECT_EQ(run->plan().gammaTable, host.data());
    }  // freeing stack memory would be reported by ASan
    EXPECT_EQ(host[300], 44);
}

TEST(ScanRunBuffers, WhiteSumsStartAtZeroAndAreReplacedNotLeaked) {
    const auto run = makeRun();
    ASSERT_TRUE(run->whiteSums.allocate(2560));
    EXPECT_EQ(run->whiteSums.pixels, 2560);
    for (int colour = 0; colour < 3; ++colour) {
        const std::uint32_t* sums = run->whiteSums.of(colour);
        ASSERT_NE(sums, nullptr);
        EXPECT_EQ(sums[0], 0u);
        EXPECT_EQ(sums[2559], 0u);
    }
    EXPECT_EQ(run->whiteSums.of(0), run->whiteSums.red.get());
    EXPECT_EQ(run->whiteSums.of(1), run->whiteSums.green.get());
    EXPECT_EQ(run->whiteSums.of(2), run->whiteSums.blue.get());
    run->whiteSums.red[0] = 1;
    ASSERT_TRUE(run->whiteSums.allocate(64));
    EXPECT_EQ(run->whiteSums.pixels, 64);
    EXPECT_EQ(run->whiteSums.red[0], 0u);
    EXPECT_EQ(run->whiteSums.red[63], 0u);
    // An empty window still has arrays to point at.
    ASSERT_TRUE(run->whiteSums.allocate(0));
    for (int colour = 0; colour < 3; ++colour) {
        ASSERT_NE(run->whiteSums.of(colour), nullptr);
        EXPECT_EQ(run->whiteSums.of(colour)[0], 0u);
    }
}

}  // namespace
}  // namespace rmspi
