// A kernel-driver backend for the fuzz targets: control replies and bulk data from the input.
#include "fuzz_device.h"

#include <algorithm>
#include <cstring>

namespace rmspi::fuzz {

namespace {

// Request codes compared with byte 0 of the last 64-byte request: this one on channel 0, the next
// two on channel 1.
constexpr std::uint8_t kCodeWindow = 32;
constexpr std::uint8_t kCodeProbe = 112;
constexpr std::uint8_t kCodeService = 116;
constexpr std::uint8_t kDarkSample = 20;
constexpr std::uint8_t kWhiteSample = 230;

// Gives -1 for a code that is not a channel write, which lets ioControl go on to try it as a
// channel read.
int writeChannel(std::uint32_t code) {
    switch (code) {
    case usb::kIoctlWriteChannel0: return 0;
    case usb::kIoctlWriteChannel1: return 1;
    case usb::kIoctlWriteChannel2: return 2;
    default: return -1;
    }
}

int readChannel(std::uint32_t code) {
    switch (code) {
    case usb::kIoctlReadChannel0: return 0;
    case usb::kIoctlReadChannel1: return 1;
    case usb::kIoctlReadChannel2: return 2;
    default: return -1;
    }
}

// The result fields are stored before the release store of completed, so overlappedResult, which
// loads it with acquire, sees them whole. The event is set last, so a woken waiter finds the read
// already completed.
void complete(usb::OverlappedRead& read, std::uint32_t transferred, usb::IoStatus status) {
    read.transferred = transferred;
    read.status = status;
    read.completed.store(1, std::memory_order_release);
    read.event.set();
}

}  // namespace

std::size_t ByteStream::take(std::uint8_t* out, std::size_t length) {
    const std::size_t n = std::min(length, remaining());
    // A default-constructed stream holds a null pointer, so an empty take must not reach memcpy.
    if (n > 0) std::memcpy(out, data_ + position_, n);
    position_ += n;
    return n;
}

void FuzzDevice::reset(ByteStream control, ByteStream bulk) {
    std::lock_guard lock(mutex_);
    control_ = control;
    bulk_ = bulk;
    // Replies depend on the last request per channel; one left from an earlier execution would
    // make the same input behave differently.
    std::memset(pending_, 0, sizeof pending_);
    darkWindow_ = false;
}

usb::EnumStatus FuzzDevice::interfacePath(std::uint32_t member, std::string& path) {
    if (member != 0) return usb::EnumStatus::NoMoreItems;
    path = "\\\\?\\usb#fuzz#0#" + std::string(usb::kInterfaceClassGuid);
    return usb::EnumStatus::Ok;
}

// No open state is kept: path and mode are ignored, and the same handle stays valid after close.
usb::DeviceHandle FuzzDevice::open(const std::string&, bool) { return kHandle; }

bool FuzzDevice::close(usb::DeviceHandle handle) { return handle == kHandle; }

// Builds the cooperative reply from the channel's last request, which is not consumed, so repeated
// reads get the same answer. The caller holds mutex_ and supplies 64 bytes.
void FuzzDevice::reply(int channel, std::uint8_t* out) {
    std::memset(out, 0, 64);
    const std::uint8_t* request = pending_[channel];
    if (channel == 1 && request[0] == kCodeProbe) out[2] = 0xFF;
    if (channel == 1 && request[0] == kCodeService) out[2] = 1;
    if (channel == 2) out[1] = 'U';
}

usb::IoStatus FuzzDevice::ioControl(usb::DeviceHandle handle, std::uint32_t code,
                                    const void* in, std::uint32_t inLength, void* out,
                                    std::uint32_t outLength, std::uint32_t* bytesReturned) {
    using usb::IoStatus;
    std::lock_guard lock(mutex_);
    // Cleared before any check, so failed calls report 0 bytes, and so do successful writes.
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (handle != kHandle) return IoStatus::NoDevice;
    if (code == usb::kIoctlFirmwareImage)
        return in != nullptr && inLength % 64 == 0 ? IoStatus::Ok : IoStatus::Failed;
    if (const int channel = writeChannel(code); channel >= 0) {
        if (in == nullptr || inLength < 64) return IoStatus::Failed;
        std::memcpy(pending_[channel], in, 64);
        // Bit 0 of byte 21 selects dark samples: 3 gives dark, 2 gives white. The choice lasts
        // until the next window request or reset.
        if (channel == 0 && pending_[0][0] == kCodeWindow) darkWindow_ = (pending_[0][21] & 1) != 0;
        return IoStatus::Ok;
    }
    const int channel = readChannel(code);
    if (channel < 0 || out == nullptr || outLength < 64) return IoStatus::Failed;
    auto* reply = static_cast<std::uint8_t*>(out);
    // Must be sampled before byte(), which returns 0 on an empty stream and may itself consume the
    // last byte. A final selector of 0x50 still has to answer busy.
    const bool dry = control_.empty();
    const std::uint8_t selector = control_.byte();
    if (!dry && selector == 0xFF) return IoStatus::Failed;
    // The cooperative reply goes in first and the selector then overwrites it. With 10 input bytes
    // left after 0x80, bytes 0-9 come from the input and 10-63 keep the cooperative values.
    this->reply(channel, reply);
    if (!dry) {
        if (selector >= 0x40 && selector <= 0x7F) reply[0] = 1;
        else if (selector == 0xFE) reply[0] = 2;
        else if (selector >= 0x80) control_.take(reply, 64);
    }
    if (bytesReturned != nullptr) *bytesReturned = 64;
    return IoStatus::Ok;
}

usb::IoStatus FuzzDevice::startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                                    usb::OverlappedRead& read) {
    using usb::IoStatus;
    std::lock_guard lock(mutex_);
    // Reset ahead of every early return, so a read that was not started shows as incomplete and
    // overlappedResult answers Failed with 0 bytes.
    read.completed.store(0, std::memory_order_relaxed);
    read.transferred = 0;
    read.status = IoStatus::Failed;
    read.event.reset();
    if (handle != kHandle) return IoStatus::NoDevice;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const bool dry = bulk_.empty();
    const std::uint8_t selector = dry ? 0 : bulk_.byte();
    if (selector >= 0xFC) return IoStatus::NoDevice;
    if (selector >= 0xF8) return IoStatus::Failed;
    // Here the start itself succeeds; the failure only appears in the status that overlappedResult
    // returns.
    if (selector >= 0xF0) {
        complete(read, 0,
                 selector >= 0xF6   ? IoStatus::Cancelled
                 : selector >= 0xF4 ? IoStatus::NoDevice
                                    : IoStatus::Failed);
        return IoStatus::Ok;
    }
    if (selector >= 0xC0) {
        const std::uint32_t low = bulk_.byte();
        // Reading the low byte in its own statement fixes the order of the two reads. Bytes 0x00,
        // 0x02 make 512, cut to 300 if length is 300; missing bytes count as 0.
        const std::uint32_t wanted = low | static_cast<std::uint32_t>(bulk_.byte()) << 8;
        const std::uint32_t got = std::min(length, wanted);
        std::memset(out, darkWindow_ ? kDarkSample : kWhiteSample, got);
        complete(read, got, IoStatus::Ok);
        return IoStatus::Ok;
    }
    if (selector >= 0x80) {
        std::uint8_t pattern[64];
        // The count runs from 1 (0x80) to 64 (0xBF), so it fits pattern. A shorter remainder just
        // gives a shorter period, and with none left the cooperative sample is used, which also
        // avoids i % 0.
        const std::size_t n = bulk_.take(pattern, (selector & 0x3F) + 1u);
        if (n == 0) std::memset(out, darkWindow_ ? kDarkSample : kWhiteSample, length);
        for (std::uint32_t i = 0; n > 0 && i < length; ++i) out[i] = pattern[i % n];
    } else if (selector >= 0x40) {
        std::memset(out, bulk_.byte(), length);
    } else {
        std::memset(out, darkWindow_ ? kDarkSample : kWhiteSample, length);
    }
    complete(read, length, IoStatus::Ok);
    return IoStatus::Ok;
}

void FuzzDevice::cancelRead(usb::DeviceHandle, usb::OverlappedRead&) {
    // Every read completes inside startRead: nothing is ever left to cancel.
}

usb::IoStatus FuzzDevice::overlappedResult(usb::DeviceHandle, usb::OverlappedRead& read,
                                           std::uint32_t* transferred, bool) {
    // Not completed means startRead refused the read, so there is nothing to wait for and the wait
    // argument is ignored.
    if (read.completed.load(std::memory_order_acquire) == 0) {
        if (transferred != nullptr) *transferred = 0;
        return usb::IoStatus::Failed;
    }
    if (transferred != nullptr) *transferred = read.transferred;
    return read.status;
}

}  // namespace rmspi::fuzz
