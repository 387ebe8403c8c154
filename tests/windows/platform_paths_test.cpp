// Windows paths of the platform layer: the module "rmspi.dll" and the settings file beside it,
// the Windows directory and the firmware path in it, the separator and environment variables.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "api/firmware_check.h"
#include "calibration/settings.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// File names compare without regard to case on Windows (the names here are ASCII).
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

std::string thisExecutable() {
    char name[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, name, sizeof name);
    return std::string(name, length);
}

// RMspi.dll of this build, which lies beside the test programs.
std::string builtLibrary() { return folderOf(thisExecutable()) + "\\" + RMSPI_TEST_LIBRARY; }

// A copy of the built library under `name` in a new folder of the scratch folder, loaded for
// the life of the object.
class LoadedCopy {
public:
    LoadedCopy(const std::string& folder, const std::string& name) {
        std::filesystem::create_directories(folder);
        path_ = folder + "\\" + name;
        if (!CopyFileA(builtLibrary().c_str(), path_.c_str(), FALSE)) return;
        module_ = LoadLibraryA(path_.c_str());
    }
    ~LoadedCopy() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    LoadedCopy(const LoadedCopy&) = delete;
    LoadedCopy& operator=(const LoadedCopy&) = delete;

    bool loaded() const { return module_ != nullptr; }
    // The name the system gives the loaded file.
    std::string systemName() const {
        char name[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameA(module_, name, sizeof name);
        return std::string(name, length);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    HMODULE module_ = nullptr;
};

std::string scratchFolder(const std::string& name) {
    char full[MAX_PATH * 4];
    const DWORD length =
        GetFullPathNameA((test::scratchDir() + "\\" + name).c_str(), sizeof full, full, nullptr);
    return std::string(full, length);
}

TEST(ModuleFileName, IsTheHostProgramWithoutTheLibraryLoaded) {
    // The core is linked into this program and no "rmspi.dll" is loaded.
    ASSERT_EQ(GetModuleHandleA("rmspi.dll"), nullptr);
    EXPECT_EQ(moduleFileName(), thisExecutable());
    EXPECT_EQ(calibration::SettingsFilePath(), folderOf(thisExecutable()) + "\\vkrm.ini");
}

TEST(ModuleFileName, FindsTheLibraryByNameWhateverItsCase) {
    const LoadedCopy library(scratchFolder("lib"), "rMSPI.DLL");
    ASSERT_TRUE(library.loaded()) << library.path();
    EXPECT_EQ(lower(moduleFileName()), lower(library.path()));
    EXPECT_EQ(moduleFileName(), library.systemName());
    // The settings file of a host that loaded the library lies beside the library.
    EXPECT_EQ(lower(calibration::SettingsFilePath()), lower(scratchFolder("lib") + "\\vkrm.ini"));
}

TEST(ModuleFileName, IgnoresTheLibraryUnderAnotherName) {
    const LoadedCopy library(scratchFolder("renamed"), "scanner.dll");
    ASSERT_TRUE(library.loaded()) << library.path();
    EXPECT_EQ(moduleFileName(), thisExecutable());
}

TEST(WindowsDirectory, IsTheSystemsFolderWithoutTrailingSeparator) {
    const std::string directory = windowsDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_NE(directory.back(), '\\');
    const DWORD attributes = GetFileAttributesA(directory.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << directory;
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << directory;
    char system[MAX_PATH * 4];
    const UINT length = GetSystemWindowsDirectoryA(system, sizeof system);
    std::string expected(system, length);
    while (expected.size() > 1 && expected.back() == '\\') expected.pop_back();
    EXPECT_EQ(lower(directory), lower(expected));
}

TEST(WindowsDirectory, FirmwareImageLiesInItsDriversFolder) {
    EXPECT_EQ(api::firmwareImagePath(), windowsDirectory() + "\\system32\\drivers\\rmfw.usb");
}

TEST(PathSeparator, IsBackslash) { EXPECT_EQ(pathSeparator(), '\\'); }

TEST(EnvironmentVariable, DistinguishesUnsetFromEmptyAndReadsLongValues) {
    const char* name = "RMSPI_PLATFORM_TEST_VALUE";
    ASSERT_TRUE(SetEnvironmentVariableA(name, "a=b;c"));
    EXPECT_EQ(environmentVariable(name), std::optional<std::string>("a=b;c"));
    ASSERT_TRUE(SetEnvironmentVariableA(name, ""));
    EXPECT_EQ(environmentVariable(name), std::optional<std::string>(""));
    // Far beyond any first guess of a buffer size.
    const std::string longValue(30000, 'v');
    ASSERT_TRUE(SetEnvironmentVariableA(name, longValue.c_str()));
    EXPECT_EQ(environmentVariable(name), std::optional<std::string>(longValue));
    ASSERT_TRUE(SetEnvironmentVariableA(name, nullptr));
    EXPECT_EQ(environmentVariable(name), std::nullopt);
    EXPECT_EQ(environmentVariable(nullptr), std::nullopt);
}

}  // namespace
}  // namespace rmspi::platform
