// A scripted scanner for tests: a kernel-driver backend that records the commands it is sent
// and serves the raw lines of the programmed window from a function the test supplies.
#include "support/scripted_scanner.h"

#include <algorithm>
#include <cstring>

namespace rmspi::test {

namespace {

// Byte 0 of a channel-0 block holds the command code. accept() acts on these five; other codes are
// recorded and answered without changing the scanner.
constexpr std::uint8_t kCodeWindow = 32;
constexpr std::uint8_t kCodeFrontEnd = 34;
constexpr std::uint8_t kCodeExposure = 118;
constexpr std::uint8_t kCodeStart = 67;
constexpr std::uint8_t kCodeEnd = 66;

// Reads a 16-bit word, low byte first: bytes 0x34, 0x12 give 0x1234. Both bytes must lie in the
// 64-byte block, so 62 is the last usable offset.
std::uint16_t word(const CommandBlock& block, std::size_t offset) {
    return static_cast<std::uint16_t>(block[offset] | block[offset + 1] << 8);
}

bool isWrite(std::uint32_t code) {
    return code == usb::kIoctlWriteChannel0 || code == usb::kIoctlWriteChannel1 ||
           code == usb::kIoctlWriteChannel2;
}

bool isRead(std::uint32_t code) {
    return code == usb::kIoctlReadChannel0 || code == usb::kIoctlReadChannel1 ||
           code == usb::kIoctlReadChannel2;
}

// Colour of the n-th raw line of a three-colour line: the scanner sends blue, green, red.
constexpr std::array<Colour, 3> kDeliveryOrder{Colour::Blue, Colour::Green, Colour::Red};

}  // namespace

// The six values sit in bytes 2 to 7. The code is not checked, so the result means something only
// for a block with code 34.
FrontEndBytes ReceivedCommand::frontEnd() const {
    FrontEndBytes bytes{};
    std::copy_n(request.begin() + 2, bytes.size(), bytes.begin());
    return bytes;
}

// Word i starts at byte 2 + 2 * i, so the six words take bytes 2 to 13.
ExposureWordsSent ReceivedCommand::exposure() const {
    ExposureWordsSent words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = word(request, 2 + 2 * i);
    return words;
}

ScriptedScanner::ScriptedScanner() : samples_([](const SampleContext&) { return 0x80; }) {}

// Takes effect with the next start command, because startScan() makes a whole scan's data at once.
// The source runs while mutex_ is held, so it must not call a method of this scanner that locks.
void ScriptedScanner::setSamples(SampleSource source) {
    std::lock_guard lock(mutex_);
    samples_ = std::move(source);
}

void ScriptedScanner::setInterleaved(bool interleaved) {
    std::lock_guard lock(mutex_);
    interleaved_ = interleaved;
}

// Stays in force for later commands with this code; a second call replaces the status. Status 0
// counts as accepted, since ioControl() goes by the value and not by the entry.
void ScriptedScanner::refuse(std::uint8_t code, std::uint8_t status) {
    std::lock_guard lock(mutex_);
    refusals_[code] = status;
}

void ScriptedScanner::failRead(std::uint32_t capture, std::uint32_t read, ReadFault fault,
                               std::uint32_t shortLength) {
    std::lock_guard lock(mutex_);
    faults_[{capture, read}] = Fault{fault, shortLength};
}

std::vector<ReceivedCommand> ScriptedScanner::commands(std::uint8_t code) const {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedCommand> result;
    std::copy_if(commands_.begin(), commands_.end(), std::back_inserter(result),
                 [code](const ReceivedCommand& c) { return c.code == code; });
    return result;
}

// Cancels are left out: a start, two reads, a cancel and an end give 67, 0, 0, 66.
std::vector<int> ScriptedScanner::wireOrder() const {
    std::lock_guard lock(mutex_);
    std::vector<int> order;
    for (const WireEvent& e : events_) {
        if (e.kind == WireEvent::Kind::Command) order.push_back(e.code);
        if (e.kind == WireEvent::Kind::Read) order.push_back(0);
    }
    return order;
}

usb::EnumStatus ScriptedScanner::interfacePath(std::uint32_t member, std::string& path) {
    if (member != 0) return usb::EnumStatus::NoMoreItems;
    path = "\\\\?\\usb#scripted#0#" + std::string(usb::kInterfaceClassGuid);
    return usb::EnumStatus::Ok;
}

usb::DeviceHandle ScriptedScanner::open(const std::string&, bool) { return kHandle; }

bool ScriptedScanner::close(usb::DeviceHandle handle) { return handle == kHandle; }

// A command takes two calls: the channel-0 write stores the block and settles its status, and the
// channel-0 read after it returns that status in byte 0 of a zeroed 64-byte reply.
usb::IoStatus ScriptedScanner::ioControl(usb::DeviceHandle handle, std::uint32_t code,
                                         const void* in, std::uint32_t inLength, void* out,
                                         std::uint32_t outLength, std::uint32_t* bytesReturned) {
    std::lock_guard lock(mutex_);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (handle != kHandle) return usb::IoStatus::Failed;
    const bool channel0 = code == usb::kIoctlWriteChannel0 || code == usb::kIoctlReadChannel0;
    if (isWrite(code)) {
        if (in == nullptr || inLength < pending_.size()) return usb::IoStatus::Failed;
        if (!channel0) return usb::IoStatus::Ok;
        std::memcpy(pending_.data(), in, pending_.size());
        const auto refusal = refusals_.find(pending_[0]);
        pendingStatus_ = refusal == refusals_.end() ? 0 : refusal->second;
        // Refused commands are recorded too: after refuse(67) a start still shows here and in
        // events_, is answered with 2 and opens no capture.
        commands_.push_back(ReceivedCommand{pending_[0], pending_});
        events_.push_back(WireEvent{WireEvent::Kind::Command, pending_[0], 0, 0, 0});
        if (pendingStatus_ == 0) accept(pending_);
        return usb::IoStatus::Ok;
    }
    if (isRead(code)) {
        if (out == nullptr || outLength < 64) return usb::IoStatus::Failed;
        std::memset(out, 0, 64);
        if (channel0) static_cast<std::uint8_t*>(out)[0] = pendingStatus_;
        if (bytesReturned != nullptr) *bytesReturned = 64;
        return usb::IoStatus::Ok;
    }
    return usb::IoStatus::Failed;
}

void ScriptedScanner::accept(const CommandBlock& request) {
    switch (request[0]) {
    case kCodeWindow: window_ = WindowRequest::decode(request); break;
    case kCodeFrontEnd: frontEnd_ = ReceivedCommand{request[0], request}.frontEnd(); break;
    case kCodeExposure: exposure_ = ReceivedCommand{request[0], request}.exposure(); break;
    case kCodeStart: startScan(); break;
    case kCodeEnd:
        // Marked only while a scan runs, so a second end command leaves the records as they are.
        if (scanning_ && !captures_.empty()) captures_.back().ended = true;
        scanning_ = false;
        data_.clear();
        dataPosition_ = 0;
        break;
    default: break;
    }
}

// Copies the last accepted settings into a new capture and makes all its samples before the start
// command's write returns. Window, front-end or exposure commands that follow therefore affect
// only later scans.
void ScriptedScanner::startScan() {
    CaptureRecord record;
    record.window = window_;
    record.frontEnd = frontEnd_;
    record.exposure = exposure_;
    captures_.push_back(record);
    scanning_ = true;

    SampleContext context;
    context.dark = window_.dark != 0;
    context.frontEnd = frontEnd_;
    context.exposure = exposure_;
    context.capture = static_cast<std::uint32_t>(captures_.size() - 1);
    const std::uint32_t colours = coloursPerLine(window_);
    const std::uint32_t lines = window_.lineCount;
    const std::uint32_t pixels = window_.linePixels;
    // The cast comes first so that the product is computed in size_t. It equals the number of
    // samples the loops below write: 2 lines of 3 colours and 100 pixels make 600 bytes.
    data_.assign(static_cast<std::size_t>(lines) * colours * pixels, 0);
    dataPosition_ = 0;
    std::size_t at = 0;
    for (std::uint32_t line = 0; line < lines; ++line) {
        context.line = line;
        if (colours == 1) {
            // A single raw line is presented as green, so the source's offset(), gain() and
            // exposureStop() read the green settings.
            context.colour = Colour::Green;
            for (std::uint32_t p = 0; p < pixels; ++p) {
                context.pixel = p;
                data_[at++] = samples_(context);
            }
        } else if (interleaved_) {
            // With 100 pixels, the green sample of pixel 5 is byte 5 * 3 + 1 = 16 of the line
            // here, and byte 100 + 5 = 105 in the line-by-line layout below.
            for (std::uint32_t p = 0; p < pixels; ++p) {
                context.pixel = p;
                for (Colour colour : kDeliveryOrder) {
                    context.colour = colour;
                    data_[at++] = samples_(context);
                }
            }
        } else {
            for (Colour colour : kDeliveryOrder) {
                context.colour = colour;
                for (std::uint32_t p = 0; p < pixels; ++p) {
                    context.pixel = p;
                    data_[at++] = samples_(context);
                }
            }
        }
    }
}

void ScriptedScanner::complete(usb::OverlappedRead& read, std::uint32_t transferred,
                               usb::IoStatus status) {
    read.transferred = transferred;
    read.status = status;
    // Stored with release order after the result fields, so a thread that sees 1 with an acquire
    // load also sees them. The event comes last, so whoever it wakes finds the read completed.
    read.completed.store(1, std::memory_order_release);
    read.event.set();
}

usb::IoStatus ScriptedScanner::startRead(usb::DeviceHandle handle, void* buffer,
                                         std::uint32_t length, usb::OverlappedRead& read) {
    std::lock_guard lock(mutex_);
    // The caller may reuse the structure, so the traces of an earlier read are cleared first; a
    // still-set event would look like completion of this one.
    read.completed.store(0, std::memory_order_relaxed);
    read.transferred = 0;
    read.status = usb::IoStatus::Failed;
    read.event.reset();
    if (handle != kHandle) return usb::IoStatus::NoDevice;
    if (inFlight_ != nullptr) ADD_FAILURE() << "a read was started while another was in flight";

    // Reads before the first start count as capture 0, read 0, and appear only in events_. Reads
    // after an end command still join the last capture.
    const std::uint32_t capture = captures_.empty() ? 0 : static_cast<std::uint32_t>(captures_.size() - 1);
    std::vector<ReadRecord>* reads = captures_.empty() ? nullptr : &captures_.back().reads;
    const auto index = static_cast<std::uint32_t>(reads == nullptr ? 0 : reads->size());
    ReadRecord record{capture, index, length, 0, false};
    events_.push_back(WireEvent{WireEvent::Kind::Read, 0, capture, index, length});

    std::uint32_t deliver = length;
    const auto fault = faults_.find({capture, index});
    if (fault != faults_.end()) {
        switch (fault->second.kind) {
        case ReadFault::NotStarted:
            // The refused read uses up its index but no data, so a retry gets the next index,
            // misses this fault and receives the same bytes.
            if (reads != nullptr) reads->push_back(record);
            return usb::IoStatus::Failed;
        case ReadFault::NeverCompletes:
            if (reads != nullptr) reads->push_back(record);
            inFlight_ = &read;
            return usb::IoStatus::Ok;
        // Only the delivered bytes are used up, so the next read goes on right behind them.
        case ReadFault::Short: deliver = std::min(deliver, fault->second.shortLength); break;
        }
    }
    // With no scan running nothing is left, and the read succeeds with 0 bytes. Reads of 256 from
    // 600 bytes deliver 256, 256, 88, then 0.
    const std::size_t left = scanning_ ? data_.size() - dataPosition_ : 0;
    deliver = static_cast<std::uint32_t>(std::min<std::size_t>(deliver, left));
    if (deliver > 0) std::memcpy(buffer, data_.data() + dataPosition_, deliver);
    dataPosition_ += deliver;
    record.transferred = deliver;
    if (reads != nullptr) reads->push_back(record);
    complete(read, deliver, usb::IoStatus::Ok);
    return usb::IoStatus::Ok;
}

void ScriptedScanner::cancelRead(usb::DeviceHandle, usb::OverlappedRead& read) {
    std::lock_guard lock(mutex_);
    if (inFlight_ != &read) return;  // already completed: nothing to cancel
    inFlight_ = nullptr;
    if (!captures_.empty() && !captures_.back().reads.empty()) {
        // The pending read is the last record, because startRead() adds it before returning; this
        // holds as long as no other read was started meanwhile.
        ReadRecord& record = captures_.back().reads.back();
        record.cancelled = true;
        events_.push_back(WireEvent{WireEvent::Kind::Cancel, 0, record.capture, record.index, 0});
    }
    complete(read, 0, usb::IoStatus::Cancelled);
}

// Never waits, whatever `wait` says: an unfinished read gives Failed and 0 bytes, a finished one
// the status that complete() stored, Cancelled included.
usb::IoStatus ScriptedScanner::overlappedResult(usb::DeviceHandle, usb::OverlappedRead& read,
                                                std::uint32_t* transferred, bool wait) {
    std::lock_guard lock(mutex_);
    if (read.completed.load(std::memory_order_acquire) == 0) {
        // Only a cancel can complete such a read: a real driver would block here for good.
        if (wait && inFlight_ == &read)
            ADD_FAILURE() << "waited for the result of a read that was never cancelled";
        if (transferred != nullptr) *transferred = 0;
        return usb::IoStatus::Failed;
    }
    if (transferred != nullptr) *transferred = read.transferred;
    return read.status;
}

}  // namespace rmspi::test
