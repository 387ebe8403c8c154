// Kernel-driver backends for benchmarks that record a device's answers and play them back.
#include "replay_driver.h"

#include <algorithm>
#include <cstring>

namespace rmspi::bench {

// Captures a device's answers as one ordered list and serves that list back without the device.
// RecordingDriver appends a control call's answer when the call returns and a read's answer when
// its result is taken, and takeThrough hands the list over, cut after a chosen command.
// ReplayDriver passes its control calls and read starts through nextOf, which moves one cursor
// along the list and stops serving at the first mismatch until rewind. In each class a mutex
// guards the state that changes between calls.
std::vector<RecordedAnswer> RecordingDriver::takeThrough(std::uint8_t command) {
    constexpr std::uint32_t kWriteChannel0 = 0x228040;
    std::lock_guard lock(mutex_);
    std::vector<RecordedAnswer> answers = std::move(answers_);
    answers_.clear();
    // Reads still outstanding are forgotten here, so their results will be forwarded but not
    // recorded.
    buffers_.clear();
    // Searching backwards finds the last occurrence. With 10 answers and a match at index 6, the
    // first 8 are kept; with a match at index 9, the minimum keeps 10 instead of growing the list
    // by an empty answer.
    for (std::size_t i = answers.size(); i-- > 0;) {
        const RecordedAnswer& answer = answers[i];
        if (answer.kind == RecordedAnswer::Kind::Control && answer.code == kWriteChannel0 &&
            answer.command == command) {
            answers.resize(std::min(answers.size(), i + 2));  // the write and its reply
            break;
        }
    }
    return answers;
}

usb::IoStatus RecordingDriver::ioControl(usb::DeviceHandle handle, std::uint32_t code,
                                         const void* in, std::uint32_t inLength, void* out,
                                         std::uint32_t outLength, std::uint32_t* bytesReturned) {
    std::uint32_t returned = 0;
    const usb::IoStatus ok = real_.ioControl(handle, code, in, inLength, out, outLength, &returned);
    if (bytesReturned != nullptr) *bytesReturned = returned;
    // Failed calls are recorded too, with their status, so that a replay fails at the same point.
    RecordedAnswer answer;
    answer.code = code;
    answer.status = ok;
    if (in != nullptr && inLength > 0) answer.command = static_cast<const std::uint8_t*>(in)[0];
    if (out != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(out);
        answer.bytes.assign(bytes, bytes + returned);
    }
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    return ok;
}

usb::IoStatus RecordingDriver::startRead(usb::DeviceHandle handle, void* buffer,
                                         std::uint32_t length, usb::OverlappedRead& read) {
    const usb::IoStatus started = real_.startRead(handle, buffer, length, read);
    if (started) {
        std::lock_guard lock(mutex_);
        // Only the address is kept, as the data has yet to arrive; the buffer must stay valid
        // until the result is taken.
        buffers_.emplace_back(&read, static_cast<const std::uint8_t*>(buffer));
    }
    return started;
}

usb::IoStatus RecordingDriver::overlappedResult(usb::DeviceHandle handle,
                                                usb::OverlappedRead& read,
                                                std::uint32_t* transferred, bool wait) {
    std::uint32_t got = 0;
    const usb::IoStatus ok = real_.overlappedResult(handle, read, &got, wait);
    if (transferred != nullptr) *transferred = got;
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(buffers_.begin(), buffers_.end(),
                                 [&read](const auto& entry) { return entry.first == &read; });
    if (it != buffers_.end()) {
        RecordedAnswer answer;
        answer.kind = RecordedAnswer::Kind::Read;
        answer.status = ok;
        // The data is copied before returning, because the caller may reuse its buffer once it has
        // the result.
        answer.bytes.assign(it->second, it->second + got);
        answers_.push_back(std::move(answer));
        buffers_.erase(it);
    }
    return ok;
}

// Control calls are matched by code alone; the request's contents are not compared. After 5
// answers, a sixth call sets divergedAt_ to 5, which replayedWhole still accepts, whereas a
// mismatch at index 3 makes it false. The returned pointer stays valid because the list is not
// altered after construction.
const RecordedAnswer* ReplayDriver::nextOf(RecordedAnswer::Kind kind, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    if (divergedAt_ != kNever) return nullptr;
    const bool matches = next_ < answers_.size() && answers_[next_].kind == kind &&
                         (kind == RecordedAnswer::Kind::Read || answers_[next_].code == code);
    if (!matches) {
        divergedAt_ = next_;
        return nullptr;
    }
    return &answers_[next_++];
}

// Sums the whole recording wherever the cursor stands, so rewinding or a partial replay does not
// change it.
std::uint64_t ReplayDriver::readBytes() const {
    std::uint64_t bytes = 0;
    for (const RecordedAnswer& answer : answers_)
        if (answer.kind == RecordedAnswer::Kind::Read) bytes += answer.bytes.size();
    return bytes;
}

std::uint32_t ReplayDriver::startCommands() const {
    constexpr std::uint32_t kWriteChannel0 = 0x228040;
    constexpr std::uint8_t kStartScan = 67;
    std::uint32_t starts = 0;
    for (const RecordedAnswer& answer : answers_)
        if (answer.kind == RecordedAnswer::Kind::Control && answer.code == kWriteChannel0 &&
            answer.command == kStartScan)
            ++starts;
    return starts;
}

usb::IoStatus ReplayDriver::ioControl(usb::DeviceHandle, std::uint32_t code, const void*,
                                      std::uint32_t, void* out, std::uint32_t outLength,
                                      std::uint32_t* bytesReturned) {
    const RecordedAnswer* answer = nextOf(RecordedAnswer::Kind::Control, code);
    std::uint32_t returned = 0;
    if (answer != nullptr && out != nullptr) {
        // A reply longer than the caller's buffer is cut to fit, and the count returned is the
        // shortened one.
        returned = static_cast<std::uint32_t>(std::min<std::size_t>(answer->bytes.size(), outLength));
        std::memcpy(out, answer->bytes.data(), returned);
    }
    if (bytesReturned != nullptr) *bytesReturned = returned;
    return answer != nullptr ? answer->status : usb::IoStatus::Failed;
}

// Completes the read at once, taking its answer at the start, whereas the recording placed it
// where the result was taken. The two orders agree as long as no control call was recorded in
// between and overlapping reads finished in the order they began.
usb::IoStatus ReplayDriver::startRead(usb::DeviceHandle, void* buffer, std::uint32_t length,
                                      usb::OverlappedRead& read) {
    const RecordedAnswer* answer = nextOf(RecordedAnswer::Kind::Read, 0);
    const std::uint32_t got =
        answer != nullptr ? static_cast<std::uint32_t>(std::min<std::size_t>(answer->bytes.size(), length)) : 0;
    if (got != 0) std::memcpy(buffer, answer->bytes.data(), got);
    read.transferred = got;
    read.status = answer != nullptr ? answer->status : usb::IoStatus::Failed;
    // The count and status are written before this release store, so a thread that sees the flag
    // through an acquire load also sees them.
    read.completed.store(1, std::memory_order_release);
    read.event.set();
    // Even a diverged replay reports a successful start; the failure shows in the read's status.
    return usb::IoStatus::Ok;
}

// There is nothing to wait for, since startRead has already filled in the count and status, so the
// wait flag is ignored.
usb::IoStatus ReplayDriver::overlappedResult(usb::DeviceHandle, usb::OverlappedRead& read,
                                             std::uint32_t* transferred, bool) {
    if (transferred != nullptr) *transferred = read.transferred;
    return read.status;
}

}  // namespace rmspi::bench
