// The scanner's command operations on channel 0, their success rule, failure reports and the ready wait.
#include "protocol/command_set.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/platform.h"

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

bool runCommandUntil(const CommandTarget& target, std::uint8_t code, std::uint32_t requestLength,
                     const char* failureText, std::uint64_t deadlineMs) {
    auto lock = lockCommands();
    requestBlock[0] = code;
    std::uint32_t bytesReturned = 0;
    const bool exchanged =
        ExchangeControlBlock(target, kCommandChannel, requestBlock.data(), requestLength,
                             replyBlock.data(), kBlockSize, &bytesReturned, deadlineMs);
    if (exchanged && bytesReturned != 0 && replyBlock[0] == kReplyDone) return true;
    ReportFailure(target, failureText);
    return false;
}

bool sendUserCommandUntil(const CommandTarget& target, std::uint8_t code,
                          std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                          std::uint64_t deadlineMs) {
    auto lock = lockCommands();
    if (!input.empty()) {
        // memmove: a caller may hand in the shared blocks themselves.
        std::memmove(requestBlock.data() + kParameterOffset, input.data(),
                     std::min<std::size_t>(input.size(), kUserInputMax));
    }
    if (!runCommandUntil(target, code, kBlockSize, "ProcessCommandSendUserCommand() Fail!",
                         deadlineMs))
        return false;
    if (output.size() > 1) {
        // The answer starts at reply byte 1; at most 63 bytes follow the status.
        std::memmove(output.data(), replyBlock.data() + 1,
                     std::min<std::size_t>(output.size() - 1, kBlockSize - 1));
    }
    return true;
}

void putWord(std::uint32_t offset, std::uint16_t word) {
    requestBlock[offset] = static_cast<std::uint8_t>(word & 0xFF);
    requestBlock[offset + 1] = static_cast<std::uint8_t>(word >> 8);
}

}  // namespace

void ReportFailure(const CommandTarget& target, const char* text) {
    // Without a windowing system the box has no owner to attach to.
    if ((target.reportMode == 1 || target.reportMode == 2) && text != nullptr)
        platform::messageBox(kFailureCaption, text);
}

bool RunCommand(const CommandTarget& target, std::uint8_t code, std::uint32_t requestLength,
                const char* failureText) {
    return runCommandUntil(target, code, requestLength, failureText, 0);
}

bool ProcessCommandSetAFEGain(const CommandTarget& target, const FrontEnd& values) {
    auto lock = lockCommands();
    const std::array<std::uint8_t, 6> bytes{values.red.offset,   values.red.gain,
                                            values.green.offset, values.green.gain,
                                            values.blue.offset,  values.blue.gain};
    std::copy(bytes.begin(), bytes.end(), requestBlock.begin() + kParameterOffset);
    return RunCommand(target, kCodeSetAFEGain, 8, "ProcessCommandSetAFEGain() Fail!");
}

bool ProcessCommandSetExposureTime(const CommandTarget& target, const Exposure& exposure) {
    auto lock = lockCommands();
    const std::array<std::uint16_t, 6> words{exposure.red.start,   exposure.red.stop,
                                             exposure.green.start, exposure.green.stop,
                                             exposure.blue.start,  exposure.blue.stop};
    for (std::uint32_t i = 0; i < words.size(); ++i) putWord(kParameterOffset + 2 * i, words[i]);
    return RunCommand(target, kCodeSetExposureTime, 14, "ProcessCommandSetExposureTime() Fail!");
}

bool ProcessCommandSetStartScan(const CommandTarget& target) {
    return RunCommand(target, kCodeSetStartScan, 4, "ProcessCommandSetStartScan() Fail!");
}

bool ProcessCommandSetEndScan(const CommandTarget& target) {
    return RunCommand(target, kCodeSetEndScan, 4, "ProcessCommandSetEndScan() Fail!");
}

bool ProcessCommandSendUserCommand(const CommandTarget& target, std::uint8_t code,
                                   std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output) {
    return sendUserCommandUntil(target, code, input, output, 0);
}

bool ProcessCommandMiscControl(const CommandTarget& target, std::uint8_t code,
                               const std::uint8_t* input, std::uint8_t* output) {
    auto lock = lockCommands();
    if (input != nullptr)
        std::memmove(requestBlock.data() + kParameterOffset, input, kMiscAreaBytes);
    if (!RunCommand(target, code, kParameterOffset + kMiscAreaBytes,
                    "ProcessCommandMiscControl() Fail!"))
        return false;
    // Reply byte 1 is not passed on: the area starts at reply byte 2.
    if (output != nullptr)
        std::memmove(output, replyBlock.data() + kParameterOffset, kMiscAreaBytes);
    return true;
}

bool WaitScannerReady(const CommandTarget& target) {
    const std::uint64_t deadline =
        platform::monotonicMs() + busyLimitMs.load(std::memory_order_relaxed);
    // Each attempt is an operation of its own, with no report: a host command may come in
    // between, and a refused attempt is no failure yet.
    CommandTarget attempt = target;
    attempt.reportMode = 0;
    for (;;) {
        if (target.cancelled()) return false;
        if (sendUserCommandUntil(attempt, kCodeReady, {}, {}, deadline)) return true;
        if (target.cancelled() || platform::monotonicMs() >= deadline) return false;
        if (target.cancel != nullptr) {
            if (!target.cancel->pause(kReadyRetryPauseMs)) return false;
        } else {
            platform::sleepMs(kReadyRetryPauseMs);
        }
    }
}

}  // namespace rmspi::protocol
