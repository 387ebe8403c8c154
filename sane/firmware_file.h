// Where the library looks for the scanner's firmware image, so that a failed open can tell a
// missing image from a missing scanner.
#pragma once

#include <string>

#include "library.h"

namespace rmspi::sane {

// The image's path as the library forms it: $RMSPI_WINDIR when set, else the folder "windir"
// beside the library file, then "system32/drivers/rmfw.usb". Empty when the library's file
// cannot be told.
std::string firmwarePath(const Library& library);

// Whether the library could take the image at `path`: it forms the path in a 256-byte
// buffer and refuses an empty image, so a longer path or an empty file is as good as none.
bool firmwareUsable(const std::string& path);

}  // namespace rmspi::sane
