// Message boxes: a system message box with an OK button, owned by no window.
#include <windows.h>

#include "platform/platform.h"

namespace rmspi::platform {

void messageBox(const char* caption, const char* text) {
    // A null caption would make the system show its own ("Error"); the library's is shown as
    // given, an absent one as empty, as on the other platforms.
    MessageBoxA(nullptr, text != nullptr ? text : "", caption != nullptr ? caption : "", MB_OK);
}

}  // namespace rmspi::platform
