// Reading files: the start of the firmware image, and whole files of a bounded size.
#include <windows.h>

#include <string>
#include <utility>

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

FileProblem readRegularFile(const std::string& path, std::size_t limit, std::string& contents) {
    contents.clear();
    win32::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        // A folder is refused by the open itself (no backup semantics).
        const DWORD attributes = GetFileAttributesA(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? FileProblem::NotRegular
                   : FileProblem::CannotOpen;
    }
    // A pipe, a console or another device is not read: only files on a disk.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return FileProblem::NotRegular;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return FileProblem::ReadFailed;
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit)
        return FileProblem::TooLarge;
    // The file may grow while it is read: one byte more than the limit tells.
    const auto expected = static_cast<std::size_t>(size.QuadPart);
    std::string bytes(expected < limit ? expected + 1 : limit + 1, '\0');
    std::size_t total = 0;
    while (total < bytes.size()) {
        const std::size_t want = bytes.size() - total;
        const std::size_t piece = want < kMaxPiece ? want : kMaxPiece;
        DWORD got = 0;
        if (!ReadFile(file.get(), bytes.data() + total, static_cast<DWORD>(piece), &got, nullptr))
            return FileProblem::ReadFailed;
        if (got == 0) break;  // end of file
        total += got;
    }
    if (total > limit) return FileProblem::TooLarge;
    bytes.resize(total);
    contents = std::move(bytes);
    return FileProblem::None;
}

}  // namespace rmspi::platform
