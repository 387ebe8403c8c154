// The scanner's command operations on channel 0, their success rule, failure reports and the ready wait.
#include "protocol/command_set.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "usb/work_cancel.h"

namespace rmspi::protocol {

namespace {

constexpr int kCommandChannel = 0;
constexpr std::uint32_t kParameterOffset = 2;           // parameters start at request byte 2
constexpr std::uint32_t kUserInputMax = kBlockSize - 2;  // 62 argument bytes fit
constexpr std::uint32_t kMiscAreaBytes = 58;             // misc control in and out areas

constexpr std::uint8_t kCodeSetAFEGain = 34;
constexpr std::uint8_t kCodeSetExposureTime = 118;
constexpr std::uint8_t kCodeSetStartScan = 67;
constexpr std::uint8_t kCodeSetEndScan = 66;
constexpr std::uint8_t kCodeReady = 53;

// After a refused or failed ready query: enough to let the device move on, far from a spin.
constexpr std::uint32_t kReadyRetryPauseMs = 1;

bool runCommandBounded(WindowHandle ownerWindow, std::int32_t reportMode, DeviceHandle device,
                       std::uint32_t portType, std::uint8_t code, std::uint32_t requestLength,
                       const char* failureText, const ExchangeBounds& bounds) {
    auto lock = lockCommands();
    requestBlock[0] = code;
    std::uint32_t bytesReturned = 0;
    const bool exchanged =
        exchangeControlBlockBounded(device, portType, kCommandChannel, requestBlock.data(),
                                    requestLength, replyBlock.data(), kBlockSize, &bytesReturned,
                                    bounds);
    if (exchanged && bytesReturned != 0 && replyBlock[0] == kReplyDone) return true;
    ReportFailure(ownerWindow, reportMode, failureText);
    return false;
}

bool sendUserCommandBounded(WindowHandle ownerWindow, std::int32_t reportMode,
                            DeviceHandle device, std::uint32_t portType, std::uint8_t code,
                            const void* input, std::uint32_t inputLength, void* output,
                            std::uint32_t outputLength, const ExchangeBounds& bounds) {
    auto lock = lockCommands();
    if (input != nullptr && inputLength != 0) {
        // memmove: a caller may hand in the shared blocks themselves.
        std::memmove(requestBlock.data() + kParameterOffset, input,
                     std::min(inputLength, kUserInputMax));
    }
    if (!runCommandBounded(ownerWindow, reportMode, device, portType, code, kBlockSize,
                           "ProcessCommandSendUserCommand() Fail!", bounds))
        return false;
    if (output != nullptr && outputLength > 1) {
        // The answer starts at reply byte 1; at most 63 bytes follow the status.
        std::memmove(output, replyBlock.data() + 1, std::min(outputLength - 1, kBlockSize - 1));
    }
    return true;
}

void putWord(std::uint32_t offset, std::uint16_t word) {
    requestBlock[offset] = static_cast<std::uint8_t>(word & 0xFF);
    requestBlock[offset + 1] = static_cast<std::uint8_t>(word >> 8);
}

}  // namespace

void ReportFailure(WindowHandle ownerWindow, std::int32_t reportMode, const char* text) {
    // Without a windowing system the box has no owner to attach to.
    (void)ownerWindow;
    if ((reportMode == 1 || reportMode == 2) && text != nullptr)
        platform::messageBox(kFailureCaption, text);
}

bool RunCommand(WindowHandle ownerWindow, std::int32_t reportMode, DeviceHandle device,
                std::uint32_t portType, std::uint8_t code, std::uint32_t requestLength,
                const char* failureText) {
    return runCommandBounded(ownerWindow, reportMode, device, portType, code, requestLength,
                             failureText, ExchangeBounds{});
}

bool ProcessCommandSetAFEGain(WindowHandle ownerWindow, std::int32_t reportMode,
                              DeviceHandle device, std::uint32_t portType, std::uint8_t value0,
                              std::uint8_t value1, std::uint8_t value2, std::uint8_t value3,
                              std::uint8_t value4, std::uint8_t value5) {
    auto lock = lockCommands();
    const std::array<std::uint8_t, 6> values{value0, value1, value2, value3, value4, value5};
    std::copy(values.begin(), values.end(), requestBlock.begin() + kParameterOffset);
    return RunCommand(ownerWindow, reportMode, device, portType, kCodeSetAFEGain, 8,
                      "ProcessCommandSetAFEGain() Fail!");
}

bool ProcessCommandSetExposureTime(WindowHandle ownerWindow, std::int32_t reportMode,
                                   DeviceHandle device, std::uint32_t portType,
                                   std::uint16_t word0, std::uint16_t word1, std::uint16_t word2,
                                   std::uint16_t word3, std::uint16_t word4, std::uint16_t word5) {
    auto lock = lockCommands();
    const std::array<std::uint16_t, 6> words{word0, word1, word2, word3, word4, word5};
    for (std::uint32_t i = 0; i < words.size(); ++i) putWord(kParameterOffset + 2 * i, words[i]);
    return RunCommand(ownerWindow, reportMode, device, portType, kCodeSetExposureTime, 14,
                      "ProcessCommandSetExposureTime() Fail!");
}

bool ProcessCommandSetStartScan(WindowHandle ownerWindow, std::int32_t reportMode,
                                DeviceHandle device, std::uint32_t portType) {
    return RunCommand(ownerWindow, reportMode, device, portType, kCodeSetStartScan, 4,
                      "ProcessCommandSetStartScan() Fail!");
}

bool ProcessCommandSetEndScan(WindowHandle ownerWindow, std::int32_t reportMode,
                              DeviceHandle device, std::uint32_t portType) {
    return RunCommand(ownerWindow, reportMode, device, portType, kCodeSetEndScan, 4,
                      "ProcessCommandSetEndScan() Fail!");
}

bool ProcessCommandSendUserCommand(WindowHandle ownerWindow, std::int32_t reportMode,
                                   DeviceHandle device, std::uint32_t portType, std::uint8_t code,
                                   const void* input, std::uint32_t inputLength, void* output,
                                   std::uint32_t outputLength) {
    return sendUserCommandBounded(ownerWindow, reportMode, device, portType, code, input,
                                  inputLength, output, outputLength, ExchangeBounds{});
}

bool ProcessCommandMiscControl(WindowHandle ownerWindow, std::int32_t reportMode,
                               DeviceHandle device, std::uint32_t portType, std::uint8_t code,
                               const std::uint8_t* input, std::uint8_t* output) {
    auto lock = lockCommands();
    if (input != nullptr)
        std::memmove(requestBlock.data() + kParameterOffset, input, kMiscAreaBytes);
    if (!RunCommand(ownerWindow, reportMode, device, portType, code,
                    kParameterOffset + kMiscAreaBytes, "ProcessCommandMiscControl() Fail!"))
        return false;
    // Reply byte 1 is not passed on: the area starts at reply byte 2.
    if (output != nullptr)
        std::memmove(output, replyBlock.data() + kParameterOffset, kMiscAreaBytes);
    return true;
}

namespace {

bool waitReady(WindowHandle ownerWindow, DeviceHandle device, std::uint32_t portType,
               const std::atomic<std::int32_t>* stop) {
    const std::uint64_t deadline = platform::monotonicMs() + busyLimitMs();
    const ExchangeBounds bounds{deadline, stop};
    const auto stopped = [stop] {
        return (stop != nullptr && stop->load(std::memory_order_acquire) != 0) ||
               usb::cancelRequestedHere();
    };
    for (;;) {
        if (stopped()) return false;
        // Each attempt is an operation of its own, so a host command may come in between.
        if (sendUserCommandBounded(ownerWindow, 0, device, portType, kCodeReady, nullptr, 0,
                                   nullptr, 0, bounds))
            return true;
        if (stopped() || platform::monotonicMs() >= deadline) return false;
        platform::sleepMs(kReadyRetryPauseMs);
    }
}

}  // namespace

bool WaitScannerReady(WindowHandle ownerWindow, DeviceHandle device, std::uint32_t portType) {
    return waitReady(ownerWindow, device, portType, nullptr);
}

bool WaitScannerReadyUnlessStopped(WindowHandle ownerWindow, DeviceHandle device,
                                   std::uint32_t portType, const std::atomic<std::int32_t>& stop) {
    return waitReady(ownerWindow, device, portType, &stop);
}

}  // namespace rmspi::protocol
