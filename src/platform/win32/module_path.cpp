// The file name of the loaded library module "rmspi.dll", or of the host program without it.
#include <windows.h>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {
// The library's module name as the host loads it. Module names compare without regard to
// case, so "RMspi.dll" is found under it.
constexpr const char* kModuleName = "rmspi.dll";
// A path can be up to 32767 characters long; its ANSI form may take two bytes for some.
constexpr DWORD kLongestName = 65536;
}  // namespace

std::string moduleFileName() {
    // Null when no module of that name is loaded (the core is linked into the host program
    // itself): GetModuleFileName then names the host's executable.
    const HMODULE module = GetModuleHandleA(kModuleName);
    // The name comes whole or not at all: GetModuleFileName cuts a name that does not fit and
    // returns the buffer's size then, so grow until it fits.
    for (DWORD size = MAX_PATH; size <= kLongestName; size *= 2) {
        std::string name(size, '\0');
        const DWORD length = GetModuleFileNameA(module, name.data(), size);
        if (length == 0) return {};
        if (length < size) {
            name.resize(length);
            return name;
        }
    }
    return {};
}

}  // namespace rmspi::platform
