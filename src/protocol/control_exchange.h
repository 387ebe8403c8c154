// 64-byte control block exchange with the scanner on its three channels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "usb/kernel_driver.h"

namespace rmspi::protocol {

using usb::DeviceHandle;

inline constexpr std::uint32_t kBlockSize = 64;
using Block = std::array<std::uint8_t, kBlockSize>;

// Reply status byte 0.
inline constexpr std::uint8_t kReplyDone = 0;
inline constexpr std::uint8_t kReplyBusy = 1;

// Shared blocks of the command layer. requestBlock is never cleared: bytes an operation does
// not write keep what earlier commands left, and the request length decides what goes out.
// Guarded by the command lock.
extern Block requestBlock;
extern Block replyBlock;

// One command operation at a time: held from the first write into requestBlock until the
// answer has been taken from replyBlock, busy repetitions included. Recursive, so an
// operation built from others (the firmware download) may hold it across them.
std::unique_lock<platform::RecursiveMutex> lockCommands();

// Writes the request (byte 1 forced to 1, bytes from requestLength on zero) on `channel`
// (0, 1 or 2) and reads the 64-byte reply, sending the request again while the scanner
// answers busy; busy replies for longer than the busy limit in a row fail the exchange.
// On success copies replyLength reply bytes to `reply`, sets *bytesReturned to replyLength
// and returns true. A failed write or read returns false and leaves `reply` untouched;
// *bytesReturned is 0 after a failed read. requestLength 0 fails without a device call.
// May block for the busy limit at most (plus the driver's own call time).
bool ExchangeControlBlock(DeviceHandle device, std::uint32_t portType, int channel,
                          const std::uint8_t* request, std::uint32_t requestLength,
                          std::uint8_t* reply, std::uint32_t replyLength,
                          std::uint32_t* bytesReturned);

// Fills `block` with eight groups (code, 1, six zeros), exchanges it on channel 1 with
// request and reply length 64 and leaves the reply in `block`. Returns the exchange result.
bool SendRepeatedCommand(DeviceHandle device, std::uint8_t code, std::uint8_t* block);

// Limit on busy replies in a row, in milliseconds (30 s).
inline constexpr std::uint32_t kBusyLimitMs = 30000;

namespace testing {
// Internal test hook: shortens (or restores, with kBusyLimitMs) the busy limit of the
// exchange and the ready wait. Not reachable from the environment or the exports.
void setBusyLimitMs(std::uint32_t milliseconds);
}  // namespace testing

// The limit in force (kBusyLimitMs unless a test changed it).
std::uint32_t busyLimitMs();

// Extra bounds on the busy repetitions of one exchange, for waits that have a limit of their
// own (the ready wait): the exchange also fails at `deadlineMs` (monotonic, 0 = none) and as
// soon as `abandon` (when given) holds nonzero, both checked after each busy reply.
struct ExchangeBounds {
    std::uint64_t deadlineMs = 0;
    const std::atomic<std::int32_t>* abandon = nullptr;
};

// ExchangeControlBlock with extra bounds; same contract otherwise.
bool exchangeControlBlockBounded(DeviceHandle device, std::uint32_t portType, int channel,
                                 const std::uint8_t* request, std::uint32_t requestLength,
                                 std::uint8_t* reply, std::uint32_t replyLength,
                                 std::uint32_t* bytesReturned, const ExchangeBounds& bounds);

}  // namespace rmspi::protocol
