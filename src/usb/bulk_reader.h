// Streams image data from the data pipe with several overlapped reads in flight.
#pragma once

#include <atomic>
#include <cstdint>

#include "usb/kernel_driver.h"

namespace rmspi::usb {

inline constexpr std::uint32_t kBulkReadTimeoutMs = 30000;
inline constexpr std::int32_t kMaxPoolSize = 50;

// Prepares a scan of `totalBytes` in transfers of `transferSize` with `poolSize` reads in
// flight. Returns false when memory runs out (nothing stays allocated then), and when the
// arguments cannot describe a scan (a pool outside 1..kMaxPoolSize, or bytes to read with a
// transfer size of 0). A reader still prepared from an earlier scan is closed first.
// Acquisition thread only, like everything of the reader.
bool InitBulkReader(std::uint32_t totalBytes, std::uint32_t transferSize, std::int32_t poolSize);

// Makes the next transfer current. False when it did not arrive within the limit, arrived
// with another byte count than its read asked for, failed in the driver, or when the scan
// has no transfer left; a late read is cancelled before this returns. Blocks at most the
// read limit.
bool FetchTransfer(DeviceHandle device);

// Copies the next `length` bytes (at most transferSize) of the stream to `destination`,
// fetching transfers as needed. `delivered` receives the bytes copied: `length` on success,
// fewer when a fetch failed (the call then returns false). A length of 0 copies nothing and
// succeeds.
bool ReadImageBytes(DeviceHandle device, std::uint8_t* destination, std::uint32_t length,
                    std::uint32_t* delivered);

// Ends the scan's reading: completes or cancels every read in flight, then releases the pool.
bool CloseBulkReader();

// One read of `length` bytes outside the pool, bounded by the limit; cancelled when late.
// True when the read completed in time and the driver reported success; `transferred`
// receives its byte count either way (the caller compares it with `length`). Uses one
// reusable read record, so nothing is allocated per call.
bool ReadBulkOnce(DeviceHandle device, std::uint8_t* destination, std::uint32_t length,
                  std::uint32_t* transferred);

// The scan's stop request: once it holds nonzero, every wait of the reader ends within
// kStopCheckMs and the read in flight is cancelled as a late one would be, so a stop never
// waits out the read limit on a stalled stream (the delivery then fails). Null: none.
// Set it before InitBulkReader; the flag must outlive the reader's use of it.
inline constexpr std::uint32_t kStopCheckMs = 100;
void setStopFlag(const std::atomic<std::int32_t>* flag);

namespace testing {
// Internal test hook: the limit of every wait of the reader (kBulkReadTimeoutMs to restore).
void setReadTimeoutMs(std::uint32_t milliseconds);
// Internal test hook: the driver the reader talks to (nullptr restores kernelDriver()).
// Set it only while no reader is prepared.
void setDriver(KernelDriver* driver);
}  // namespace testing

}  // namespace rmspi::usb
