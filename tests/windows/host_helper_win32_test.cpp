// The hosts' helper (include/rmspi_host.hpp) on Windows: the firmware file looked at as the library takes it, RMspi.dll loaded with its exports, and why an open failed.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "rmspi_host.hpp"
#include "support/loaded_exports.h"
#include "support/test_support.h"

namespace {

namespace host = rmspi::host;
using host::FirmwareFile;

// The DLL's file name in the system's characters.
std::wstring libraryName() {
    const std::string name = RMSPI_TEST_LIBRARY;
    return std::wstring(name.begin(), name.end());
}

void writeBytes(const std::string& path, std::size_t count) {
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

struct LookCase {
    const char* name;
    std::function<std::string(const std::string& folder)> make;  // returns the path to look at
    FirmwareFile look;
};

void PrintTo(const LookCase& c, std::ostream* out) { *out << c.name; }

class HostHelperLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(HostHelperLook, TellsWhatLiesAtTheImagesPath) {
    const std::string folder = rmspi::test::scratchDir() + "\\look";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(host::lookAtFirmwareFile(GetParam().make(folder)), GetParam().look);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostHelperLook,
    ::testing::Values(
        LookCase{"Missing", [](const std::string& f) { return f + "\\rmfw.usb"; }, FirmwareFile::Missing},
        // The system opens no folder as a file: to the library it is no image at all.
        LookCase{"Folder",
                 [](const std::string& f) {
                     std::filesystem::create_directory(f + "\\rmfw.usb");
                     return f + "\\rmfw.usb";
                 },
                 FirmwareFile::Missing},
        LookCase{"Empty",
                 [](const std::string& f) {
                     writeBytes(f + "\\rmfw.usb", 0);
                     return f + "\\rmfw.usb";
                 },
                 FirmwareFile::Empty},
        LookCase{"Largest",
                 [](const std::string& f) {
                     writeBytes(f + "\\rmfw.usb", host::kMaxFirmwareBytes);
                     return f + "\\rmfw.usb";
                 },
                 FirmwareFile::Present},
        LookCase{"OneByteTooLarge",
                 [](const std::string& f) {
                     writeBytes(f + "\\rmfw.usb", host::kMaxFirmwareBytes + 1);
                     return f + "\\rmfw.usb";
                 },
                 FirmwareFile::TooLarge},
        // There, under a path one character longer than the library forms.
        LookCase{"PathTooLong",
                 [](const std::string& f) {
                     const std::string name = "\\rmfw.usb";
                     const std::string folder =
                         f + "\\" + std::string(host::kMaxFirmwarePath + 1 - f.size() - 1 - name.size(), 'w');
                     std::filesystem::create_directory(folder);
                     writeBytes(folder + name, 100);
                     return folder + name;
                 },
                 FirmwareFile::Missing}),
    [](const ::testing::TestParamInfo<LookCase>& info) { return std::string(info.param.name); });

TEST(HostHelperLoader, LoadsTheDllBesideTheProgramWithEveryExport) {
    host::ScannerLibrary library;
    ASSERT_TRUE(library.load(host::programFolder(), RMSPI_TEST_LIBRARY)) << library.error();
    rmspi::test::expectEveryExportAnswers(library);
    EXPECT_EQ(library.file(), host::programFolder() + libraryName());
    EXPECT_EQ(host::moduleFolder(reinterpret_cast<const void*>(library.getVersionInfo)), host::programFolder());
}

TEST(HostHelperLoader, SaysWhyADllCannotBeLoaded) {
    host::ScannerLibrary library;
    EXPECT_FALSE(library.load(host::programFolder(), "RMspi-absent.dll"));
    const std::string prefix = "cannot load RMspi-absent.dll: ";
    EXPECT_EQ(library.error().rfind(prefix, 0), 0u) << library.error();
    EXPECT_GT(library.error().size(), prefix.size());  // the system's reason follows
    EXPECT_FALSE(library.loaded());
}

TEST(HostHelperLoader, FreesTheDllOnlyWhenAllowed) {
    const std::wstring path = host::programFolder() + libraryName();
    // Allowed first: a pinned DLL stays for the life of the process.
    for (const host::Unloading unloading : {host::Unloading::Allowed, host::Unloading::Never}) {
        {
            host::ScannerLibrary library;
            ASSERT_TRUE(library.load(host::programFolder(), RMSPI_TEST_LIBRARY, unloading)) << library.error();
        }
        EXPECT_EQ(GetModuleHandleW(path.c_str()) != nullptr, unloading == host::Unloading::Never);
    }
}

TEST(HostHelperOpenFailure, NoScannerIsToldWithoutLookingAtTheImage) {
    // The virtual scanner with none plugged in, and the kernel-driver path with no device of
    // the scanner's class.
    for (const char* config : {static_cast<const char*>("scanners=0"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(config != nullptr ? config : "no virtual scanner");
        if (config != nullptr)
            rmspi::test::setEnvironment("RMSPI_VIRTUAL_SCANNER", config);
        else
            rmspi::test::unsetEnvironment("RMSPI_VIRTUAL_SCANNER");
        host::ScannerLibrary library;
        ASSERT_TRUE(library.load(host::programFolder(), RMSPI_TEST_LIBRARY)) << library.error();
        ASSERT_EQ(library.open(), 0);
        bool looked = false;
        EXPECT_EQ(host::explainOpenFailure(library,
                                           [&] {
                                               looked = true;
                                               return FirmwareFile::Present;
                                           }),
                  host::OpenFailure::NoScanner);
        EXPECT_FALSE(looked);
        EXPECT_FALSE(host::scannerHeldOpen(library));
    }
}

TEST(HostHelperOpenFailure, TheImageIsWhereTheLibraryReadsIt) {
    // The Windows checks put the image into the prefix's Windows directory.
    const auto directory = host::systemWindowsDirectory();
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(host::lookAtFirmwareFile(host::firmwarePath(*directory)), FirmwareFile::Present);
}

}  // namespace
