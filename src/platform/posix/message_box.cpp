// Message boxes: on POSIX there is no window to own one, so the message goes to standard error.
#include <cstdio>

#include "platform/platform.h"

namespace rmspi::platform {

void messageBox(const char* caption, const char* text) {
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "",
                 text != nullptr ? text : "");
    std::fflush(stderr);
}

}  // namespace rmspi::platform
