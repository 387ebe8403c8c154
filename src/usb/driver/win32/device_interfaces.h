// Lists the present device interfaces of the scanner's interface class through device setup.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "usb/kernel_driver.h"

namespace rmspi::usb::win32 {

// The interface class the scanner's kernel driver registers (kInterfaceClassGuid in binary).
inline constexpr GUID kScannerInterfaceClass = {
    0xA7E7BEB7, 0x8099, 0x11D2, {0xBE, 0xBB, 0x00, 0x80, 0xC8, 0x93, 0x8C, 0x65}};

// Longest interface path the library keeps (its path entries hold 255 characters and the
// terminator); a longer one is reported as Failed, never cut.
inline constexpr std::size_t kMaxInterfacePath = 255;

// Interface path of member `member` (0-based) of the present interfaces of `interfaceClass`.
// NoMoreItems when the system has no member with this index (or cannot list the class at all,
// so that no later member could be listed either); Failed when this member's path cannot be
// obtained or is longer than kMaxInterfacePath. Does not block.
EnumStatus presentInterfacePath(const GUID& interfaceClass, std::uint32_t member,
                                std::string& path);

}  // namespace rmspi::usb::win32
