// Streams image data from the data pipe with several overlapped reads in flight.
#include "usb/bulk_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rmspi::usb {

std::atomic<std::uint32_t> bulkReadTimeoutMs{kBulkReadTimeoutMs};

namespace {

// A read still in flight when the reader closes gets this long to finish on its own before
// it is cancelled.
constexpr std::uint32_t kCloseWaitMs = 500;
// Longest a fetch waits for a later transfer of the pool before it waits for its own.
constexpr std::uint32_t kSeveralWaitMs = 100;

}  // namespace

// One read of the pool with the buffer it fills.
struct BulkReader::PoolRead {
    explicit PoolRead(std::uint32_t capacity)
        : buffer(capacity != 0 ? new (std::nothrow) std::uint8_t[capacity]() : nullptr) {}
    std::unique_ptr<std::uint8_t[]> buffer;
    Transfer transfer;
};

BulkReader::BulkReader() = default;

BulkReader::~BulkReader() { close(); }

void BulkReader::release() {
    // Destroying a transfer completes (cancelling if need be) whatever it still has in flight.
    pool_.clear();
    currentTransfer_.reset();
    transferCount_ = 0;
    transfersTaken_ = 0;
    readPosition_ = 0;
    needFetch_ = true;
    firstFetch_ = true;
    allInPool_ = false;
}

bool BulkReader::init(DeviceHandle device, std::uint32_t totalBytes, std::uint32_t transferSize,
                      std::int32_t poolSize, const CancelToken* cancel) {
    release();
    if (poolSize < 1 || poolSize > kMaxPoolSize) return false;
    if (transferSize == 0 && totalBytes != 0) return false;

    device_ = device;
    cancel_ = cancel;
    lastStatus_ = TransferStatus::Completed;
    transferSize_ = transferSize;
    poolSize_ = poolSize;
    if (transferSize == 0) {
        transferCount_ = 0;
        lastTransferSize_ = 0;
        return true;  // nothing to read: every delivery is of 0 bytes
    }
    transferCount_ = totalBytes / transferSize;
    const std::uint32_t remainder = totalBytes % transferSize;
    if (remainder != 0) {
        lastTransferSize_ = (remainder + 63u) & ~63u;
        ++transferCount_;
    } else {
        lastTransferSize_ = transferSize;
    }
    // A remainder raised to 64 may pass a transfer size that is not a multiple of 64; the
    // pool buffers hold transferSize bytes, so the last read never asks for more.
    lastTransferSize_ = std::min(lastTransferSize_, transferSize);

    try {
        pool_.reserve(static_cast<std::size_t>(poolSize));
        for (std::int32_t i = 0; i < poolSize; ++i) {
            auto read = std::make_unique<PoolRead>(transferSize);
            if (!read->buffer) throw std::bad_alloc();
            pool_.push_back(std::move(read));
        }
        currentTransfer_.reset(new std::uint8_t[transferSize]());
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    return true;
}

// When the transfer to take has not arrived yet, waits (at most kSeveralWaitMs) for the one
// that arrives poolSize - 2 transfers after it instead: transfers arrive in order, so the
// next fetches then find theirs without waiting, one wake-up for several lines instead of one
// per line, and one read stays in flight meanwhile so that the bus does not idle. The
// transfer's own wait follows as before, bounded by the read limit.
void BulkReader::awaitSeveral(PoolRead& slot) {
    if (slot.transfer.completed()) return;
    const std::int64_t remaining =
        static_cast<std::int64_t>(transferCount_) - transfersTaken_ - 1;  // after this one
    const std::int64_t ahead = std::min<std::int64_t>(poolSize_ - 2, remaining);
    if (ahead <= 0) return;
    PoolRead& later = *pool_[static_cast<std::size_t>((transfersTaken_ + ahead) % poolSize_)];
    (void)later.transfer.awaitCompletion(kSeveralWaitMs);
}

bool BulkReader::fetchTransfer() {
    if (transferSize_ == 0 || static_cast<std::uint32_t>(transfersTaken_) >= transferCount_)
        return false;  // the scan has no transfer left

    const auto start = [this](PoolRead& read, std::uint32_t length) {
        // A read the driver refuses leaves its slot idle; fetching it fails at once.
        (void)read.transfer.submit({device_, read.buffer.get(), length,
                                    bulkReadTimeoutMs.load(std::memory_order_relaxed), cancel_,
                                    TransferTag::Image});
    };
    if (firstFetch_) {
        if (transferCount_ <= static_cast<std::uint32_t>(poolSize_)) {
            poolSize_ = static_cast<std::int32_t>(transferCount_);
            allInPool_ = true;
        }
        for (std::int32_t i = 0; i < poolSize_; ++i) {
            const bool last = allInPool_ && i == poolSize_ - 1;
            start(*pool_[static_cast<std::size_t>(i)], last ? lastTransferSize_ : transferSize_);
        }
        firstFetch_ = false;
    }

    PoolRead& slot = *pool_[static_cast<std::size_t>(transfersTaken_ % poolSize_)];
    awaitSeveral(slot);
    const TransferStatus status = slot.transfer.finish();
    // Only a transfer of exactly the size its read asked for is taken; anything else would
    // hand stale bytes on as image data.
    if (!slot.transfer.complete()) {
        lastStatus_ = status == TransferStatus::Completed ? TransferStatus::Failed : status;
        return false;
    }

    std::memcpy(currentTransfer_.get(), slot.buffer.get(), transferSize_);
    needFetch_ = false;

    // Refill the slot with the transfer poolSize places further on.
    const std::int64_t next = static_cast<std::int64_t>(transfersTaken_) + 1;
    const std::int64_t lastRefill =
        static_cast<std::int64_t>(transferCount_) - static_cast<std::int64_t>(poolSize_);
    if (next < lastRefill)
        start(slot, transferSize_);
    else if (next == lastRefill)
        start(slot, lastTransferSize_);

    ++transfersTaken_;
    return true;
}

bool BulkReader::readImageBytes(std::uint8_t* destination, std::uint32_t length,
                                std::uint32_t* delivered) {
    std::uint32_t copied = 0;
    auto report = [&](bool ok) {
        if (delivered != nullptr) *delivered = copied;
        return ok;
    };
    if (length == 0) return report(true);
    if (length > transferSize_ || !currentTransfer_) return report(false);

    if (needFetch_ && !fetchTransfer()) return report(false);

    const std::uint8_t* current = currentTransfer_.get();
    if (readPosition_ + length > transferSize_) {
        const std::uint32_t rest = transferSize_ - readPosition_;
        std::memcpy(destination, current + readPosition_, rest);
        copied = rest;
        // The rest of this transfer is handed on: a failed fetch leaves nothing to resume.
        readPosition_ = 0;
        needFetch_ = true;
        if (!fetchTransfer()) return report(false);
        const std::uint32_t missing = length - rest;
        std::memcpy(destination + rest, currentTransfer_.get(), missing);
        copied = length;
        readPosition_ = missing;
    } else if (readPosition_ + length < transferSize_) {
        std::memcpy(destination, current + readPosition_, length);
        copied = length;
        readPosition_ += length;
    } else {
        std::memcpy(destination, current + readPosition_, length);
        copied = length;
        readPosition_ = 0;
        needFetch_ = true;
    }
    return report(true);
}

void BulkReader::close() {
    for (auto& read : pool_) {
        if (read) (void)read->transfer.finishWithin(kCloseWaitMs);
    }
    release();
}

bool readBulkOnce(Transfer& transfer, DeviceHandle device, std::uint8_t* destination,
                  std::uint32_t length, std::uint32_t* transferred, const CancelToken* cancel) {
    if (transfer.submit({device, destination, length,
                         bulkReadTimeoutMs.load(std::memory_order_relaxed), cancel,
                         TransferTag::Image}))
        (void)transfer.finish();
    if (transferred != nullptr) *transferred = transfer.transferred();
    return transfer.status() == TransferStatus::Completed;
}

}  // namespace rmspi::usb
