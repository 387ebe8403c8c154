// Streams image data from the data pipe with several overlapped reads in flight.
#include "usb/bulk_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/never_destroyed.h"

namespace rmspi::usb {

namespace {

// A read still in flight when the reader closes gets this long to finish on its own
// before it is cancelled.
constexpr std::uint32_t kCloseWaitMs = 500;

std::atomic<std::uint32_t> readTimeoutMs{kBulkReadTimeoutMs};
std::atomic<const std::atomic<std::int32_t>*> stopFlag{nullptr};
std::atomic<KernelDriver*> driverOverride{nullptr};

KernelDriver& driver() {
    KernelDriver* chosen = driverOverride.load(std::memory_order_acquire);
    return chosen != nullptr ? *chosen : kernelDriver();
}

// One overlapped read with the buffer it fills. The buffer and the record belong to the
// driver from start() until finish() has returned; finish() is the one place where a read
// is waited for, cancelled when late, and completed, so no buffer is reused or released
// while the driver may still write it.
class BulkRead {
public:
    explicit BulkRead(std::uint32_t capacity)
        : buffer_(capacity != 0 ? new (std::nothrow) std::uint8_t[capacity]() : nullptr) {}
    ~BulkRead() { finish(0); }
    BulkRead(const BulkRead&) = delete;
    BulkRead& operator=(const BulkRead&) = delete;

    bool allocated() const { return buffer_ != nullptr; }
    const std::uint8_t* data() const { return buffer_.get(); }
    std::uint32_t requested() const { return requested_; }

    // Starts a read of `length` (at most the capacity) into `target`, or into the own
    // buffer when `target` is null. False when the driver refused to start it; nothing is
    // in flight then.
    bool start(DeviceHandle device, std::uint32_t length, std::uint8_t* target = nullptr) {
        finish(0);
        // The record is reused for every read, so nothing is allocated per line.
        record_.event.reset();
        record_.completed.store(0, std::memory_order_relaxed);
        record_.transferred = 0;
        record_.succeeded = false;
        device_ = device;
        requested_ = length;
        inFlight_ = driver().startRead(device, target != nullptr ? target : buffer_.get(),
                                       length, record_);
        return inFlight_;
    }

    struct Outcome {
        bool inTime = false;    // completed within the limit
        bool succeeded = false; // the driver reported success
        std::uint32_t transferred = 0;
    };

    // True when the read has completed (false for a read never started); never blocks.
    bool completed() const {
        return inFlight_ && record_.completed.load(std::memory_order_acquire) != 0;
    }

    // Waits up to `timeoutMs` for the read to complete, without taking it. True when it
    // has completed (false too for a read never started).
    bool awaitCompletion(std::uint32_t timeoutMs) {
        return inFlight_ && waitForCompletion(timeoutMs);
    }

    // Waits up to `timeoutMs` for the read, cancels it when it is late, then takes its
    // result. Afterwards nothing is in flight. A read that was never started counts as
    // failed at once.
    Outcome finish(std::uint32_t timeoutMs) {
        Outcome outcome;
        if (!inFlight_) return outcome;
        outcome.inTime = waitForCompletion(timeoutMs);
        KernelDriver& backend = driver();
        if (!outcome.inTime) backend.cancelRead(device_, record_);
        // Completed, by itself or through the cancel, so this does not block.
        outcome.succeeded = backend.overlappedResult(device_, record_, &outcome.transferred, true);
        inFlight_ = false;
        return outcome;
    }

private:
    // Waits for the read's event up to `timeoutMs`, looking at the stop request between
    // slices of kStopCheckMs. True when the read completed in time.
    bool waitForCompletion(std::uint32_t timeoutMs) {
        const std::atomic<std::int32_t>* stop = stopFlag.load(std::memory_order_acquire);
        if (stop == nullptr) return record_.event.wait(timeoutMs);
        const std::uint64_t deadline = platform::monotonicMs() + timeoutMs;
        for (;;) {
            if (stop->load(std::memory_order_acquire) != 0) return record_.event.wait(0);
            const std::uint64_t now = platform::monotonicMs();
            if (now >= deadline) return record_.event.wait(0);
            const auto slice = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(kStopCheckMs, deadline - now));
            if (record_.event.wait(slice)) return true;
        }
    }

    std::unique_ptr<std::uint8_t[]> buffer_;
    OverlappedRead record_;
    DeviceHandle device_ = kInvalidHandle;
    std::uint32_t requested_ = 0;
    bool inFlight_ = false;
};

// The reader's module state: one scan at a time, used by the acquisition thread only.
struct BulkReaderState {
    std::uint32_t transferSize = 0;
    std::int32_t poolSize = 0;
    std::uint32_t transferCount = 0;
    std::uint32_t lastTransferSize = 0;
    std::int32_t transfersTaken = 0;
    std::uint32_t readPosition = 0;
    bool needFetch = true;
    bool firstFetch = true;
    bool allInPool = false;
    std::vector<std::unique_ptr<BulkRead>> pool;
    std::unique_ptr<std::uint8_t[]> currentTransfer;
};

// Never destroyed, like everything the acquisition thread touches: the thread may still be
// reading while the process exits and static objects are torn down.
platform::NeverDestroyed<BulkReaderState> readerState;
BulkReaderState& reader = readerState.get();

// The plain-read mode's single read, kept for the life of the library.
BulkRead& onceRead() {
    static platform::NeverDestroyed<BulkRead> read(0u);
    return read.get();
}

// Longest a fetch waits for a later transfer of the pool before it waits for its own.
constexpr std::uint32_t kSeveralWaitMs = kStopCheckMs;

// When the transfer to take has not arrived yet, waits (at most kSeveralWaitMs) for the one
// that arrives poolSize - 2 transfers after it instead: transfers arrive in order, so the
// next fetches then find theirs without waiting, one wake-up for several lines instead of
// one per line, and one read stays in flight meanwhile so that the bus does not idle. The
// transfer's own wait follows as before, bounded by the read limit.
void awaitSeveral(const BulkReaderState& r, BulkRead& slot) {
    if (slot.completed()) return;
    const std::int64_t remaining =
        static_cast<std::int64_t>(r.transferCount) - r.transfersTaken - 1;  // after this one
    const std::int64_t ahead = std::min<std::int64_t>(r.poolSize - 2, remaining);
    if (ahead <= 0) return;
    BulkRead& later = *r.pool[static_cast<std::size_t>((r.transfersTaken + ahead) % r.poolSize)];
    (void)later.awaitCompletion(kSeveralWaitMs);
}

bool fetchTransfer(DeviceHandle device) {
    BulkReaderState& r = reader;
    if (r.transferSize == 0 || static_cast<std::uint32_t>(r.transfersTaken) >= r.transferCount)
        return false;  // the scan has no transfer left

    if (r.firstFetch) {
        if (r.transferCount <= static_cast<std::uint32_t>(r.poolSize)) {
            r.poolSize = static_cast<std::int32_t>(r.transferCount);
            r.allInPool = true;
        }
        for (std::int32_t i = 0; i < r.poolSize; ++i) {
            const bool last = r.allInPool && i == r.poolSize - 1;
            // A read the driver refuses leaves its slot idle; fetching it fails at once.
            (void)r.pool[static_cast<std::size_t>(i)]->start(
                device, last ? r.lastTransferSize : r.transferSize);
        }
        r.firstFetch = false;
    }

    BulkRead& slot = *r.pool[static_cast<std::size_t>(r.transfersTaken % r.poolSize)];
    awaitSeveral(r, slot);
    const std::uint32_t asked = slot.requested();
    const BulkRead::Outcome outcome = slot.finish(readTimeoutMs.load(std::memory_order_relaxed));
    // Only a transfer of exactly the size its read asked for is taken; anything else would
    // hand stale bytes on as image data.
    if (!outcome.inTime || !outcome.succeeded || outcome.transferred != asked) return false;

    std::memcpy(r.currentTransfer.get(), slot.data(), r.transferSize);
    r.needFetch = false;

    // Refill the slot with the transfer poolSize places further on.
    const std::int64_t next = static_cast<std::int64_t>(r.transfersTaken) + 1;
    const std::int64_t lastRefill =
        static_cast<std::int64_t>(r.transferCount) - static_cast<std::int64_t>(r.poolSize);
    if (next < lastRefill)
        (void)slot.start(device, r.transferSize);
    else if (next == lastRefill)
        (void)slot.start(device, r.lastTransferSize);

    ++r.transfersTaken;
    return true;
}

void releaseReader() {
    // Destroying a BulkRead completes (cancelling if need be) whatever it still has in flight.
    reader.pool.clear();
    reader.currentTransfer.reset();
    reader.transferCount = 0;
    reader.transfersTaken = 0;
    reader.readPosition = 0;
    reader.needFetch = true;
    reader.firstFetch = true;
    reader.allInPool = false;
}

}  // namespace

bool InitBulkReader(std::uint32_t totalBytes, std::uint32_t transferSize, std::int32_t poolSize) {
    releaseReader();
    if (poolSize < 1 || poolSize > kMaxPoolSize) return false;
    if (transferSize == 0 && totalBytes != 0) return false;

    BulkReaderState& r = reader;
    r.firstFetch = true;
    r.needFetch = true;
    r.allInPool = false;
    r.transfersTaken = 0;
    r.readPosition = 0;
    r.transferSize = transferSize;
    r.poolSize = poolSize;
    if (transferSize == 0) {
        r.transferCount = 0;
        r.lastTransferSize = 0;
        return true;  // nothing to read: every delivery is of 0 bytes
    }
    r.transferCount = totalBytes / transferSize;
    const std::uint32_t remainder = totalBytes % transferSize;
    if (remainder != 0) {
        r.lastTransferSize = (remainder + 63u) & ~63u;
        ++r.transferCount;
    } else {
        r.lastTransferSize = transferSize;
    }
    // A remainder raised to 64 may pass a transfer size that is not a multiple of 64; the
    // pool buffers hold transferSize bytes, so the last read never asks for more.
    r.lastTransferSize = std::min(r.lastTransferSize, transferSize);

    try {
        r.pool.reserve(static_cast<std::size_t>(poolSize));
        for (std::int32_t i = 0; i < poolSize; ++i) {
            auto read = std::make_unique<BulkRead>(transferSize);
            if (!read->allocated()) throw std::bad_alloc();
            r.pool.push_back(std::move(read));
        }
        r.currentTransfer.reset(new std::uint8_t[transferSize]());
    } catch (const std::bad_alloc&) {
        releaseReader();
        return false;
    }
    return true;
}

bool FetchTransfer(DeviceHandle device) { return fetchTransfer(device); }

bool ReadImageBytes(DeviceHandle device, std::uint8_t* destination, std::uint32_t length,
                    std::uint32_t* delivered) {
    BulkReaderState& r = reader;
    std::uint32_t copied = 0;
    auto report = [&](bool ok) {
        if (delivered != nullptr) *delivered = copied;
        return ok;
    };
    if (length == 0) return report(true);
    if (length > r.transferSize || !r.currentTransfer) return report(false);

    if (r.needFetch && !fetchTransfer(device)) return report(false);

    const std::uint8_t* current = r.currentTransfer.get();
    if (r.readPosition + length > r.transferSize) {
        const std::uint32_t rest = r.transferSize - r.readPosition;
        std::memcpy(destination, current + r.readPosition, rest);
        copied = rest;
        // The rest of this transfer is handed on: a failed fetch leaves nothing to resume.
        r.readPosition = 0;
        r.needFetch = true;
        if (!fetchTransfer(device)) return report(false);
        const std::uint32_t missing = length - rest;
        std::memcpy(destination + rest, r.currentTransfer.get(), missing);
        copied = length;
        r.readPosition = missing;
    } else if (r.readPosition + length < r.transferSize) {
        std::memcpy(destination, current + r.readPosition, length);
        copied = length;
        r.readPosition += length;
    } else {
        std::memcpy(destination, current + r.readPosition, length);
        copied = length;
        r.readPosition = 0;
        r.needFetch = true;
    }
    return report(true);
}

bool CloseBulkReader() {
    for (auto& read : reader.pool) {
        if (read) (void)read->finish(kCloseWaitMs);
    }
    releaseReader();
    return true;
}

bool ReadBulkOnce(DeviceHandle device, std::uint8_t* destination, std::uint32_t length,
                  std::uint32_t* transferred) {
    BulkRead& read = onceRead();
    BulkRead::Outcome outcome;
    if (read.start(device, length, destination))
        outcome = read.finish(readTimeoutMs.load(std::memory_order_relaxed));
    if (transferred != nullptr) *transferred = outcome.transferred;
    return outcome.inTime && outcome.succeeded;
}

void setStopFlag(const std::atomic<std::int32_t>* flag) {
    stopFlag.store(flag, std::memory_order_release);
}

namespace testing {

void setReadTimeoutMs(std::uint32_t milliseconds) {
    readTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

void setDriver(KernelDriver* driver) { driverOverride.store(driver, std::memory_order_release); }

}  // namespace testing

}  // namespace rmspi::usb
