// The settings file: where it lies and how one of its integer keys is read.
#include "calibration/settings.h"

#include <mutex>

#include "diagnostics/session_log.h"
#include "platform/platform.h"

namespace rmspi::calibration {

namespace {

// Held for each read and write of overridePath; SettingsFilePath lets go of it before asking the
// platform for the module name.
std::mutex overrideMutex;
std::string overridePath;

}  // namespace

std::string SettingsFilePath() {
    {
        std::lock_guard lock(overrideMutex);
        if (!overridePath.empty()) return overridePath;
    }
    std::string name = platform::moduleFileName();
    const char separator = platform::pathSeparator();
    // With '/' as separator, "/opt/a/lib.so" is cut at 6 and gives "/opt/a/vkrm.ini"; a separator
    // at index 0 cuts nothing.
    const std::size_t cut = name.size() > 1 ? name.find_last_of(separator) : std::string::npos;
    if (cut != std::string::npos && cut > 0) name.resize(cut);
    return name + separator + kSettingsFileName;
}

std::uint32_t ReadSetting(const std::string& path, const SettingKey& key) {
    const auto value = static_cast<std::uint32_t>(
        platform::readProfileInt(kSettingsSection, key.name, key.defaultValue, path));
    // Logged after the conversion, so the entry shows the full 32-bit value, before a caller
    // narrows it.
    diagnostics::Event("setting").text("file", path).text("key", key.name).number("value", value).submit();
    return value;
}

void replaceSettingsFilePath(const std::string& path) {
    std::lock_guard lock(overrideMutex);
    // An empty path brings the module's folder back; strings returned earlier are copies and do
    // not change.
    overridePath = path;
}

}  // namespace rmspi::calibration
