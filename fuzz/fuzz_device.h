// A kernel-driver backend for the fuzz targets: a scanner whose control replies and bulk data
// come from the fuzz input, and which behaves as a cooperative scanner once the input runs dry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "usb/kernel_driver.h"

namespace rmspi::fuzz {

// A run of input bytes handed out front to back; reads past its end come back empty.
class ByteStream {
public:
    ByteStream() = default;
    ByteStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    std::size_t remaining() const { return empty() ? 0 : size_ - position_; }
    std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }
    // Copies up to `length` bytes to `out`; returns how many there were.
    std::size_t take(std::uint8_t* out, std::size_t length);

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
};

// One scanner on one interface path, every call completing at once (reads complete inside
// startRead, so no wait of the library ever runs into its time limit).
//
// Control stream, one selector byte per channel read:
//   0x00-0x3F  the cooperative reply         0x40-0x7F  busy (byte 0 = 1)
//   0x80-0xFD  the next 64 input bytes, verbatim
//   0xFE       refused (byte 0 = 2)          0xFF       the read fails in the driver
// Bulk stream, one selector byte per started read:
//   0x00-0x3F  full length, cooperative samples
//   0x40-0x7F  full length, every byte the next input byte
//   0x80-0xBF  full length, the next (selector & 0x3F) + 1 input bytes repeated
//   0xC0-0xEF  completes successfully with min(length, next 16-bit LE word) bytes
//   0xF0-0xF3  completes with 0 bytes, failed      0xF4-0xF5  ... the device gone
//   0xF6-0xF7  completes with 0 bytes, cancelled (as when its handle is closed under it)
//   0xF8-0xFB  the read is not started, failed     0xFC-0xFF  ... the device gone
// The cooperative scanner answers "done", runs its firmware, holds 'U' in the driver's flag,
// and delivers 20 for dark captures and 230 otherwise.
class FuzzDevice final : public usb::KernelDriver {
public:
    static constexpr usb::DeviceHandle kHandle = 0x7A11;

    // Starts an execution: the device is present and idle, fed from the two streams.
    void reset(ByteStream control, ByteStream bulk);

    usb::EnumStatus interfacePath(std::uint32_t member, std::string& path) override;
    usb::DeviceHandle open(const std::string& path, bool overlapped) override;
    bool close(usb::DeviceHandle handle) override;
    usb::IoStatus ioControl(usb::DeviceHandle handle, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned) override;
    usb::IoStatus startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                            usb::OverlappedRead& read) override;
    void cancelRead(usb::DeviceHandle handle, usb::OverlappedRead& read) override;
    usb::IoStatus overlappedResult(usb::DeviceHandle handle, usb::OverlappedRead& read,
                                   std::uint32_t* transferred, bool wait) override;

private:
    void reply(int channel, std::uint8_t* out);

    std::mutex mutex_;
    ByteStream control_;
    ByteStream bulk_;
    std::uint8_t pending_[3][64] = {};  // last request written on each channel
    bool darkWindow_ = false;
};

}  // namespace rmspi::fuzz
