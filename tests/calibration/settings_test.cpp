// Tests of the settings file: where it is looked for, the keys and their defaults, and what the
// calibration makes of the values it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "calibration/calibration_capture.h"
#include "calibration/front_end_calibration.h"
#include "calibration/settings.h"
#include "state/scanner_state.h"
#include "support/scripted_scanner.h"
#include "support/test_support.h"
#include "testing/test_hooks.h"

namespace rmspi::calibration {
namespace {

using test::ReadFault;
using test::SampleContext;

std::string missingFile() { return test::scratchDir() + "/no-such-folder/vkrm.ini"; }

TEST(Settings, EveryKeyHasItsDefaultWithoutAFile) {
    struct Case {
        const SettingKey& key;
        const char* name;
        std::uint32_t value;
    };
    const Case cases[] = {
        {kRawData, "RAWDATA", 0},         {kFactor, "FACTOR", 100},
        {kLedStop, "LEDSTOP", 6000},      {kCisVSat, "CISVSAT", 15},
        {kGainInit[0], "RGAIN_INIT", 2},  {kGainInit[1], "GGAIN_INIT", 2},
        {kGainInit[2], "BGAIN_INIT", 2},  {kDarkMin[0], "L1_R_D_MIN", 15},
        {kDarkMax[0], "L1_R_D_MAX", 25},  {kDarkMin[1], "L1_G_D_MIN", 15},
        {kDarkMax[1], "L1_G_D_MAX", 25},  {kDarkMin[2], "L1_B_D_MIN", 15},
        {kDarkMax[2], "L1_B_D_MAX", 25},  {kWhiteMin[0], "L1_R_W_MIN", 225},
        {kWhiteMax[0], "L1_R_W_MAX", 235}, {kWhiteMin[1], "L1_G_W_MIN", 225},
        {kWhiteMax[1], "L1_G_W_MAX", 235}, {kWhiteMin[2], "L1_B_W_MIN", 225},
        {kWhiteMax[2], "L1_B_W_MAX", 235}, {kLeftAdd, "LEFTADD", 0},
        {kTopAdd, "TOPADD", 120},         {kKStartY, "KSTARTY", 0},
        {kTaLeftAdd, "TALEFTADD", 1700},  {kTaTopAdd, "TATOPADD", 900},
        {kTaKStartY, "TAKSTARTY", 2600},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.key.name, c.name);
        EXPECT_EQ(ReadSetting(missingFile(), c.key), c.value) << c.name;
    }
}

TEST(Settings, ValuesComeFromSectionVKKAndAreReadAfreshEachTime) {
    const std::string path = test::writeScratchFile(
        "vkrm.ini", "[OTHER]\nLEDSTOP=1\nTOPADD=2\n[VKK]\nLEDSTOP=6016\nTOPADD=70000\n"
                    "L1_G_W_MAX=240\n");
    EXPECT_EQ(ReadSetting(path, kLedStop), 6016u);
    EXPECT_EQ(ReadSetting(path, kTopAdd), 70000u);  // narrowing is the reader's caller's
    EXPECT_EQ(ReadSetting(path, kWhiteMax[1]), 240u);
    EXPECT_EQ(ReadSetting(path, kWhiteMax[0]), 235u);  // not in the file
    EXPECT_EQ(ReadSetting(path, kKStartY), 0u);

    test::writeScratchFile("vkrm.ini", "[VKK]\nTOPADD=300\n");
    EXPECT_EQ(ReadSetting(path, kTopAdd), 300u);
    EXPECT_EQ(ReadSetting(path, kLedStop), 6000u);
}

TEST(SettingsFilePath, FolderOfTheModuleAndTheFileName) {
    // The tests link the library's core into their own program, which is then the module.
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(SettingsFilePath(), program.parent_path().string() + "/vkrm.ini");

    rmspi::testing::setSettingsFilePath("/elsewhere/mine.ini");
    EXPECT_EQ(SettingsFilePath(), "/elsewhere/mine.ini");
    rmspi::testing::setSettingsFilePath("");
    EXPECT_EQ(SettingsFilePath(), program.parent_path().string() + "/vkrm.ini");
}

// Set in a copy of this program that the test below starts from a folder with a long name;
// the copy then only reports the path it finds.
constexpr const char* kProbeOutput = "RMSPI_SETTINGS_PATH_PROBE";

TEST(SettingsFilePath, LongModuleNameIsTakenWhole) {
    if (const char* output = std::getenv(kProbeOutput)) {
        std::ofstream(output) << SettingsFilePath() << '\n';
        return;
    }
    const std::string folder = test::scratchDir() + "/" + std::string(120, 'f');
    std::filesystem::create_directories(folder);
    const std::string copy = folder + "/settings_probe";
    std::filesystem::copy_file("/proc/self/exe", copy);
    const std::string output = test::scratchDir() + "/probe.txt";
    const std::string command = std::string(kProbeOutput) + "='" + output + "' '" + copy +
                                "' --gtest_filter=SettingsFilePath.LongModuleNameIsTakenWhole"
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(output);
    std::string reported;
    std::getline(in, reported);
    ASSERT_GT(copy.size(), 100u);
    EXPECT_EQ(reported, folder + "/vkrm.ini");
}

// ---------------------------------------------------------------------------------------------
// What the calibration makes of the values

class CalibrationSettings : public test::ScriptedScannerTest {
protected:
    void TearDown() override {
        rmspi::testing::setSettingsFilePath("");
        ScriptedScannerTest::TearDown();
    }

    static void useSettings(const std::string& keys) {
        rmspi::testing::setSettingsFilePath(test::writeScratchFile("vkrm.ini", "[VKK]\n" + keys));
    }

    // A front-end run of 2-line captures at y 0 on whatever scripted scanner is installed.
    static FrontEndResult calibrate() {
        const protocol::CommandTarget target{nullptr, 0, kDevice, protocol::kKernelDriverPort,
                                             nullptr};
        FrontEndRequest request;
        request.yOrigin600 = 0;
        request.lines600 = 2;
        return CalibrateFrontEnd(target, request);
    }
};

TEST_F(CalibrationSettings, LedStopGivesTheStartingExposureStopOfEveryColour) {
    struct Case {
        const char* keys;
        std::uint16_t stop;
    };
    // (LEDSTOP - 500) / 16 truncated toward zero, in 16 bits; 70000 is read as 4464.
    for (const Case& c : {Case{"", 343}, Case{"LEDSTOP=500\n", 0}, Case{"LEDSTOP=6015\n", 344},
                          Case{"LEDSTOP=6016\n", 344}, Case{"LEDSTOP=6031\n", 345},
                          Case{"LEDSTOP=400\n", 65530}, Case{"LEDSTOP=70000\n", 247}}) {
        SCOPED_TRACE(c.keys);
        test::ScriptedScanner device;
        rmspi::testing::setKernelDriver(&device);
        useSettings(c.keys);
        device.failRead(0, 0, ReadFault::Short, 0);  // the run ends after its first capture
        const FrontEndResult result = calibrate();
        EXPECT_FALSE(result.ok);
        ASSERT_EQ(device.captures().size(), 1u);
        EXPECT_EQ(device.captures()[0].exposure,
                  (test::ExposureWordsSent{4, c.stop, 4, c.stop, 4, c.stop}));
        EXPECT_EQ(result.exposure, protocol::exposureWithStops(c.stop, c.stop, c.stop));
        rmspi::testing::setKernelDriver(&device_);
    }
}

TEST_F(CalibrationSettings, CisVSatSetsTheCoarseExposureTargetCappedAt240) {
    enum Move { Settles, Raises, Lowers };
    struct Case {
        const char* keys;
        int whiteAboveDark;
        Move move;
    };
    // Targets 191 (default), 229 (18) and 240 (19 gives 242): a level from the target to
    // the target + 10 settles the coarse search.
    const Case cases[] = {
        {"", 191, Settles},           {"", 190, Raises},            {"", 201, Settles},
        {"", 202, Lowers},            {"CISVSAT=18\n", 229, Settles}, {"CISVSAT=18\n", 228, Raises},
        {"CISVSAT=18\n", 239, Settles}, {"CISVSAT=18\n", 240, Lowers}, {"CISVSAT=19\n", 240, Settles},
        {"CISVSAT=19\n", 239, Raises},  {"CISVSAT=19\n", 250, Settles}, {"CISVSAT=19\n", 251, Lowers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.keys << " " << c.whiteAboveDark);
        test::ScriptedScanner device;
        rmspi::testing::setKernelDriver(&device);
        // Dark level 2, accepted with D_MIN 0, leaves room for white levels up to 253.
        useSettings(std::string(c.keys) + "L1_R_D_MIN=0\nL1_G_D_MIN=0\nL1_B_D_MIN=0\n");
        device.setSamples([&c](const SampleContext& s) {
            return static_cast<std::uint8_t>(s.dark ? 2 : 2 + c.whiteAboveDark);
        });
        // Captures: offsets, coarse white and dark; the fourth is the next coarse white, or
        // the gain search's first (dark) capture when the coarse search settled.
        device.failRead(3, 0, ReadFault::Short, 0);
        EXPECT_FALSE(calibrate().ok);
        ASSERT_EQ(device.captures().size(), 4u);
        const auto& fourth = device.captures()[3];
        EXPECT_EQ(fourth.window.dark, c.move == Settles ? 1 : 0);
        const std::uint16_t stop = c.move == Lowers ? 172 : 343;
        EXPECT_EQ(fourth.exposure, (test::ExposureWordsSent{4, stop, 4, stop, 4, stop}));
        rmspi::testing::setKernelDriver(&device_);
    }
}

// The run hands them back for the session, which keeps them until the next run.
TEST_F(CalibrationSettings, RawDataAndFactorAreReadInSixteenBitsEvenWhenTheRunFails) {
    useSettings("RAWDATA=70000\nFACTOR=70000\n");
    device_.failRead(0, 0, ReadFault::Short, 0);
    FrontEndResult result = calibrate();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.rawDataMode, 4464);
    EXPECT_EQ(result.shadingFactor, 4464);

    // An edited file counts from the next run on; without the keys, the defaults.
    useSettings("FACTOR=250\n");
    device_.failRead(1, 0, ReadFault::Short, 0);
    result = calibrate();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.rawDataMode, 0);
    EXPECT_EQ(result.shadingFactor, 250);

    rmspi::testing::setSettingsFilePath(missingFile());
    device_.failRead(2, 0, ReadFault::Short, 0);
    result = calibrate();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.shadingFactor, 100);
}

}  // namespace
}  // namespace rmspi::calibration
