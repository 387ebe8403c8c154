// Streams image data from the data pipe with several overlapped reads in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "usb/cancel_token.h"
#include "usb/kernel_driver.h"
#include "usb/transfer.h"

namespace rmspi::usb {

inline constexpr std::uint32_t kBulkReadTimeoutMs = 30000;
inline constexpr std::int32_t kMaxPoolSize = 50;

// The limit of every wait of the readers (kBulkReadTimeoutMs); changed only by the test hooks.
extern std::atomic<std::uint32_t> bulkReadTimeoutMs;

// The image stream of one scan, read by the acquisition thread alone. Transfers of a fixed
// size are kept in flight in a pool and handed on byte by byte as the thread asks; each read
// is bounded by the read limit and ends at once when the scan's cancel token is cancelled.
class BulkReader {
public:
    BulkReader();
    ~BulkReader();
    BulkReader(const BulkReader&) = delete;
    BulkReader& operator=(const BulkReader&) = delete;

    // Prepares a scan of `totalBytes` in transfers of `transferSize` with `poolSize` reads in
    // flight on `device`, cancelled by `cancel` (may be null). Returns false when memory runs
    // out (nothing stays allocated then), and when the arguments cannot describe a scan (a
    // pool outside 1..kMaxPoolSize, or bytes to read with a transfer size of 0). A scan
    // prepared before is closed first.
    bool init(DeviceHandle device, std::uint32_t totalBytes, std::uint32_t transferSize,
              std::int32_t poolSize, const CancelToken* cancel);

    // Makes the next transfer current. False when it did not arrive within the limit,
    // arrived with another byte count than its read asked for, failed in the driver, was
    // cancelled, or when the scan has no transfer left; a late read is cancelled before this
    // returns. Blocks at most the read limit.
    bool fetchTransfer();

    // Copies the next `length` bytes (at most transferSize) of the stream to `destination`,
    // fetching transfers as needed. `delivered` receives the bytes copied: `length` on
    // success, fewer when a fetch failed (the call then returns false). A length of 0 copies
    // nothing and succeeds.
    bool readImageBytes(std::uint8_t* destination, std::uint32_t length, std::uint32_t* delivered);

    // Ends the scan's reading: completes or cancels every read in flight, then releases the
    // pool.
    void close();

    // How the last transfer that ended the stream ended (Completed while none has failed).
    TransferStatus lastStatus() const { return lastStatus_; }

private:
    struct PoolRead;
    void awaitSeveral(PoolRead& slot);
    void release();

    DeviceHandle device_ = kInvalidHandle;
    const CancelToken* cancel_ = nullptr;
    std::uint32_t transferSize_ = 0;
    std::int32_t poolSize_ = 0;
    std::uint32_t transferCount_ = 0;
    std::uint32_t lastTransferSize_ = 0;
    std::int32_t transfersTaken_ = 0;
    std::uint32_t readPosition_ = 0;
    bool needFetch_ = true;
    bool firstFetch_ = true;
    bool allInPool_ = false;
    std::vector<std::unique_ptr<PoolRead>> pool_;
    std::unique_ptr<std::uint8_t[]> currentTransfer_;
    TransferStatus lastStatus_ = TransferStatus::Completed;
};

// One read of `length` bytes outside a pool through `transfer` (the caller's, reused for every
// line so that nothing is allocated per line), bounded by the read limit and ended by
// `cancel`. True when the read completed in time and the driver reported success;
// `transferred` receives its byte count either way (the caller compares it with `length`).
// The plain-read service mode's read, one per line.
bool readBulkOnce(Transfer& transfer, DeviceHandle device, std::uint8_t* destination,
                  std::uint32_t length, std::uint32_t* transferred, const CancelToken* cancel);

}  // namespace rmspi::usb
