// Files the library writes for the user alone (the session log), and what their names carry:
// the temporary folder, the local date and the process id.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {

// The security identifier of the user the process runs as, in its string form; empty when the
// system does not say.
std::string processUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        std::string buffer(size, '\0');
        char* text = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            sid = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

}  // namespace

PrivateFile::~PrivateFile() { close(); }

bool PrivateFile::create(const std::string& path) {
    close();
    // Protected from the folder's inherited entries, and one entry of its own: full access for
    // the user who runs the process.
    const std::string user = processUserSid();
    if (user.empty()) return false;
    const std::string sddl = "D:P(A;;FA;;;" + user + ")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // CREATE_NEW refuses an existing name; a reparse point in its place is an existing name.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool PrivateFile::append(const void* data, std::size_t size) {
    if (handle_ == kNoFile) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD wrote = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &wrote, nullptr) ||
            wrote == 0)
            return false;
        bytes += wrote;
        size -= wrote;
    }
    return true;
}

void PrivateFile::close() {
    if (handle_ == kNoFile) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNoFile;
}

std::string temporaryDirectory() {
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    std::string folder = length > 0 && length < sizeof path ? std::string(path, length) : "C:\\";
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

std::string localDateTime() {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", unsigned{local.wYear},
                  unsigned{local.wMonth}, unsigned{local.wDay}, unsigned{local.wHour},
                  unsigned{local.wMinute}, unsigned{local.wSecond});
    return text;
}

std::uint32_t processId() { return GetCurrentProcessId(); }

std::string commandLine() {
    const char* line = GetCommandLineA();
    if (line == nullptr) return {};
    std::string text(line);
    if (text.size() > 4096) text.resize(4096);
    return text;
}

void writeStandardError(std::string_view text) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
        if (!WriteFile(error, text.data(), chunk, &wrote, nullptr) || wrote == 0) return;
        text.remove_prefix(wrote);
    }
}

}  // namespace rmspi::platform
