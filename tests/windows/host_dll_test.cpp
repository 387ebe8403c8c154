// RMspi.dll loaded and driven as a host does (LoadLibrary, GetProcAddress, the fifteen
// exports): the firmware downloaded from the Windows directory, the settings file beside the
// DLL read, and an open that fails cleanly and soon when no scanner of the class is present.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rmspi.h"
#include "rmspi_host.hpp"
#include "support/test_support.h"

namespace {

using namespace rmspi;

// The built DLL lies beside this program.
std::string builtLibrary() {
    char name[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, name, sizeof name);
    const std::string program(name, length);
    return program.substr(0, program.find_last_of('\\') + 1) + RMSPI_TEST_LIBRARY;
}

// A copy of the DLL in a folder of the test's own, so that a settings file can lie beside it
// without reaching the other tests, loaded with all of its exports as a host loads it.
class HostLibrary : public host::ScannerLibrary {
public:
    explicit HostLibrary(const std::string& settings = "") {
        char full[MAX_PATH * 4];
        const DWORD length =
            GetFullPathNameA((test::scratchDir() + "\\host").c_str(), sizeof full, full, nullptr);
        const std::string folder = std::string(full, length) + "\\";
        std::filesystem::create_directories(folder);
        if (!settings.empty()) test::writeScratchFile("host\\vkrm.ini", settings);
        const std::string path = folder + RMSPI_TEST_LIBRARY;
        if (!CopyFileA(builtLibrary().c_str(), path.c_str(), FALSE)) return;
        copy_.assign(path.begin(), path.end());
        load(host::NativePath(folder.begin(), folder.end()), RMSPI_TEST_LIBRARY);
    }

    // The copy, not the DLL beside this program, is the one loaded.
    bool loaded() const { return ScannerLibrary::loaded() && !copy_.empty() && file() == copy_; }

private:
    host::NativePath copy_;
};

// The firmware text the device-information block holds 32 bytes in.
std::string firmwareText(const HostLibrary& library) {
    RmspiDeviceInfo info{};
    library.getDeviceInfo(&info);
    return host::firmwareVersionText(info);
}

// One colour scan at 600 dpi of the window's first line; the red sample of each pixel.
std::vector<std::uint8_t> redOfFirstLine(const HostLibrary& library, std::uint16_t left,
                                         std::uint16_t right) {
    RmspiScanParameters parameters{};
    parameters.left = left;
    parameters.top = 30;
    parameters.right = right;
    parameters.bottom = 40;
    parameters.resolution = 600;
    parameters.colourMode = RmspiModeColour24;
    parameters.threshold = 128;
    EXPECT_NE(library.setParameters(&parameters), 0) << parameters.status;
    RmspiScanGeometry geometry{};
    EXPECT_NE(library.getParameters(&geometry), 0);
    RmspiStartScan start{};
    EXPECT_NE(library.startScan(&start), 0) << start.status;
    const std::uint32_t bytesPerLine = geometry.bytesPerLine;
    std::vector<std::uint8_t> line(bytesPerLine);
    RmspiReadScannedData read{};
    read.linesWanted = 1;
    read.buffer = line.data();
    EXPECT_NE(library.readScannedData(&read), 0) << read.status;
    EXPECT_EQ(read.linesDelivered, 1);
    RmspiStatusRecord stop{};
    library.stopScan(&stop);
    std::vector<std::uint8_t> red;
    for (std::size_t i = 0; i + 2 < line.size(); i += 3) red.push_back(line[i]);
    return red;
}

TEST(HostDll, DownloadsTheFirmwareFromTheWindowsDirectory) {
    // The scanner comes up without firmware: it opens only once the image from
    // <Windows directory>\system32\drivers\rmfw.usb has been sent.
    test::setEnvironment("RMSPI_VIRTUAL_SCANNER", "firmware=absent;ideal=1");
    HostLibrary library;
    ASSERT_TRUE(library.loaded());
    ASSERT_NE(library.open(), 0);
    RmspiVersionInfo version{};
    EXPECT_NE(library.getVersionInfo(&version), 0);
    EXPECT_EQ(version.major, 2);
    EXPECT_EQ(version.minor, 4);
    RmspiDeviceStatus status{};
    library.getDeviceStatus(&status);
    EXPECT_EQ(status.status, 0);
    EXPECT_FALSE(firmwareText(library).empty());
    EXPECT_NE(library.close(), 0);
}

struct SettingsCase {
    const char* name;
    const char* settings;  // vkrm.ini beside the DLL; empty: none
    int firstRed;          // the ramp page's red at the first pixel of the window
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class HostDllSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(HostDllSettings, BesideTheLibraryMoveTheWindowAcrossThePage) {
    // On the ramp page red is the 600-dpi column modulo 256: the first pixel tells where on the
    // sensor the window starts, which LEFTADD moves.
    test::setEnvironment("RMSPI_VIRTUAL_SCANNER", "ideal=1;page=ramp");
    HostLibrary library(GetParam().settings);
    ASSERT_TRUE(library.loaded());
    ASSERT_NE(library.open(), 0);
    const std::vector<std::uint8_t> red = redOfFirstLine(library, 20, 60);
    ASSERT_FALSE(red.empty());
    EXPECT_EQ(red.front(), GetParam().firstRed);
    for (std::size_t x = 1; x < red.size(); ++x)
        EXPECT_EQ(red[x], (GetParam().firstRed + x) % 256) << "pixel " << x;
    library.close();
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostDllSettings,
    ::testing::Values(SettingsCase{"None", "", 40},
                      SettingsCase{"LeftAdd", "[VKK]\r\nLEFTADD=100\r\n", 140},
                      // GetPrivateProfileInt takes the leading digits of a value.
                      SettingsCase{"LeftAddWithComment", "[VKK]\r\nLEFTADD=7 ; moved\r\n", 47},
                      SettingsCase{"OtherSection", "[OTHER]\r\nLEFTADD=100\r\n", 40}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

TEST(HostDll, WithoutAVirtualScannerOpenFailsSoonWhenNoScannerIsPresent) {
    // No virtual scanner configured: the library looks for the scanner's interface class
    // through device setup, finds none here and says so.
    test::unsetEnvironment("RMSPI_VIRTUAL_SCANNER");
    HostLibrary library;
    ASSERT_TRUE(library.loaded());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(library.open(), 0);
    // Catches a hang only.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    RmspiDeviceStatus status{};
    library.getDeviceStatus(&status);
    EXPECT_EQ(status.status, StatusNotOpen);
    library.close();
}

}  // namespace
