// Firmware download from the image file, driver flag access and the firmware probe.
#include "protocol/firmware_download.h"

#include <string>

#include "platform/platform.h"

namespace rmspi::protocol {

namespace {

// Loads firmware into the scanner and queries its state over three routes. The image itself goes
// to the driver in one control call of its own, while the start command, the driver flag and the
// probe travel as 64-byte blocks on channels 0, 2 and 1. A download runs in a fixed order: read
// the file, check and pad its length, transfer, then start. The flag access works in the shared
// request and reply blocks and so needs the command lock; the probe uses a block of its own.
constexpr int kFlagChannel = 2;
constexpr std::uint8_t kCodeStartFirmware = 105;
constexpr std::uint8_t kCodeProbe = 112;
constexpr std::uint8_t kProbeRunning = 0xFF;
constexpr std::uint32_t kTransferUnit = 64;

}  // namespace

bool ReadFileFromAnyWhere(const char* path, FirmwareBuffer& buffer, std::uint32_t* bytesRead) {
    std::size_t count = 0;
    // A null or empty path skips the read, so the count stays 0 and is still reported below.
    const bool read = path != nullptr && *path != '\0' &&
                      platform::readFileStart(path, buffer.data(), buffer.size(), &count);
    if (bytesRead != nullptr) *bytesRead = static_cast<std::uint32_t>(count);
    return read && count > 0;
}

bool VKDownloadFirmware(const CommandTarget& target, const std::uint8_t* image,
                        std::uint32_t length, std::uint32_t* bytesReturned) {
    std::uint32_t returned = 0;
    if (bytesReturned == nullptr) bytesReturned = &returned;
    *bytesReturned = 0;
    if (image == nullptr || length == 0 || length > kMaxFirmwareBytes ||
        length % kTransferUnit != 0)
        return false;
    // The lock is recursive, so this also works under the one ProcessDownloadFirmware already
    // holds.
    auto lock = lockCommands();
    return usb::kernelDriver().ioControl(target.device, usb::kIoctlFirmwareImage, image, length,
                                         nullptr, 0, bytesReturned);
}

bool ProcessDownloadFirmware(const CommandTarget& target, const char* imagePath,
                             std::uint16_t mode) {
    if (mode != kDownloadFromFile) return false;
    // Zero-filled, so the bytes between the image's end and the next multiple of 64 are 0.
    FirmwareBuffer image{};
    std::uint32_t length = 0;
    if (!ReadFileFromAnyWhere(imagePath, image, &length)) {
        ReportFailure(target,
                      "ProcessDownloadFirmware().ReadFileFromAnyWhere() Fail!");
        return false;
    }
    // An image the transfer cannot carry is refused whole rather than sent cut short.
    if (length > kMaxFirmwareBytes) {
        ReportFailure(target,
                      "ProcessDownloadFirmware().VKDownloadFirmware() Fail!");
        return false;
    }
    // Rounds up to whole units: 1000 becomes 1063 / 64 = 16 units, 1024 bytes. The limit 16320 is
    // 255 units, so rounding cannot pass it.
    length = (length + kTransferUnit - 1) / kTransferUnit * kTransferUnit;

    // Taken after the file read, so a slow disk holds up no other command, and kept so that no
    // other thread's command falls between image and start.
    auto lock = lockCommands();
    std::uint32_t bytesReturned = 0;
    if (!VKDownloadFirmware(target, image.data(), length, &bytesReturned)) {
        ReportFailure(target,
                      "ProcessDownloadFirmware().VKDownloadFirmware() Fail!");
        return false;
    }
    CommandTarget start = target;
    start.reportMode = 0;  // its failure is reported as the download's
    if (!ProcessCommandSendUserCommand(start, kCodeStartFirmware, {}, {})) {
        ReportFailure(target,
                      "ProcessDownloadFirmware().ProcessCommandSendUserCommand() Fail!");
        return false;
    }
    return true;
}

bool ProcessCommandAccessDriverFlag(const CommandTarget& target, std::int32_t operation,
                                    std::uint8_t* flag) {
    const bool reading = operation == kFlagRead;
    const char* failureText = reading ? "ProcessCommandAccessDriverFlag(GET) Fail!"
                                      : "ProcessCommandSendUserCommand(SET) Fail!";
    if (flag == nullptr) {
        ReportFailure(target, failureText);
        return false;
    }
    auto lock = lockCommands();
    // Byte 1 is left alone because the exchange forces it to 1; the flag therefore travels in byte
    // 2.
    if (!reading) requestBlock[2] = *flag;
    requestBlock[0] = reading ? 0 : 1;
    std::uint32_t bytesReturned = 0;
    const bool exchanged =
        ExchangeControlBlock(target, kFlagChannel, requestBlock.data(), kBlockSize,
                             replyBlock.data(), kBlockSize, &bytesReturned);
    // The success rule of RunCommand, applied here because that function is tied to channel 0.
    if (!exchanged || bytesReturned == 0 || replyBlock[0] != kReplyDone) {
        ReportFailure(target, failureText);
        return false;
    }
    if (reading) *flag = replyBlock[1];
    return true;
}

bool ProbeFirmware(const CommandTarget& target, bool* running) {
    Block block{};
    const bool exchanged = SendRepeatedCommand(target, kCodeProbe, block.data());
    // A true return with *running false means the scanner answered, but with another value.
    if (running != nullptr) *running = block[2] == kProbeRunning;
    return exchanged;
}

}  // namespace rmspi::protocol
