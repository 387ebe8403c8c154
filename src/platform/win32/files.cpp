// Reading the start of a file, as the firmware image is read.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/unique_handle.h"

namespace rmspi::platform {

namespace {
// ReadFile counts in 32 bits; larger requests go in pieces.
constexpr std::size_t kMaxPiece = 1u << 30;
}  // namespace

bool readFileStart(const std::string& path, void* buffer, std::size_t capacity,
                   std::size_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (buffer == nullptr && capacity != 0) return false;
    // OPEN_EXISTING: only existing files open; others may read the file while we do. A
    // directory does not open without backup semantics.
    win32::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    // A pipe, a console or another device in the file's place could block the read for as
    // long as its other end likes: only files on a disk are read.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    bool ok = true;
    // ReadFile may return fewer bytes than asked before the end of the file.
    while (total < capacity) {
        const std::size_t piece = capacity - total < kMaxPiece ? capacity - total : kMaxPiece;
        DWORD got = 0;
        if (!ReadFile(file.get(), bytes + total, static_cast<DWORD>(piece), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;  // end of file
        total += got;
    }
    if (bytesRead != nullptr) *bytesRead = total;
    return ok;
}

}  // namespace rmspi::platform
