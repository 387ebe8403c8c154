// Where the library looks for the scanner's firmware image, so that a failed open can tell a
// missing image from a missing scanner.
#include "firmware_file.h"

#include <cstdlib>
#include <fstream>

namespace rmspi::sane {

namespace {

constexpr const char* kFirmwareSubpath = "/system32/drivers/rmfw.usb";
constexpr std::size_t kMaxFirmwarePath = 255;

}  // namespace

std::string firmwarePath(const Library& library) {
    const char* configured = std::getenv("RMSPI_WINDIR");
    std::string directory;
    if (configured != nullptr && configured[0] != '\0') {
        directory = configured;
    } else {
        const auto slash = library.path.rfind('/');
        if (slash == std::string::npos) return {};
        directory = library.path.substr(0, slash) + "/windir";
    }
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory + kFirmwareSubpath;
}

bool firmwareUsable(const std::string& path) {
    if (path.empty() || path.size() > kMaxFirmwarePath) return false;
    std::ifstream file(path, std::ios::binary);
    char first = 0;
    return file.is_open() && file.read(&first, 1) && file.gcount() == 1;
}

}  // namespace rmspi::sane
