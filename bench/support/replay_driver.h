// Kernel-driver backends for benchmarks that record a device's answers and play them back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "usb/kernel_driver.h"

namespace rmspi::bench {

// One answer of the device, in the order the library asked for it.
struct RecordedAnswer {
    enum class Kind { Control, Read } kind = Kind::Control;
    std::uint32_t code = 0;              // control code (Control)
    std::uint8_t command = 0;            // request byte 0 of a channel write
    usb::IoStatus status = usb::IoStatus::Failed;  // how the call or read ended
    std::vector<std::uint8_t> bytes;     // reply or read data
};

// Forwards to the real backend and records every control call's outcome and every read's
// data, in order. Reads are recorded when their result is taken.
class RecordingDriver final : public usb::KernelDriver {
public:
    explicit RecordingDriver(usb::KernelDriver& real) : real_(real) {}
    // The answers so far, up to and including the last exchange of scanner command `command`
    // (its channel-0 write and the read after it); everything when it never came.
    std::vector<RecordedAnswer> takeThrough(std::uint8_t command);

    usb::EnumStatus interfacePath(std::uint32_t member, std::string& path) override {
        return real_.interfacePath(member, path);
    }
    usb::DeviceHandle open(const std::string& path, bool overlapped) override {
        return real_.open(path, overlapped);
    }
    bool close(usb::DeviceHandle handle) override { return real_.close(handle); }
    usb::IoStatus ioControl(usb::DeviceHandle handle, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned) override;
    usb::IoStatus startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                            usb::OverlappedRead& read) override;
    void cancelRead(usb::DeviceHandle handle, usb::OverlappedRead& read) override {
        real_.cancelRead(handle, read);
    }
    usb::IoStatus overlappedResult(usb::DeviceHandle handle, usb::OverlappedRead& read,
                                   std::uint32_t* transferred, bool wait) override;

private:
    usb::KernelDriver& real_;
    std::mutex mutex_;
    std::vector<RecordedAnswer> answers_;
    std::vector<std::pair<const usb::OverlappedRead*, const std::uint8_t*>> buffers_;
};

// Answers the library with a recording, as fast as memory allows: a device with no cost of
// its own, so that the calling thread's CPU time is the library's. Every call must come in
// the order of the recording; a call that does not match sets `diverged`.
class ReplayDriver final : public usb::KernelDriver {
public:
    explicit ReplayDriver(std::vector<RecordedAnswer> answers) : answers_(std::move(answers)) {}
    void rewind() {
        std::lock_guard lock(mutex_);
        next_ = 0;
        divergedAt_ = kNever;
    }
    // True when every recorded answer was handed out, in order, before anything else came.
    bool replayedWhole() {
        std::lock_guard lock(mutex_);
        return divergedAt_ == kNever ? next_ == answers_.size() : divergedAt_ == answers_.size();
    }
    std::uint64_t readBytes() const;
    // Start-scan commands (67) in the recording.
    std::uint32_t startCommands() const;

    usb::EnumStatus interfacePath(std::uint32_t, std::string&) override {
        return usb::EnumStatus::NoMoreItems;
    }
    usb::DeviceHandle open(const std::string&, bool) override { return usb::kInvalidHandle; }
    bool close(usb::DeviceHandle) override { return true; }
    usb::IoStatus ioControl(usb::DeviceHandle handle, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned) override;
    usb::IoStatus startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                            usb::OverlappedRead& read) override;
    void cancelRead(usb::DeviceHandle, usb::OverlappedRead&) override {}
    usb::IoStatus overlappedResult(usb::DeviceHandle handle, usb::OverlappedRead& read,
                                   std::uint32_t* transferred, bool wait) override;

private:
    const RecordedAnswer* nextOf(RecordedAnswer::Kind kind, std::uint32_t code);

    static constexpr std::size_t kNever = ~std::size_t{0};
    std::vector<RecordedAnswer> answers_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    std::size_t divergedAt_ = kNever;
};

}  // namespace rmspi::bench
