// The scanner's command operations: build a request, exchange it, judge the reply.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/control_exchange.h"

namespace rmspi::protocol {

// Owner of a failure message box; the library's own callers pass none.
using WindowHandle = void*;

// Caption of failure message boxes (report modes 1 and 2).
inline constexpr const char* kFailureCaption = "DOR.LIB";

// Every operation takes (ownerWindow, reportMode, device, portType) first, builds its request
// in requestBlock, exchanges it on channel 0 and succeeds when the exchange succeeded with a
// nonzero byte count and reply byte 0 is 0. On failure, with reportMode 1 or 2, it shows its
// failure text captioned "DOR.LIB", and returns false. Each holds the command lock throughout.

// Code 34, request length 8: six front-end bytes in request bytes 2..7.
bool ProcessCommandSetAFEGain(WindowHandle ownerWindow, std::int32_t reportMode,
                              DeviceHandle device, std::uint32_t portType, std::uint8_t value0,
                              std::uint8_t value1, std::uint8_t value2, std::uint8_t value3,
                              std::uint8_t value4, std::uint8_t value5);

// Code 118, request length 14: six 16-bit words little-endian in request bytes 2..13.
bool ProcessCommandSetExposureTime(WindowHandle ownerWindow, std::int32_t reportMode,
                                   DeviceHandle device, std::uint32_t portType,
                                   std::uint16_t word0, std::uint16_t word1, std::uint16_t word2,
                                   std::uint16_t word3, std::uint16_t word4, std::uint16_t word5);

// Code 67, request length 4; request bytes 2 and 3 go out as the previous command left them.
bool ProcessCommandSetStartScan(WindowHandle ownerWindow, std::int32_t reportMode,
                                DeviceHandle device, std::uint32_t portType);

// Code 66, request length 4, like the start.
bool ProcessCommandSetEndScan(WindowHandle ownerWindow, std::int32_t reportMode,
                              DeviceHandle device, std::uint32_t portType);

// Free command, request length 64: up to 62 input bytes into request bytes 2 on; on success
// reply bytes 1..outputLength-1 into output bytes 0..outputLength-2 (at most 63).
bool ProcessCommandSendUserCommand(WindowHandle ownerWindow, std::int32_t reportMode,
                                   DeviceHandle device, std::uint32_t portType, std::uint8_t code,
                                   const void* input, std::uint32_t inputLength, void* output,
                                   std::uint32_t outputLength);

// Request length 60: input bytes 0..57 into request bytes 2..59; on success reply bytes 2..59
// into output bytes 0..57. `input` and `output` may be the same area.
bool ProcessCommandMiscControl(WindowHandle ownerWindow, std::int32_t reportMode,
                               DeviceHandle device, std::uint32_t portType, std::uint8_t code,
                               const std::uint8_t* input, std::uint8_t* output);

// Sends user command 53 until it succeeds; each attempt is its own operation, with a 1 ms
// pause after a refused or failed one. Gives up with false after the busy limit (30 s) in
// all. Blocks the calling thread for at most the busy limit plus one driver call.
bool WaitScannerReady(WindowHandle ownerWindow, DeviceHandle device, std::uint32_t portType);

// WaitScannerReady for a wait that someone may call off: it also gives up as soon as `stop`
// holds nonzero, looked at after every attempt and between the busy replies of one. The
// acquisition thread waits this way on its scan's stop request, so that stopping a scan whose
// scanner never gets ready does not wait out the busy limit.
bool WaitScannerReadyUnlessStopped(WindowHandle ownerWindow, DeviceHandle device,
                                   std::uint32_t portType, const std::atomic<std::int32_t>& stop);

// The common tail of every operation, for operations defined elsewhere (the scan window):
// with the command lock held and the parameters already in requestBlock, writes `code` into
// byte 0, exchanges `requestLength` bytes on channel 0 and applies the success rule,
// reporting `failureText` in report modes 1 and 2.
bool RunCommand(WindowHandle ownerWindow, std::int32_t reportMode, DeviceHandle device,
                std::uint32_t portType, std::uint8_t code, std::uint32_t requestLength,
                const char* failureText);

// Shows `text` captioned "DOR.LIB" when reportMode is 1 or 2.
void ReportFailure(WindowHandle ownerWindow, std::int32_t reportMode, const char* text);

}  // namespace rmspi::protocol
