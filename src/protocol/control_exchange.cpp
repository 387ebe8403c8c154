// 64-byte control block exchange: request forming, channel codes, busy repetition, command lock.
#include "protocol/control_exchange.h"

#include <algorithm>
#include <cstring>

#include "platform/never_destroyed.h"
#include "platform/platform.h"

namespace rmspi::protocol {

Block requestBlock{};
Block replyBlock{};

namespace {

// Never destroyed: the acquisition thread's ready wait may still hold it while the process
// exits and static objects are torn down.
platform::NeverDestroyed<platform::RecursiveMutex> commandMutex;

// A child made by fork() while another thread exchanged a block (the acquisition thread
// waiting for the scanner to be ready) would find the lock held for ever: the child starts
// with a free one. What it guarded is only the shared blocks, whose bytes the next command
// writes before it sends them. (Taking the lock around the fork instead would have to come
// before the device's own lock, which a command takes while it holds this one.)
[[maybe_unused]] const bool freeInChild =
    platform::atFork(nullptr, nullptr, [] { commandMutex.recreate(); });

struct ChannelCodes {
    std::uint32_t write;
    std::uint32_t read;
};

constexpr std::array<ChannelCodes, 3> kChannels{{
    {usb::kIoctlWriteChannel0, usb::kIoctlReadChannel0},
    {usb::kIoctlWriteChannel1, usb::kIoctlReadChannel1},
    {usb::kIoctlWriteChannel2, usb::kIoctlReadChannel2},
}};

constexpr std::uint8_t kGroupBytes = 8;
// Busy replies answered by resending at once; a scanner that stays busy longer (a carriage
// on its way) gets its request again every millisecond, so a long busy spell does not keep
// a core spinning in the host's process.
constexpr std::uint32_t kBusyRepeatsAtOnce = 8;
constexpr std::uint32_t kBusyPauseMs = 1;

// True once the busy replies that began at `firstBusyMs` have to end the exchange.
bool busyExhausted(std::uint64_t firstBusyMs, std::uint64_t deadlineMs) {
    const std::uint64_t now = platform::monotonicMs();
    if (now - firstBusyMs >= busyLimitMs.load(std::memory_order_relaxed)) return true;
    return deadlineMs != 0 && now >= deadlineMs;
}

}  // namespace

std::atomic<std::uint32_t> busyLimitMs{kBusyLimitMs};

std::unique_lock<platform::RecursiveMutex> lockCommands() {
    return std::unique_lock<platform::RecursiveMutex>(commandMutex.get());
}

bool ExchangeControlBlock(const CommandTarget& target, int channel, const std::uint8_t* request,
                          std::uint32_t requestLength, std::uint8_t* reply,
                          std::uint32_t replyLength, std::uint32_t* bytesReturned,
                          std::uint64_t deadlineMs) {
    // The kernel driver is the only port this library reaches; the type is carried for the
    // callers' sake.
    const DeviceHandle device = target.device;
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (requestLength == 0 || request == nullptr) return false;
    // Cancelled work sends nothing more.
    if (target.cancelled()) return false;
    if (channel < 0 || channel >= static_cast<int>(kChannels.size())) return false;
    requestLength = std::min(requestLength, kBlockSize);
    replyLength = reply == nullptr ? 0 : std::min(replyLength, kBlockSize);
    const ChannelCodes codes = kChannels[static_cast<std::size_t>(channel)];

    // The request goes out as a fresh block: the caller's bytes up to its length, byte 1
    // forced to 1, zeros after. Formed once, since every repetition sends the same bytes.
    Block wire{};
    wire[0] = request[0];
    wire[1] = 1;
    if (requestLength > 2) std::memcpy(wire.data() + 2, request + 2, requestLength - 2);

    auto lock = lockCommands();
    usb::KernelDriver& driver = usb::kernelDriver();
    std::uint64_t firstBusyMs = 0;
    std::uint32_t busyReplies = 0;
    for (;;) {
        std::uint32_t transferred = 0;
        if (!driver.ioControl(device, codes.write, wire.data(), kBlockSize, nullptr, 0,
                              &transferred))
            return false;
        Block answer{};
        transferred = 0;
        if (!driver.ioControl(device, codes.read, nullptr, 0, answer.data(), kBlockSize,
                              &transferred))
            return false;
        if (answer[0] != kReplyBusy) {
            if (replyLength > 0) std::memcpy(reply, answer.data(), replyLength);
            if (bytesReturned != nullptr) *bytesReturned = replyLength;
            return true;
        }
        // Busy: the scanner wants the same request again; a scanner that stays busy too long
        // fails the exchange. The few replies answered at once take no time worth a clock
        // reading (which costs a system call on some machines); the spell is timed from
        // the first paced one.
        ++busyReplies;
        if (target.cancelled()) return false;
        if (busyReplies <= kBusyRepeatsAtOnce) continue;
        if (busyReplies == kBusyRepeatsAtOnce + 1) firstBusyMs = platform::monotonicMs();
        if (busyExhausted(firstBusyMs, deadlineMs)) return false;
        if (target.cancel != nullptr) {
            if (!target.cancel->pause(kBusyPauseMs)) return false;
        } else {
            platform::sleepMs(kBusyPauseMs);
        }
    }
}

bool SendRepeatedCommand(const CommandTarget& target, std::uint8_t code, std::uint8_t* block) {
    if (block == nullptr) return false;
    for (std::uint32_t group = 0; group < kBlockSize; group += kGroupBytes) {
        std::memset(block + group, 0, kGroupBytes);
        block[group] = code;
        block[group + 1] = 1;
    }
    std::uint32_t transferred = 0;
    return ExchangeControlBlock(target, 1, block, kBlockSize, block, kBlockSize, &transferred);
}

}  // namespace rmspi::protocol
