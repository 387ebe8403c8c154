// The settings file: where it lies and how one of its integer keys is read.
#pragma once

#include <cstdint>
#include <string>

namespace rmspi::calibration {

inline constexpr const char* kSettingsFileName = "vkrm.ini";
inline constexpr const char* kSettingsSection = "VKK";

// One key with the value it has when the file, the section or the key is missing.
struct SettingKey {
    const char* name;
    std::uint32_t defaultValue;
};

// Read by every StartScan (600-dpi units).
inline constexpr SettingKey kLeftAdd{"LEFTADD", 0};
inline constexpr SettingKey kTopAdd{"TOPADD", 120};
inline constexpr SettingKey kKStartY{"KSTARTY", 0};
inline constexpr SettingKey kTaLeftAdd{"TALEFTADD", 1700};
inline constexpr SettingKey kTaTopAdd{"TATOPADD", 900};
inline constexpr SettingKey kTaKStartY{"TAKSTARTY", 2600};

// Read at the start of every front-end calibration run.
inline constexpr SettingKey kRawData{"RAWDATA", 0};
inline constexpr SettingKey kFactor{"FACTOR", 100};
inline constexpr SettingKey kLedStop{"LEDSTOP", 6000};
inline constexpr SettingKey kCisVSat{"CISVSAT", 15};
inline constexpr SettingKey kGainInit[3] = {{"RGAIN_INIT", 2}, {"GGAIN_INIT", 2}, {"BGAIN_INIT", 2}};
inline constexpr SettingKey kDarkMin[3] = {
    {"L1_R_D_MIN", 15}, {"L1_G_D_MIN", 15}, {"L1_B_D_MIN", 15}};
inline constexpr SettingKey kDarkMax[3] = {
    {"L1_R_D_MAX", 25}, {"L1_G_D_MAX", 25}, {"L1_B_D_MAX", 25}};
inline constexpr SettingKey kWhiteMin[3] = {
    {"L1_R_W_MIN", 225}, {"L1_G_W_MIN", 225}, {"L1_B_W_MIN", 225}};
inline constexpr SettingKey kWhiteMax[3] = {
    {"L1_R_W_MAX", 235}, {"L1_G_W_MAX", 235}, {"L1_B_W_MAX", 235}};

// Full path of the settings file: the folder of the library's own module (of the host
// program when the library is linked into it) and "vkrm.ini". The module name is taken
// whole, however long; the folder ends at its last separator (the first character is not
// looked at); a name without one stays whole.
std::string SettingsFilePath();

// Value of `key` in section "VKK" of the file at `path`, read as an unsigned integer (a
// negative number wraps as it does in 32 bits), or the key's default when the file, the
// section or the key does not exist. Callers narrow it to the width of their variable.
// Reading has no side effects and nothing is cached.
std::uint32_t ReadSetting(const std::string& path, const SettingKey& key);

// The file SettingsFilePath() answers in place of the real one, so that a test can give one
// process its own settings file without touching the folder every test program shares.
// Empty (the real path) unless a test build's hooks set it.
void replaceSettingsFilePath(const std::string& path);

}  // namespace rmspi::calibration
