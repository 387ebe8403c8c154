// Environment variables of the process.
#include <windows.h>

#include "platform/platform.h"

namespace rmspi::platform {

std::optional<std::string> environmentVariable(const char* name) {
    if (name == nullptr) return std::nullopt;
    // The value may change between asking for its size and reading it: ask again until the
    // read fits.
    std::string value;
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD needed = GetEnvironmentVariableA(name, value.empty() ? nullptr : value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (needed == 0) {
            // 0 is both "not set" and "set to nothing"; the error code tells them apart.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (needed < value.size()) {  // read whole; `needed` excludes the terminator
            value.resize(needed);
            return value;
        }
        value.assign(needed, '\0');  // the size with the terminator
    }
}

}  // namespace rmspi::platform
