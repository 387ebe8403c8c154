// Private-profile (ini) integer reader: the system's GetPrivateProfileInt on one settings file.
#include <windows.h>

#include <limits>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {

constexpr DWORD kMaxSettingsFileBytes = 1u << 20;

// The system reads a name without a folder from the Windows directory and a relative one from
// there as well; the contract is the file at `path` as the process sees it, so the name is made
// absolute first. Empty when it cannot be.
std::string absolutePath(const std::string& path) {
    std::string full(MAX_PATH, '\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return {};
        if (length < full.size()) {  // fits: `length` excludes the terminator
            full.resize(length);
            return full;
        }
        full.assign(length, '\0');  // the size with the terminator
    }
}

// The system's answer: a UINT holding the number as 32 bits. Read back as a signed 32-bit
// number, so that "-7" is -7 as on the other platforms (the settings reader keeps the low
// 32 bits either way).
std::int64_t systemValue(const std::string& section, const std::string& key, INT defaultValue,
                         const std::string& path) {
    const UINT value =
        GetPrivateProfileIntA(section.c_str(), key.c_str(), defaultValue, path.c_str());
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::int64_t readProfileInt(const std::string& section, const std::string& key,
                            std::int64_t defaultValue, const std::string& path) {
    // An empty name would make the system read its own win.ini.
    if (path.empty()) return defaultValue;
    const std::string file = absolutePath(path);
    if (file.empty()) return defaultValue;
    // Only a file of a bounded size is read (a settings file is a few hundred bytes); a folder,
    // a device or a huge file leaves every key at its default.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data) &&
        ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
         data.nFileSizeHigh != 0 || data.nFileSizeLow > kMaxSettingsFileBytes))
        return defaultValue;
    constexpr std::int64_t kLowest = std::numeric_limits<INT>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<INT>::max();
    if (defaultValue >= kLowest && defaultValue <= kHighest)
        return systemValue(section, key, static_cast<INT>(defaultValue), file);
    // A default wider than the system's: ask with two different defaults; only a missing
    // file, section or key makes the answer follow the default.
    const std::int64_t withZero = systemValue(section, key, 0, file);
    const std::int64_t withOne = systemValue(section, key, 1, file);
    return withZero == withOne ? withZero : defaultValue;
}

std::string readProfileString(const std::string& section, const std::string& key,
                              const std::string& defaultValue, const std::string& path) {
    const std::string file = absolutePath(path);
    if (file.empty()) return defaultValue;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || data.nFileSizeHigh != 0 ||
        data.nFileSizeLow > kMaxSettingsFileBytes)
        return defaultValue;
    // Asked with two different defaults: only a missing section or key follows the default.
    char first[1024];
    char second[1024];
    GetPrivateProfileStringA(section.c_str(), key.c_str(), "\x01", first, sizeof first, file.c_str());
    GetPrivateProfileStringA(section.c_str(), key.c_str(), "\x02", second, sizeof second, file.c_str());
    if (std::string(first) != second) return defaultValue;
    return first;
}

}  // namespace rmspi::platform
