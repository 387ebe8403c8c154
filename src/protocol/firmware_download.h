// Firmware image reading and transfer, the driver flag on channel 2 and the firmware probe.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/command_set.h"

namespace rmspi::protocol {

// The transfer length is a 14-bit count in multiples of 64: 16320 bytes at most.
inline constexpr std::uint32_t kMaxFirmwareBytes = 16320;
// One byte more than the original 16384-byte read, so that a longer file is told apart.
inline constexpr std::uint32_t kFirmwareReadBytes = 16385;
using FirmwareBuffer = std::array<std::uint8_t, kFirmwareReadBytes>;

// The driver flag value that says the library has loaded the firmware.
inline constexpr std::uint8_t kFirmwareLoadedFlag = 'U';
// ProcessCommandAccessDriverFlag operations.
inline constexpr std::int32_t kFlagRead = 1;
inline constexpr std::int32_t kFlagWrite = 0;
// ProcessDownloadFirmware mode: image from a file, sent with the firmware control code.
inline constexpr std::uint16_t kDownloadFromFile = 0;

// Reads the start of the image file at `path` into `buffer` (at most kFirmwareReadBytes);
// *bytesRead receives the count. True only when the file opened, the read succeeded and at
// least one byte came. Blocks for one file read.
bool ReadFileFromAnyWhere(const char* path, FirmwareBuffer& buffer, std::uint32_t* bytesRead);

// Transfers `length` image bytes with control code 0x228024 (input only). *bytesReturned is
// 0 before the call. A length of 0, above 16320 or not a multiple of 64 fails without a
// device call. Holds the command lock for the call.
bool VKDownloadFirmware(const CommandTarget& target, const std::uint8_t* image,
                        std::uint32_t length, std::uint32_t* bytesReturned);

// The whole download: read the file (mode 0 only; other modes fail and send nothing), pad
// to a multiple of 64 with zeros, transfer, then start it with user command 105. A file
// longer than 16320 bytes is refused whole before anything is sent. Failures report
// "ProcessDownloadFirmware().ReadFileFromAnyWhere() Fail!", "...VKDownloadFirmware() Fail!"
// or "...ProcessCommandSendUserCommand() Fail!" in report modes 1 and 2. Holds the command
// lock from the transfer to the start.
bool ProcessDownloadFirmware(const CommandTarget& target, const char* imagePath,
                             std::uint16_t mode);

// Channel 2, request and reply length 64, through the shared blocks. Operation kFlagRead (1)
// reads the flag into *flag (left unchanged on failure); any other operation writes *flag.
// Failure texts "ProcessCommandAccessDriverFlag(GET) Fail!" and
// "ProcessCommandSendUserCommand(SET) Fail!".
bool ProcessCommandAccessDriverFlag(const CommandTarget& target, std::int32_t operation,
                                    std::uint8_t* flag);

// The firmware probe: SendRepeatedCommand with code 112. Returns the exchange's result;
// *running receives whether reply byte 2 is 0xFF (false after a failed exchange, whose block
// still holds the request's 0 there).
bool ProbeFirmware(const CommandTarget& target, bool* running);

}  // namespace rmspi::protocol
