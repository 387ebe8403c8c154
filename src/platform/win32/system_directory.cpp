// The Windows directory, and the path separator.
#include <windows.h>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {
// The library asks for the directory in a 256-byte buffer: 255 characters and a terminator.
constexpr UINT kDirectoryBuffer = 256;
}  // namespace

std::string windowsDirectory() {
    char buffer[kDirectoryBuffer];
    const UINT length = GetWindowsDirectoryA(buffer, kDirectoryBuffer);
    // 0: failed; kDirectoryBuffer or more: the size the name would need. A name that does not
    // fit is not reported cut, which would name another folder: a file looked up in the empty
    // name is not found.
    if (length == 0 || length >= kDirectoryBuffer) return {};
    std::string directory(buffer, length);
    // The system ends the name with a separator only when it is a drive's root ("C:\");
    // callers append their own.
    while (directory.size() > 1 && directory.back() == '\\') directory.pop_back();
    return directory;
}

char pathSeparator() { return '\\'; }

}  // namespace rmspi::platform
