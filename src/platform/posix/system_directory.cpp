// The folder that stands in for the Windows directory, and the path separator.
#include "platform/platform.h"

namespace rmspi::platform {

namespace {
// The system reports its directory into a 256-byte buffer: 255 characters and a terminator.
constexpr std::size_t kMaxWindowsDirectory = 255;
}  // namespace

std::string windowsDirectory() {
    std::string directory;
    if (auto configured = environmentVariable("RMSPI_WINDIR"); configured && !configured->empty()) {
        directory = *configured;
    } else {
        // By default the folder "windir" beside the library file: the build places the
        // firmware image there, and an installation ships the two together.
        const std::string module = moduleFileName();
        const auto slash = module.rfind('/');
        if (slash == std::string::npos) return {};
        directory = module.substr(0, slash) + "/windir";
    }
    // No trailing separator, as the system reports it ("/" itself stays).
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // A longer name cannot be reported whole, and a cut one would name another folder:
    // report none, so that a file looked up in it is not found.
    if (directory.size() > kMaxWindowsDirectory) return {};
    return directory;
}

char pathSeparator() { return '/'; }

}  // namespace rmspi::platform
