// Module file name, the Windows-directory stand-in, the path separator and environment lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"

namespace rmspi::platform {
namespace {

// The core is linked statically into this test, so "the loaded library module" is the test
// executable itself.
std::string thisExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(ModuleFileName, NamesTheModuleHoldingTheCode) {
    const std::string name = moduleFileName();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.front(), '/');
    EXPECT_TRUE(std::filesystem::equivalent(name, thisExecutable()));
}

TEST(WindowsDirectory, TakesTheConfiguredFolder) {
    setenv("RMSPI_WINDIR", "/opt/rmspi/windir", 1);
    EXPECT_EQ(windowsDirectory(), "/opt/rmspi/windir");
    // Reported without a trailing separator, like the system's own.
    setenv("RMSPI_WINDIR", "/opt/rmspi/windir//", 1);
    EXPECT_EQ(windowsDirectory(), "/opt/rmspi/windir");
}

TEST(WindowsDirectory, DefaultsToWindirBesideTheModule) {
    const std::string expected =
        std::filesystem::path(moduleFileName()).parent_path().string() + "/windir";
    unsetenv("RMSPI_WINDIR");
    EXPECT_EQ(windowsDirectory(), expected);
    // An empty setting counts as none.
    setenv("RMSPI_WINDIR", "", 1);
    EXPECT_EQ(windowsDirectory(), expected);
    EXPECT_EQ(std::filesystem::path(expected).parent_path(),
              std::filesystem::path(thisExecutable()).parent_path());
}

TEST(WindowsDirectory, LongerThan255CharactersIsNotCut) {
    // 255 characters fit the system's buffer; one more would have to be cut, which would
    // name another folder, so no folder is reported at all.
    const std::string fits = "/" + std::string(254, 'd');
    setenv("RMSPI_WINDIR", fits.c_str(), 1);
    EXPECT_EQ(windowsDirectory(), fits);
    const std::string tooLong = fits + "e";
    setenv("RMSPI_WINDIR", tooLong.c_str(), 1);
    EXPECT_EQ(windowsDirectory(), "");
}

TEST(PathSeparator, IsSlash) { EXPECT_EQ(pathSeparator(), '/'); }

TEST(EnvironmentVariable, DistinguishesUnsetFromEmpty) {
    setenv("RMSPI_PLATFORM_TEST_VALUE", "a=b;c", 1);
    EXPECT_EQ(environmentVariable("RMSPI_PLATFORM_TEST_VALUE"), std::optional<std::string>("a=b;c"));
    setenv("RMSPI_PLATFORM_TEST_VALUE", "", 1);
    EXPECT_EQ(environmentVariable("RMSPI_PLATFORM_TEST_VALUE"), std::optional<std::string>(""));
    unsetenv("RMSPI_PLATFORM_TEST_VALUE");
    EXPECT_EQ(environmentVariable("RMSPI_PLATFORM_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(environmentVariable(nullptr), std::nullopt);
}

}  // namespace
}  // namespace rmspi::platform
