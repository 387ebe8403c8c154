// Bulk reader against a scripted kernel driver: pool refills, transfer sizes, splits, late reads.
#include "usb/bulk_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"
#include "usb/cancel_token.h"
#include "usb/transfer.h"

namespace {

using rmspi::usb::BulkReader;
using rmspi::usb::CancelToken;
using rmspi::usb::DeviceHandle;
using rmspi::usb::IoStatus;
using rmspi::usb::OverlappedRead;
using rmspi::usb::TransferStatus;

constexpr DeviceHandle kDevice = 7;

// A driver whose reads complete at once from an endless byte stream (byte k of the stream
// is streamByte(k)), except the reads it is told to hold or to cut short. Held reads stay
// pending until cancelled (completing Cancelled); the fake remembers every read it was asked
// for.
class ScriptedDriver : public rmspi::usb::KernelDriver {
public:
    static std::uint8_t streamByte(std::uint64_t k) {
        return static_cast<std::uint8_t>((k * 131 + k / 251) & 0xFF);
    }

    std::vector<std::uint32_t> asked;  // length of every started read, in order
    int cancels = 0;
    std::optional<std::size_t> holdFrom;          // reads with this index and later stay pending
    std::optional<std::size_t> shortRead;         // this read completes with `shortBy` fewer bytes
    std::uint32_t shortBy = 7;
    std::optional<std::size_t> refuseFrom;        // reads with this index and later fail to start

    rmspi::usb::EnumStatus interfacePath(std::uint32_t, std::string&) override {
        return rmspi::usb::EnumStatus::NoMoreItems;
    }
    DeviceHandle open(const std::string&, bool) override { return rmspi::usb::kInvalidHandle; }
    bool close(DeviceHandle) override { return true; }
    IoStatus ioControl(DeviceHandle, std::uint32_t, const void*, std::uint32_t, void*,
                       std::uint32_t, std::uint32_t*) override {
        return IoStatus::Failed;
    }

    IoStatus startRead(DeviceHandle handle, void* buffer, std::uint32_t length,
                       OverlappedRead& read) override {
        EXPECT_EQ(handle, kDevice);
        const std::size_t index = asked.size();
        if (refuseFrom && index >= *refuseFrom) return IoStatus::Failed;
        // As a new overlapped operation does: the reused record reads "not completed" again.
        read.completed.store(0, std::memory_order_relaxed);
        read.transferred = 0;
        read.status = IoStatus::Failed;
        read.event.reset();
        asked.push_back(length);
        if (holdFrom && index >= *holdFrom) {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(&read);
            return IoStatus::Ok;
        }
        std::uint32_t got = length;
        if (shortRead && index == *shortRead) got = length - shortBy;
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        for (std::uint32_t i = 0; i < got; ++i) bytes[i] = streamByte(streamPosition_ + i);
        streamPosition_ += got;
        complete(read, IoStatus::Ok, got);
        return IoStatus::Ok;
    }

    void cancelRead(DeviceHandle, OverlappedRead& read) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (*it == &read) {
                pending_.erase(it);
                ++cancels;
                complete(read, IoStatus::Cancelled, 0);
                return;
            }
        }
    }

    IoStatus overlappedResult(DeviceHandle, OverlappedRead& read, std::uint32_t* transferred,
                              bool wait) override {
        if (read.completed.load(std::memory_order_acquire) == 0) {
            EXPECT_FALSE(wait) << "a read still pending was waited for without a cancel";
            return IoStatus::Failed;
        }
        *transferred = read.transferred;
        return read.status;
    }

    std::size_t pendingReads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }

private:
    static void complete(OverlappedRead& read, IoStatus status, std::uint32_t got) {
        read.transferred = got;
        read.status = status;
        read.completed.store(1, std::memory_order_release);
        read.event.set();
    }

    std::uint64_t streamPosition_ = 0;
    std::mutex mutex_;
    std::vector<OverlappedRead*> pending_;
};

class BulkReaderTest : public ::testing::Test {
protected:
    void SetUp() override { rmspi::testing::setKernelDriver(&driver); }
    void TearDown() override {
        reader.close();
        EXPECT_EQ(driver.pendingReads(), 0u) << "a read was left in flight after the reader closed";
        rmspi::testing::setKernelDriver(nullptr);
        rmspi::testing::setBulkReadTimeoutMs(rmspi::usb::kBulkReadTimeoutMs);
    }

    bool init(std::uint32_t totalBytes, std::uint32_t transferSize, std::int32_t poolSize,
              const CancelToken* cancel = nullptr) {
        return reader.init(kDevice, totalBytes, transferSize, poolSize, cancel);
    }

    // Reads `length` bytes and checks they continue the stream at `offset`.
    void expectStreamRead(std::uint32_t length, std::uint64_t offset) {
        std::vector<std::uint8_t> out(length, 0xEE);
        std::uint32_t delivered = 0;
        ASSERT_TRUE(reader.readImageBytes(out.data(), length, &delivered));
        EXPECT_EQ(delivered, length);
        for (std::uint32_t i = 0; i < length; ++i)
            ASSERT_EQ(out[i], ScriptedDriver::streamByte(offset + i)) << "byte " << i;
    }

    ScriptedDriver driver;
    // The scan's cancel, as a run holds it: it outlives the reader's reads.
    CancelToken cancel;
    // Declared after the driver and the token: it goes first, with every read it started.
    BulkReader reader;
};

TEST_F(BulkReaderTest, PoolOfFiveRefillsUntilTheLastTransfer) {
    ASSERT_TRUE(init(10 * 5120, 5120, 5));
    EXPECT_TRUE(driver.asked.empty()) << "reads start with the first delivery, not before";
    // Reads started after each whole-transfer delivery: 5 at the first fetch plus one refill
    // for each of fetches 0..4, none after.
    const std::size_t startedAfter[10] = {6, 7, 8, 9, 10, 10, 10, 10, 10, 10};
    for (int k = 0; k < 10; ++k) {
        expectStreamRead(5120, static_cast<std::uint64_t>(k) * 5120);
        EXPECT_EQ(driver.asked.size(), startedAfter[k]) << "after fetch " << k;
    }
    EXPECT_EQ(driver.asked, std::vector<std::uint32_t>(10, 5120));
    std::uint8_t extra[64];
    std::uint32_t delivered = 99;
    EXPECT_FALSE(reader.readImageBytes(extra, 64, &delivered))
        << "a delivery past the scan's last transfer must fail, not wait";
    EXPECT_EQ(delivered, 0u);
}

TEST_F(BulkReaderTest, SmallScanShrinksThePoolAndAsksForTheRaisedRemainder) {
    // 12345 bytes: two whole transfers and 2105 bytes raised to 2112.
    ASSERT_TRUE(init(12345, 5120, 5));
    expectStreamRead(5120, 0);
    EXPECT_EQ(driver.asked, (std::vector<std::uint32_t>{5120, 5120, 2112}));
    expectStreamRead(5120, 5120);
    // The last transfer carries 2112 bytes; the scan wants the first 2105 of them.
    expectStreamRead(2105, 10240);
    EXPECT_EQ(driver.asked.size(), 3u);
}

TEST_F(BulkReaderTest, TransferSizesOtherThanTheReadAskedForFailTheDelivery) {
    struct Case {
        const char* name;
        std::size_t shortRead;    // index of the read that comes up short
        std::uint32_t shortBy;
        int failingDelivery;      // which whole-transfer delivery fails (-1 none)
    };
    const Case cases[] = {
        {"last transfer 2105 of 2112", 2, 7, 2},
        {"first transfer 2112 of 5120", 0, 5120 - 2112, 0},
        {"middle transfer one byte short", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriver fresh;
        fresh.shortRead = c.shortRead;
        fresh.shortBy = c.shortBy;
        rmspi::testing::setKernelDriver(&fresh);
        BulkReader own;
        ASSERT_TRUE(own.init(kDevice, 12345, 5120, 5, nullptr));
        std::vector<std::uint8_t> out(5120);
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t length = k == 2 ? 2105 : 5120;
            std::uint32_t delivered = 0;
            const bool ok = own.readImageBytes(out.data(), length, &delivered);
            if (k == c.failingDelivery) {
                EXPECT_FALSE(ok) << "delivery " << k;
                EXPECT_EQ(delivered, 0u);
                // A whole transfer of another size is a failure, not a timeout or a cancel.
                EXPECT_EQ(own.lastStatus(), TransferStatus::Failed);
                break;
            }
            EXPECT_TRUE(ok) << "delivery " << k;
        }
        own.close();
        EXPECT_EQ(fresh.pendingReads(), 0u);
        rmspi::testing::setKernelDriver(&driver);
    }
}

TEST_F(BulkReaderTest, ExactTransfersOfBothSizesAreAccepted) {
    ASSERT_TRUE(init(12345, 5120, 5));
    expectStreamRead(5120, 0);
    expectStreamRead(5120, 5120);
    expectStreamRead(2112, 10240);  // the whole last transfer, padding included
    EXPECT_EQ(reader.lastStatus(), TransferStatus::Completed);
}

TEST_F(BulkReaderTest, DeliveriesSplitAcrossTransfers) {
    ASSERT_TRUE(init(10 * 5120, 5120, 5));
    expectStreamRead(3000, 0);
    // The second delivery takes the last 2120 bytes of the first transfer and the first 880
    // of the second.
    expectStreamRead(3000, 3000);
    expectStreamRead(3000, 6000);
    expectStreamRead(1240, 9000);  // ends exactly on the second transfer's end
    expectStreamRead(5120, 10240);
}

TEST_F(BulkReaderTest, LateTransferIsCancelledAndFailsTheDelivery) {
    rmspi::testing::setBulkReadTimeoutMs(50);
    driver.holdFrom = 2;  // the third transfer never arrives
    ASSERT_TRUE(init(10 * 5120, 5120, 5));
    expectStreamRead(5120, 0);
    expectStreamRead(5120, 5120);
    const int cancelsBefore = driver.cancels;
    std::vector<std::uint8_t> out(5120);
    std::uint32_t delivered = 0;
    EXPECT_FALSE(reader.readImageBytes(out.data(), 5120, &delivered));
    EXPECT_EQ(driver.cancels, cancelsBefore + 1) << "the late read is cancelled before its result";
    EXPECT_EQ(reader.lastStatus(), TransferStatus::TimedOut);
    // Closing cancels the reads still held after its grace wait; TearDown checks none is left.
}

TEST_F(BulkReaderTest, SplitDeliveryReportsTheBytesCopiedBeforeAFailedFetch) {
    rmspi::testing::setBulkReadTimeoutMs(50);
    driver.holdFrom = 1;
    ASSERT_TRUE(init(10 * 5120, 5120, 5));
    expectStreamRead(3000, 0);
    std::vector<std::uint8_t> out(3000);
    std::uint32_t delivered = 0;
    EXPECT_FALSE(reader.readImageBytes(out.data(), 3000, &delivered));
    EXPECT_EQ(delivered, 2120u);
    for (std::uint32_t i = 0; i < delivered; ++i)
        ASSERT_EQ(out[i], ScriptedDriver::streamByte(3000 + i));
}

TEST_F(BulkReaderTest, ReadsTheDriverRefusesFailAtOnceInsteadOfWaiting) {
    driver.refuseFrom = 1;  // e.g. the device went away after the first read started
    ASSERT_TRUE(init(10 * 5120, 5120, 5));
    const std::uint64_t before = rmspi::platform::monotonicMs();
    expectStreamRead(5120, 0);
    std::vector<std::uint8_t> out(5120);
    std::uint32_t delivered = 0;
    EXPECT_FALSE(reader.readImageBytes(out.data(), 5120, &delivered));
    EXPECT_EQ(reader.lastStatus(), TransferStatus::Failed);
    // Only catches a wait for the 30 s read limit on a read that never started.
    EXPECT_LT(rmspi::platform::monotonicMs() - before, 20000u);
}

TEST_F(BulkReaderTest, CloseCancelsReadsStillInFlight) {
    driver.holdFrom = 0;  // nothing ever arrives
    ASSERT_TRUE(init(10 * 5120, 5120, 5));
    rmspi::testing::setBulkReadTimeoutMs(20);
    std::vector<std::uint8_t> out(5120);
    std::uint32_t delivered = 0;
    EXPECT_FALSE(reader.readImageBytes(out.data(), 5120, &delivered));
    EXPECT_EQ(driver.pendingReads(), 4u);
    reader.close();
    EXPECT_EQ(driver.pendingReads(), 0u);
    EXPECT_EQ(driver.cancels, 5);
}

// The scan's cancel token replaces the reader's stop flag: cancelled while the reader waits
// for a transfer, the wait ends at once (not at the read limit), the reads in flight are
// cancelled, and the delivery fails as cancelled.
TEST_F(BulkReaderTest, CancelTokenEndsTheWaitForATransferAtOnce) {
    driver.holdFrom = 1;  // the first transfer arrives, nothing after it
    ASSERT_TRUE(init(10 * 5120, 5120, 5, &cancel));
    expectStreamRead(5120, 0);
    std::uint64_t cancelledAt = 0;
    const std::uint64_t before = rmspi::platform::monotonicMs();
    rmspi::test::TestThread canceller([&] {
        // On the simulated clock this pause ends only while the reader waits.
        rmspi::platform::sleepMs(10);
        cancelledAt = rmspi::platform::monotonicMs();
        EXPECT_TRUE(cancel.cancel());
    });
    std::vector<std::uint8_t> out(5120);
    std::uint32_t delivered = 99;
    EXPECT_FALSE(reader.readImageBytes(out.data(), 5120, &delivered));
    const std::uint64_t after = rmspi::platform::monotonicMs();
    canceller.join();
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(reader.lastStatus(), TransferStatus::Cancelled);
    EXPECT_GE(after, cancelledAt);
    // Far below the 30 s read limit and the 100 ms the reader may wait for a later transfer.
    EXPECT_LT(after - before, 100u) << "the wait did not end with the cancel";
    EXPECT_EQ(driver.pendingReads(), 0u) << "the cancel reaches every read in flight";
    EXPECT_EQ(driver.cancels, 5);
}

TEST_F(BulkReaderTest, CancelledTokenStartsNoReadAndFailsAtOnce) {
    ASSERT_TRUE(cancel.cancel());
    ASSERT_TRUE(init(10 * 5120, 5120, 5, &cancel));
    const std::uint64_t before = rmspi::platform::monotonicMs();
    std::vector<std::uint8_t> out(5120, 0xEE);
    std::uint32_t delivered = 99;
    EXPECT_FALSE(reader.readImageBytes(out.data(), 5120, &delivered));
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(reader.lastStatus(), TransferStatus::Cancelled);
    EXPECT_TRUE(driver.asked.empty()) << "a cancelled scan sends no read";
    EXPECT_LT(rmspi::platform::monotonicMs() - before, 100u);
}

TEST_F(BulkReaderTest, ArgumentsThatDescribeNoScan) {
    EXPECT_FALSE(init(5120, 5120, 0));
    EXPECT_FALSE(init(5120, 5120, rmspi::usb::kMaxPoolSize + 1));
    EXPECT_FALSE(init(5120, 0, 5));
    EXPECT_TRUE(init(5120 * 60, 5120, rmspi::usb::kMaxPoolSize));

    // An empty scan: zero-byte deliveries succeed and nothing is read.
    ASSERT_TRUE(init(0, 0, 5));
    std::uint8_t byte = 0x5A;
    std::uint32_t delivered = 9;
    EXPECT_TRUE(reader.readImageBytes(&byte, 0, &delivered));
    EXPECT_EQ(delivered, 0u);
    EXPECT_FALSE(reader.readImageBytes(&byte, 1, &delivered));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_TRUE(driver.asked.empty());
}

TEST_F(BulkReaderTest, DeliveryLongerThanATransferIsRefused) {
    ASSERT_TRUE(init(4 * 1024, 1024, 5));
    std::vector<std::uint8_t> out(2048, 0xEE);
    std::uint32_t delivered = 1;
    EXPECT_FALSE(reader.readImageBytes(out.data(), 2048, &delivered));
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(BulkReaderTest, ReadBulkOnceReadsOneLineOrCancelsWhenLate) {
    rmspi::usb::Transfer transfer;
    std::vector<std::uint8_t> out(640, 0);
    std::uint32_t transferred = 0;
    ASSERT_TRUE(rmspi::usb::readBulkOnce(transfer, kDevice, out.data(), 640, &transferred, nullptr));
    EXPECT_EQ(transferred, 640u);
    EXPECT_EQ(out[5], ScriptedDriver::streamByte(5));

    driver.shortRead = 1;
    EXPECT_TRUE(rmspi::usb::readBulkOnce(transfer, kDevice, out.data(), 640, &transferred, nullptr));
    EXPECT_EQ(transferred, 640u - driver.shortBy) << "the caller sees the short count";

    rmspi::testing::setBulkReadTimeoutMs(30);
    driver.holdFrom = 2;
    EXPECT_FALSE(rmspi::usb::readBulkOnce(transfer, kDevice, out.data(), 640, &transferred, nullptr));
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(transfer.status(), TransferStatus::TimedOut);
    EXPECT_EQ(driver.pendingReads(), 0u) << "a late single read is cancelled before it returns";
    EXPECT_EQ(driver.cancels, 1);
}

TEST_F(BulkReaderTest, ReadBulkOnceEndsAtOnceWhenCancelled) {
    driver.holdFrom = 0;  // the read never arrives by itself
    rmspi::usb::Transfer transfer;
    std::vector<std::uint8_t> out(640, 0);
    std::uint32_t transferred = 99;
    rmspi::test::TestThread canceller([&] {
        while (driver.pendingReads() < 1) rmspi::platform::sleepMs(1);
        EXPECT_TRUE(cancel.cancel());
    });
    const std::uint64_t before = rmspi::platform::monotonicMs();
    EXPECT_FALSE(rmspi::usb::readBulkOnce(transfer, kDevice, out.data(), 640, &transferred, &cancel));
    EXPECT_LT(rmspi::platform::monotonicMs() - before, 100u) << "the wait did not end with the cancel";
    canceller.join();
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(transfer.status(), TransferStatus::Cancelled);
    EXPECT_EQ(driver.pendingReads(), 0u);
    EXPECT_EQ(driver.cancels, 1);

    // Once cancelled, the next line's read is not even started.
    const std::size_t asked = driver.asked.size();
    EXPECT_FALSE(rmspi::usb::readBulkOnce(transfer, kDevice, out.data(), 640, &transferred, &cancel));
    EXPECT_EQ(transfer.status(), TransferStatus::Cancelled);
    EXPECT_EQ(driver.asked.size(), asked);
}

}  // namespace
