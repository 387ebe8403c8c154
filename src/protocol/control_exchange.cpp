// 64-byte control block exchange: request forming, channel codes, busy repetition, command lock.
#include "protocol/control_exchange.h"

#include <algorithm>
#include <cstring>

#include "platform/never_destroyed.h"
#include "platform/platform.h"
#include "usb/work_cancel.h"

namespace rmspi::protocol {

Block requestBlock{};
Block replyBlock{};

namespace {

// Never destroyed: the acquisition thread's ready wait may still hold it while the process
// exits and static objects are torn down.
platform::NeverDestroyed<platform::RecursiveMutex> commandMutex;
std::atomic<std::uint32_t> busyLimit{kBusyLimitMs};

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
// Port type of the kernel-driver connection, the only one there is.
constexpr std::uint32_t kKernelDriverPort = 4;

// True once the busy replies that began at `firstBusyMs` have to end the exchange.
bool busyExhausted(std::uint64_t firstBusyMs, const ExchangeBounds& bounds) {
    const std::uint64_t now = platform::monotonicMs();
    if (now - firstBusyMs >= busyLimit.load(std::memory_order_relaxed)) return true;
    if (bounds.deadlineMs != 0 && now >= bounds.deadlineMs) return true;
    return bounds.abandon != nullptr && bounds.abandon->load(std::memory_order_acquire) != 0;
}

}  // namespace

std::unique_lock<platform::RecursiveMutex> lockCommands() {
    return std::unique_lock<platform::RecursiveMutex>(commandMutex.get());
}

std::uint32_t busyLimitMs() { return busyLimit.load(std::memory_order_relaxed); }

namespace testing {
void setBusyLimitMs(std::uint32_t milliseconds) {
    busyLimit.store(milliseconds, std::memory_order_relaxed);
}
}  // namespace testing

bool exchangeControlBlockBounded(DeviceHandle device, std::uint32_t portType, int channel,
                                 const std::uint8_t* request, std::uint32_t requestLength,
                                 std::uint8_t* reply, std::uint32_t replyLength,
                                 std::uint32_t* bytesReturned, const ExchangeBounds& bounds) {
    // The kernel driver is the only port this library reaches; the type is carried for the
    // callers' sake.
    (void)portType;
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (requestLength == 0 || request == nullptr) return false;
    // Work cancelled from another thread sends nothing more.
    if (usb::cancelRequestedHere()) return false;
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
        if (bounds.abandon != nullptr && bounds.abandon->load(std::memory_order_acquire) != 0)
            return false;
        if (usb::cancelRequestedHere()) return false;
        if (busyReplies <= kBusyRepeatsAtOnce) continue;
        if (busyReplies == kBusyRepeatsAtOnce + 1) firstBusyMs = platform::monotonicMs();
        if (busyExhausted(firstBusyMs, bounds)) return false;
        platform::sleepMs(kBusyPauseMs);
    }
}

bool ExchangeControlBlock(DeviceHandle device, std::uint32_t portType, int channel,
                          const std::uint8_t* request, std::uint32_t requestLength,
                          std::uint8_t* reply, std::uint32_t replyLength,
                          std::uint32_t* bytesReturned) {
    return exchangeControlBlockBounded(device, portType, channel, request, requestLength, reply,
                                       replyLength, bytesReturned, ExchangeBounds{});
}

bool SendRepeatedCommand(DeviceHandle device, std::uint8_t code, std::uint8_t* block) {
    if (block == nullptr) return false;
    for (std::uint32_t group = 0; group < kBlockSize; group += kGroupBytes) {
        std::memset(block + group, 0, kGroupBytes);
        block[group] = code;
        block[group + 1] = 1;
    }
    std::uint32_t transferred = 0;
    return ExchangeControlBlock(device, kKernelDriverPort, 1, block, kBlockSize, block, kBlockSize, &transferred);
}

}  // namespace rmspi::protocol
