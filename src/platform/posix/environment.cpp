// Environment variables.
#include <cstdlib>

#include "platform/platform.h"

namespace rmspi::platform {

// Copies a variable's value out of the process environment; a null name counts as unset.
std::optional<std::string> environmentVariable(const char* name) {
    if (name == nullptr) return std::nullopt;
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // A variable that is set but empty gives an empty string, not nullopt.
    return std::string(value);
}

}  // namespace rmspi::platform
