// 64-byte control block exchange with the scanner on its three channels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "usb/cancel_token.h"
#include "usb/kernel_driver.h"

namespace rmspi::protocol {

using usb::DeviceHandle;

// Owner of a failure message box; the library's own callers pass none.
using WindowHandle = void*;

inline constexpr std::uint32_t kBlockSize = 64;
using Block = std::array<std::uint8_t, kBlockSize>;

// Reply status byte 0.
inline constexpr std::uint8_t kReplyDone = 0;
inline constexpr std::uint8_t kReplyBusy = 1;

// Port type of the kernel-driver connection, the only one there is.
inline constexpr std::uint32_t kKernelDriverPort = 4;

// Where a command goes and how its failure is reported: the leading arguments of every
// command operation (owner window, report mode, device, port type), and the cancel token of
// the StartScan or scan the command belongs to (none for the other exports' commands).
struct CommandTarget {
    WindowHandle ownerWindow = nullptr;
    std::int32_t reportMode = 0;
    DeviceHandle device = usb::kInvalidHandle;
    std::uint32_t portType = kKernelDriverPort;
    const usb::CancelToken* cancel = nullptr;

    bool cancelled() const { return cancel != nullptr && cancel->cancelled(); }
};

// Shared blocks of the command layer. requestBlock is never cleared: bytes an operation does
// not write keep what earlier commands left, and the request length decides what goes out.
// Guarded by the command lock.
extern Block requestBlock;
extern Block replyBlock;

// One command operation at a time: held from the first write into requestBlock until the
// answer has been taken from replyBlock, busy repetitions included. Recursive, so an
// operation built from others (the firmware download) may hold it across them.
std::unique_lock<platform::RecursiveMutex> lockCommands();

// Limit on busy replies in a row, in milliseconds (30 s).
inline constexpr std::uint32_t kBusyLimitMs = 30000;
// The limit in force: kBusyLimitMs; changed only by the test hooks.
extern std::atomic<std::uint32_t> busyLimitMs;

// Writes the request (byte 1 forced to 1, bytes from requestLength on zero) on `channel`
// (0, 1 or 2) of `target.device` and reads the 64-byte reply, sending the request again while
// the scanner answers busy; busy replies for longer than the busy limit in a row fail the
// exchange, and so does `deadlineMs` (monotonic, 0 = none) once reached after a busy reply.
// On success copies replyLength reply bytes to `reply`, sets *bytesReturned to replyLength
// and returns true. A failed write or read returns false and leaves `reply` untouched;
// *bytesReturned is 0 after a failed read. requestLength 0 fails without a device call. A
// cancelled target sends nothing and fails; a cancel during busy replies ends them.
// May block for the busy limit at most (plus the driver's own call time).
bool ExchangeControlBlock(const CommandTarget& target, int channel, const std::uint8_t* request,
                          std::uint32_t requestLength, std::uint8_t* reply,
                          std::uint32_t replyLength, std::uint32_t* bytesReturned,
                          std::uint64_t deadlineMs = 0);

// Fills `block` with eight groups (code, 1, six zeros), exchanges it on channel 1 with
// request and reply length 64 and leaves the reply in `block`. Returns the exchange result.
bool SendRepeatedCommand(const CommandTarget& target, std::uint8_t code, std::uint8_t* block);

}  // namespace rmspi::protocol
