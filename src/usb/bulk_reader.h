// Streams image data from the data pipe with several overlapped reads in flight.
#pragma once

#include <cstdint>

#include "usb/kernel_driver.h"

namespace rmspi::usb {

inline constexpr std::uint32_t kBulkReadTimeoutMs = 30000;
inline constexpr std::int32_t kMaxPoolSize = 50;

// Prepares a scan of `totalBytes` in transfers of `transferSize` with `poolSize` reads in
// flight. Returns false when memory runs out (nothing stays allocated then).
// Acquisition thread only, like everything of the reader.
bool InitBulkReader(std::uint32_t totalBytes, std::uint32_t transferSize, std::int32_t poolSize);

// Makes the next transfer current. False when it did not arrive complete within the limit.
bool FetchTransfer(DeviceHandle device);

// Copies the next `length` bytes (at most transferSize) of the stream to `destination`.
bool ReadImageBytes(DeviceHandle device, std::uint8_t* destination, std::uint32_t length,
                    std::uint32_t* delivered);

// Ends the scan's reading: completes or cancels every read in flight, then releases the pool.
bool CloseBulkReader();

// One read of `length` bytes outside the pool, bounded by the limit; cancelled when late.
bool ReadBulkOnce(DeviceHandle device, std::uint8_t* destination, std::uint32_t length,
                  std::uint32_t* transferred);

namespace testing {
// Internal test hook: the limit of every wait of the reader (kBulkReadTimeoutMs to restore).
void setReadTimeoutMs(std::uint32_t milliseconds);
}  // namespace testing

}  // namespace rmspi::usb
