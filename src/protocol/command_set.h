// The scanner's command operations: build a request, exchange it, judge the reply.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/control_exchange.h"
#include "protocol/front_end.h"

namespace rmspi::protocol {

// Caption of failure message boxes (report modes 1 and 2).
inline constexpr const char* kFailureCaption = "DOR.LIB";

// Every operation takes its target first (owner window, report mode, device, port type and
// the work's cancel token), builds its request in requestBlock, exchanges it on channel 0 and
// succeeds when the exchange succeeded with a nonzero byte count and reply byte 0 is 0. On
// failure, with report mode 1 or 2, it shows its failure text captioned "DOR.LIB", and
// returns false. Each holds the command lock throughout.

// Code 34, request length 8: the six front-end bytes (red offset, red gain, green offset,
// green gain, blue offset, blue gain) in request bytes 2..7, as they are.
bool ProcessCommandSetAFEGain(const CommandTarget& target, const FrontEnd& values);

// Code 118, request length 14: the six exposure words (red start, red stop, green start,
// green stop, blue start, blue stop) little-endian in request bytes 2..13.
bool ProcessCommandSetExposureTime(const CommandTarget& target, const Exposure& exposure);

// Code 67, request length 4; request bytes 2 and 3 go out as the previous command left them.
bool ProcessCommandSetStartScan(const CommandTarget& target);

// Code 66, request length 4, like the start.
bool ProcessCommandSetEndScan(const CommandTarget& target);

// Free command, request length 64: up to 62 input bytes into request bytes 2 on; on success
// reply bytes 1..output.size()-1 into output bytes 0..output.size()-2 (at most 63).
bool ProcessCommandSendUserCommand(const CommandTarget& target, std::uint8_t code,
                                   std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output);

// Request length 60: input bytes 0..57 into request bytes 2..59; on success reply bytes 2..59
// into output bytes 0..57. `input` and `output` may be the same area.
bool ProcessCommandMiscControl(const CommandTarget& target, std::uint8_t code,
                               const std::uint8_t* input, std::uint8_t* output);

// Sends user command 53 until it succeeds; each attempt is its own operation, with a 1 ms
// pause after a refused or failed one. Gives up with false after the busy limit (30 s) in
// all, and as soon as the target's cancel token is cancelled (looked at after every attempt
// and between the busy replies of one). Blocks the calling thread for at most the busy limit
// plus one driver call.
bool WaitScannerReady(const CommandTarget& target);

// The common tail of every operation, for operations defined elsewhere (the scan window):
// with the command lock held and the parameters already in requestBlock, writes `code` into
// byte 0, exchanges `requestLength` bytes on channel 0 and applies the success rule,
// reporting `failureText` in report modes 1 and 2.
bool RunCommand(const CommandTarget& target, std::uint8_t code, std::uint32_t requestLength,
                const char* failureText);

// Shows `text` captioned "DOR.LIB" when reportMode is 1 or 2.
void ReportFailure(const CommandTarget& target, const char* text);

}  // namespace rmspi::protocol
