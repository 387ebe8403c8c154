// The hosts' helper (include/rmspi_host.hpp) held to the library it describes: why an open failed, where the firmware lies and what counts as one, the resolutions, and the loader.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/firmware_check.h"
#include "rmspi.h"
#include "rmspi_host.hpp"
#include "support/loaded_exports.h"
#include "support/test_support.h"
#include "virtual_scanner/firmware_image.h"

namespace {

namespace host = rmspi::host;
using host::FirmwareFile;
using host::OpenFailure;

// The library linked into this program, reached through the same table a loaded one fills.
const host::Exports kLinked{.open = &::_Open,
                            .close = &::_Close,
                            .getVersionInfo = &::GetVersionInfo,
                            .getDeviceInfo = &::GetDeviceInfo,
                            .getGammaInfo = &::GetGammaInfo,
                            .getDeviceStatus = &::GetDeviceStatus,
                            .getKeyStatus = &::GetKeyStatus,
                            .powerControl = &::PowerControl,
                            .carriageHome = &::CarriageHome,
                            .setParameters = &::SetParameters,
                            .getParameters = &::GetParameters,
                            .startScan = &::StartScan,
                            .readScannedData = &::ReadScannedData,
                            .stopScan = &::StopScan,
                            .testEntry = &::TestEntry};

bool heldOpen() { return host::scannerHeldOpen(kLinked); }

// The image's path as the helper forms it from RMSPI_WINDIR.
std::string helperFirmwarePath() {
    // No library file is named, so without the variable there is no directory and the path comes
    // back empty.
    const auto directory = host::posixWindowsDirectory(std::getenv(host::kWindowsDirectoryVariable), "");
    return directory ? host::firmwarePath(*directory) : std::string();
}

// A Windows directory of this test's own whose drivers folder holds nothing yet.
std::string freshWindir(const std::string& name) {
    const std::string windir = rmspi::test::scratchDir() + "/" + name;
    // The scratch folder is shared by the whole process, so whatever an earlier test left under
    // the same name goes first.
    std::filesystem::remove_all(windir);
    std::filesystem::create_directories(windir + "/system32/drivers");
    return windir;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on to open it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// ---- The decision, step by step, against a scripted library --------------------------------

struct Scripted {
    // The state the three functions below work from. The export table holds plain function
    // pointers, which cannot carry captured variables, so it sits at file level and each case
    // resets it.
    std::uint16_t deviceStatus = StatusNotOpen;
    std::optional<std::uint16_t> probeWrites;  // nothing: SetParameters leaves the status alone
    std::vector<std::string> calls;
    // What SetParameters was given, copied before any status is written into the record.
    RmspiScanParameters probe{};
} scripted;

std::int32_t RMSPI_CALL scriptedDeviceStatus(RmspiDeviceStatus* record) {
    scripted.calls.push_back("GetDeviceStatus");
    record->status = scripted.deviceStatus;
    return 1;
}
// Without a scripted status the record keeps what the caller put there, and the result follows
// from that. This is how a case plays a library that returns without reporting a status: the
// caller can only notice it by the value it set beforehand.
std::int32_t RMSPI_CALL scriptedSetParameters(RmspiScanParameters* record) {
    scripted.calls.push_back("SetParameters");
    scripted.probe = *record;
    if (scripted.probeWrites) record->status = *scripted.probeWrites;
    return record->status == StatusOk ? 1 : 0;
}
std::int32_t RMSPI_CALL scriptedClose() {
    scripted.calls.push_back("_Close");
    return 1;
}

// One run of the decision: what the scripted library answers, what a look at the file would find,
// and then the expected verdict, the questions asked on the way and the message.
struct AnswerCase {
    const char* name;
    std::uint16_t deviceStatus;
    std::optional<std::uint16_t> probeWrites;
    FirmwareFile file;  // what the look would find, if it is asked
    OpenFailure failure;
    bool probed;  // SetParameters was asked
    bool looked;  // the firmware file was looked at
    const char* message;
};

// GoogleTest finds this by the argument's type and prints the case's name in a failure, where it
// would otherwise dump the struct's bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class OpenFailureDecision : public ::testing::TestWithParam<AnswerCase> {};

// Runs the decision on three scripted exports and a file look that records being asked. Checking
// the questions as well as the verdict matters: a needless probe or look could give the right
// answer here and still cost a host a device call.
TEST_P(OpenFailureDecision, AsksOnlyWhatItNeedsAndClosesOnce) {
    const AnswerCase& c = GetParam();
    scripted = Scripted{c.deviceStatus, c.probeWrites, {}, {}};
    // Only the three exports the decision may use are filled in.
    host::Exports library;
    library.getDeviceStatus = scriptedDeviceStatus;
    library.setParameters = scriptedSetParameters;
    library.close = scriptedClose;
    bool looked = false;
    const OpenFailure failure = host::explainOpenFailure(library, [&] {
        looked = true;
        return c.file;
    });
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(looked, c.looked);
    std::vector<std::string> calls{"GetDeviceStatus"};
    if (c.probed) calls.push_back("SetParameters");
    calls.push_back("_Close");
    // Comparing the whole list checks the order and the count together: _Close comes last and
    // exactly once, also when nothing was probed.
    EXPECT_EQ(scripted.calls, calls);
    if (c.probed) {
        // A window SetParameters takes as it is: its status then speaks of the open alone.
        // Copied out of the packed record: the checks take their operands by reference.
        const RmspiScanParameters& p = scripted.probe;
        const unsigned left = p.left, top = p.top, right = p.right, bottom = p.bottom;
        const std::uint16_t resolution = p.resolution;
        const unsigned mode = p.colourMode;
        const void* gamma = p.gammaTable;
        EXPECT_LT(left, right);
        EXPECT_LT(top, bottom);
        // A resolution that snaps to itself is one SetParameters has no reason to change.
        EXPECT_EQ(host::snapResolution(resolution), resolution);
        EXPECT_EQ(mode, unsigned{RmspiModeGrey8});
        EXPECT_EQ(gamma, nullptr);
    }
    // The path is passed for each verdict, but only the firmware messages contain it.
    EXPECT_EQ(host::openFailureMessage(failure, "/w/system32/drivers/rmfw.usb"), c.message);
}

constexpr std::uint16_t kNotOpen = StatusNotOpen;

// The rows follow the decision's order. A device status of StatusOk ends it at once as
// ScannerSilent. Otherwise SetParameters is asked: StatusNoDevice means NoScanner, and an
// untouched status means ScannerUnopenable. Any other status leads to the file, whose state picks
// the verdict. Values a row does not get to are fillers: PipeLeftOpen names a probe status and a
// file that are not consulted.
INSTANTIATE_TEST_SUITE_P(
    Answers, OpenFailureDecision,
    ::testing::Values(
        AnswerCase{"PipeLeftOpen", StatusOk, StatusNoDevice, FirmwareFile::Missing, OpenFailure::ScannerSilent,
                   false, false, "cannot open the scanner: it does not answer"},
        AnswerCase{"NoneListed", kNotOpen, StatusNoDevice, FirmwareFile::Missing, OpenFailure::NoScanner, true,
                   false, "no scanner found (none is plugged in, or its driver does not open it)"},
        AnswerCase{"ListedOneDoesNotOpen", kNotOpen, std::nullopt, FirmwareFile::Missing,
                   OpenFailure::ScannerUnopenable, true, false, "cannot open the scanner"},
        AnswerCase{"OpenedImageMissing", kNotOpen, StatusOk, FirmwareFile::Missing, OpenFailure::FirmwareMissing,
                   true, true, "firmware file missing or unreadable: /w/system32/drivers/rmfw.usb"},
        AnswerCase{"OpenedImageUnreadable", kNotOpen, StatusOk, FirmwareFile::Unreadable,
                   OpenFailure::FirmwareUnreadable, true, true,
                   "firmware file missing or unreadable: /w/system32/drivers/rmfw.usb"},
        AnswerCase{"OpenedImageEmpty", kNotOpen, StatusOk, FirmwareFile::Empty, OpenFailure::FirmwareEmpty, true,
                   true, "firmware file missing or unreadable: /w/system32/drivers/rmfw.usb"},
        AnswerCase{"OpenedImageNotAFile", kNotOpen, StatusOk, FirmwareFile::NotRegular,
                   OpenFailure::FirmwareNotRegular, true, true,
                   "firmware file not a regular file: /w/system32/drivers/rmfw.usb"},
        AnswerCase{"OpenedImageTooLarge", kNotOpen, StatusOk, FirmwareFile::TooLarge, OpenFailure::FirmwareTooLarge,
                   true, true, "firmware file larger than 16320 bytes: /w/system32/drivers/rmfw.usb"},
        AnswerCase{"OpenedImageThere", kNotOpen, StatusOk, FirmwareFile::Present, OpenFailure::FirmwareNotLoaded,
                   true, true,
                   "the firmware could not be loaded into the scanner from /w/system32/drivers/rmfw.usb (is the "
                   "image damaged?)"},
        // Any status written but 17 says the listed scanner opened (here the gamma table
        // could not be had afterwards).
        AnswerCase{"OpenedThenRefused", kNotOpen, StatusNoMemory, FirmwareFile::Present,
                   OpenFailure::FirmwareNotLoaded, true, true,
                   "the firmware could not be loaded into the scanner from /w/system32/drivers/rmfw.usb (is the "
                   "image damaged?)"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- The decision against the library itself -----------------------------------------------

// The firmware image a case puts in place (or not), the helper's look at it, and what the
// library and the decision make of it. Each case runs in a process of its own.
struct FileCase {
    const char* name;
    // Gets the directory as well as the image path, since one case has to replace the drivers
    // folder itself.
    std::function<void(const std::string& windir, const std::string& image)> make;
    FirmwareFile look;
    bool opens;
    OpenFailure failure;  // when it does not open
};

// As for AnswerCase, and more needed here: this struct holds a std::function, whose bytes would
// tell a reader nothing.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class FirmwareFileCases : public ::testing::TestWithParam<FileCase> {};

// Puts one state of the image in place, then asks three parties about it: the helper's look, the
// library's _Open, and the decision made after a failed open. A change to what either side accepts
// as an image shows up as a disagreement here.
TEST_P(FirmwareFileCases, TheLookAgreesWithWhatTheLibraryTakes) {
    const FileCase& c = GetParam();
    // With firmware=absent the outcome of _Open depends on the image: the Missing case fails, the
    // Largest one opens.
    rmspi::test::useVirtualScanner("firmware=absent");
    const std::string windir = freshWindir("windir");
    // Has to follow useVirtualScanner, which points the same variable at the build's firmware
    // folder.
    rmspi::test::setEnvironment(host::kWindowsDirectoryVariable, windir);
    const std::string image = helperFirmwarePath();
    // Ends the case if the paths differ, since the look and the library would then be judging
    // different files.
    ASSERT_EQ(image, rmspi::api::firmwareImagePath());
    c.make(windir, image);

    EXPECT_EQ(host::lookAtFirmwareFile(image), c.look);
    ASSERT_EQ(_Open(), c.opens ? 1 : 0);
    // The case's `failure` is not read on this path, so the value given in Largest has no meaning.
    if (c.opens) {
        _Close();
        return;
    }
    EXPECT_EQ(host::explainOpenFailure(kLinked, [&] { return host::lookAtFirmwareFile(image); }), c.failure);
    // The decision's probe can open the scanner, so it has to close it again before it returns.
    EXPECT_FALSE(heldOpen());  // left closed
}

// Flips four bits of one byte and leaves the size at 1000. The look goes by the kind and size of
// the file and still says Present; only loading the image shows the damage, so the verdict is
// FirmwareNotLoaded.
std::vector<std::uint8_t> damagedImage() {
    auto image = vscan::firmware::buildImage(1000);
    image[100] ^= 0x5A;
    return image;
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareFileCases,
    ::testing::Values(
        FileCase{"Missing", [](const std::string&, const std::string&) {}, FirmwareFile::Missing, false,
                 OpenFailure::FirmwareMissing},
        FileCase{"DriversIsAFile",
                 [](const std::string& windir, const std::string&) {
                     // A regular file takes the folder's place, so the image's path runs through
                     // something that is not a directory. The system reports that with another
                     // error than for an absent file, and both have to count as Missing.
                     std::filesystem::remove(windir + "/system32/drivers");
                     std::ofstream(windir + "/system32/drivers") << "x";
                 },
                 FirmwareFile::Missing, false, OpenFailure::FirmwareMissing},
        FileCase{"Empty", [](const std::string&, const std::string& image) { std::ofstream{image}; },
                 FirmwareFile::Empty, false, OpenFailure::FirmwareEmpty},
        FileCase{"Folder",
                 [](const std::string&, const std::string& image) { std::filesystem::create_directory(image); },
                 FirmwareFile::NotRegular, false, OpenFailure::FirmwareNotRegular},
        // Nobody writes to it: neither the look nor the library may wait for a writer.
        FileCase{"Fifo", [](const std::string&, const std::string& image) { ASSERT_EQ(mkfifo(image.c_str(), 0600), 0); },
                 FirmwareFile::NotRegular, false, OpenFailure::FirmwareNotRegular},
        FileCase{"Device",
                 [](const std::string&, const std::string& image) {
                     // The look has to follow the link and judge its target. /dev/zero has no end,
                     // so code that read it to the end before checking its kind would not return.
                     std::filesystem::create_symlink("/dev/zero", image);
                 },
                 FirmwareFile::NotRegular, false, OpenFailure::FirmwareNotRegular},
        FileCase{"OneByteTooLarge",
                 [](const std::string&, const std::string& image) {
                     // One byte over the limit, with the next case exactly at it: together they
                     // pin the limit as inclusive.
                     writeBytes(image, vscan::firmware::buildImage(host::kMaxFirmwareBytes + 1));
                 },
                 FirmwareFile::TooLarge, false, OpenFailure::FirmwareTooLarge},
        FileCase{"Largest",
                 [](const std::string&, const std::string& image) {
                     writeBytes(image, vscan::firmware::buildImage(host::kMaxFirmwareBytes));
                 },
                 FirmwareFile::Present, true, OpenFailure::FirmwareNotLoaded},
        FileCase{"Damaged", [](const std::string&, const std::string& image) { writeBytes(image, damagedImage()); },
                 FirmwareFile::Present, false, OpenFailure::FirmwareNotLoaded}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(OpenFailureWithTheLibrary, APathTooLongForTheLibraryIsAMissingImage) {
    // The look must report Missing for a file that is there, because the library, which forms no
    // path of that length, cannot get at it either. Answering Present would lead the decision to
    // blame a damaged image.
    rmspi::test::useVirtualScanner("firmware=absent");
    // The image is there, but under a path longer than the library forms.
    const std::string windir = freshWindir(std::string(240, 'w'));
    rmspi::test::setEnvironment(host::kWindowsDirectoryVariable, windir);
    const std::string image = helperFirmwarePath();
    writeBytes(image, vscan::firmware::buildImage());
    // Checks the premise: 240 characters still fit one folder name on common file systems, while
    // the scratch folder and the rest of the path push the whole over the limit.
    ASSERT_GT(image.size(), host::kMaxFirmwarePath);
    EXPECT_EQ(rmspi::api::firmwareImagePath(), "");
    EXPECT_EQ(host::lookAtFirmwareFile(image), FirmwareFile::Missing);
    ASSERT_EQ(_Open(), 0);
    EXPECT_EQ(host::explainOpenFailure(kLinked, [&] { return host::lookAtFirmwareFile(image); }),
              OpenFailure::FirmwareMissing);
}

// Without a scanner that opens, the image is never looked at.
TEST(OpenFailureWithTheLibrary, NoScannerThatOpensIsToldWithoutTheImage) {
    // No scanner at all, and one listed that does not open. Both come out as NoScanner with the
    // real library, whose message covers the two; ScannerUnopenable is reached only in the
    // scripted table above.
    for (const char* config : {"scanners=0", "unopenable=0"}) {
        SCOPED_TRACE(config);
        rmspi::test::useVirtualScanner(config);
        ASSERT_EQ(_Open(), 0);
        bool looked = false;
        EXPECT_EQ(host::explainOpenFailure(kLinked,
                                           [&] {
                                               looked = true;
                                               // Present would turn a wrongly made look into
                                               // another verdict.
                                               return FirmwareFile::Present;
                                           }),
                  OpenFailure::NoScanner);
        EXPECT_FALSE(looked);
        EXPECT_FALSE(heldOpen());
    }
}

// ---- Paths ---------------------------------------------------------------------------------

TEST(FirmwarePath, IsFormedAsTheLibraryFormsItFromTheVariable) {
    // The same directory with no, one and several trailing slashes, and the root, which consists
    // of nothing but its slash. Only agreement with the library is checked, not a fixed spelling.
    for (const std::string windir : {"/srv/rmspi/windir", "/srv/rmspi/windir/", "/srv/rmspi/windir///", "/"}) {
        SCOPED_TRACE(windir);
        rmspi::test::setEnvironment(host::kWindowsDirectoryVariable, windir);
        EXPECT_EQ(helperFirmwarePath(), rmspi::api::firmwareImagePath());
    }
}

// A configured directory that is not empty wins. Otherwise "windir" is put beside the library:
// "/usr/lib/librmspi.so" gives "/usr/lib/windir". A library name without a slash tells no folder,
// so there is no result rather than a path relative to the current directory.
TEST(FirmwarePath, WithoutTheVariableLiesBesideTheLibraryFile) {
    struct Case {
        const char* configured;
        std::string libraryFile;
        std::optional<std::string> directory;
    };
    for (const Case& c : {Case{nullptr, "/usr/lib/librmspi.so", "/usr/lib/windir"},
                          Case{"", "/usr/lib/librmspi.so", "/usr/lib/windir"},  // set but empty
                          Case{"/opt/w", "/usr/lib/librmspi.so", "/opt/w"},
                          Case{nullptr, "librmspi.so", std::nullopt},  // the library's folder is unknown
                          Case{nullptr, "", std::nullopt}}) {
        SCOPED_TRACE(c.libraryFile);
        EXPECT_EQ(host::posixWindowsDirectory(c.configured, c.libraryFile), c.directory);
    }
}

TEST(FirmwarePath, IsJoinedWithTheWindowsSeparator) {
    // The system ends its directory with a separator only at a drive's root.
    EXPECT_EQ(host::firmwarePath("C:\\WINDOWS", '\\'), "C:\\WINDOWS\\system32\\drivers\\rmfw.usb");
    // The directory already ends in a separator, and no second one may be added.
    EXPECT_EQ(host::firmwarePath("C:\\", '\\'), "C:\\system32\\drivers\\rmfw.usb");
}

// ---- Resolutions ---------------------------------------------------------------------------

TEST(Resolutions, AreSnappedAsSetParametersSnapsThem) {
    rmspi::test::useVirtualScanner("");
    // Values just below, at and just above 50, 75, 150, 300 and 600, so that a comparison off by
    // one on either side shows, and far ends up to 65535, the largest the field can hold.
    for (const std::uint16_t dpi : {1, 49, 50, 51, 74, 75, 76, 149, 150, 151, 299, 300, 301, 599, 600, 601, 1200, 65535}) {
        SCOPED_TRACE(dpi);
        // A fresh record each time, since SetParameters writes the snapped resolution and the
        // status back into it.
        RmspiScanParameters record{};
        record.right = 300;
        record.bottom = 300;
        record.resolution = dpi;
        record.colourMode = RmspiModeGrey8;
        ASSERT_EQ(SetParameters(&record), 1) << record.status;
        EXPECT_EQ(record.resolution, host::snapResolution(dpi));
    }
    // No _Open came before, but SetParameters opens the scanner by itself, so the test has to
    // close it.
    _Close();
}

// ---- The device-information text -----------------------------------------------------------

TEST(FirmwareVersionText, IsTheTextAfterThe32BytesWithinTheBlock) {
    // The zeros after the four copied characters serve as the terminator, which the copy leaves
    // out.
    std::uint8_t block[40] = {};
    const char text[] = "5476";
    std::copy(text, text + 4, block + 32);
    struct Case {
        const std::uint8_t* text;
        std::uint16_t length;
        const char* expected;
    };
    // The text may fill what the length leaves after byte 32: 40 leaves 8, and reading stops at
    // the zero after "5476"; 34 leaves 2, so "54"; 32 leaves none. A null block gives an empty
    // text whatever its length says.
    for (const Case& c : {Case{block, 40, "5476"}, Case{block, 34, "54"},  // no terminator within the block
                          Case{block, 32, ""}, Case{nullptr, 96, ""}}) {
        SCOPED_TRACE(c.length);
        RmspiDeviceInfo info{};
        info.text = c.text;
        info.textLength = c.length;
        EXPECT_EQ(host::firmwareVersionText(info), c.expected);
    }
}

// ---- The loader ----------------------------------------------------------------------------

std::string folderOf(const std::string& file) { return file.substr(0, file.rfind('/') + 1); }
// "/usr/lib/librmspi.so" splits into "/usr/lib/" and "librmspi.so"; the folder keeps its slash.
// Without a slash rfind returns npos, npos + 1 wraps to 0, and the whole string is the name.
std::string nameOf(const std::string& file) { return file.substr(file.rfind('/') + 1); }

TEST(Loader, ResolvesEveryExportOfTheLibraryInTheFolderGiven) {
    const std::string built = RMSPI_TEST_LIBRARY;
    host::ScannerLibrary library;
    ASSERT_TRUE(library.load(folderOf(built), nameOf(built).c_str())) << library.error();
    EXPECT_TRUE(library.error().empty());
    // Canonical forms are compared because the same file can be reached by different spellings or
    // through links.
    EXPECT_EQ(std::filesystem::canonical(library.file()), std::filesystem::canonical(built));
    rmspi::test::expectEveryExportAnswers(library);
    // The address must be the loaded library's own GetVersionInfo, taken from the table just
    // filled, for its folder to be the one found.
    EXPECT_EQ(host::moduleFolder(reinterpret_cast<const void*>(library.getVersionInfo)), folderOf(built));
}

TEST(Loader, NamesTheFirstExportTheLibraryLacks) {
    const std::string partial = RMSPI_TEST_PARTIAL_LIBRARY;
    host::ScannerLibrary library;
    EXPECT_FALSE(library.load(folderOf(partial), nameOf(partial).c_str()));
    EXPECT_EQ(library.error(), "the library has no export GetVersionInfo");
    EXPECT_FALSE(library.loaded());
    EXPECT_EQ(library.open, nullptr);  // nothing half-resolved is left to call
    // With RTLD_NOLOAD dlopen returns a handle only for a library already in the process, so null
    // shows that the failed load let go of it.
    EXPECT_EQ(dlopen(partial.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(Loader, SaysWhyALibraryCannotBeLoaded) {
    // Not in the folder given, and not where the system's loader looks either.
    host::ScannerLibrary library;
    EXPECT_FALSE(library.load(folderOf(RMSPI_TEST_LIBRARY), "librmspi-absent.so"));
    // Finding the prefix at position 0 is a starts-with check. The rest is the system loader's own
    // text, which differs between systems.
    EXPECT_EQ(library.error().rfind("cannot load librmspi-absent.so: ", 0), 0u) << library.error();
    EXPECT_FALSE(library.loaded());
}

TEST(Loader, LeavesTheProcessOnUnloadOnlyWhenAllowed) {
    const std::string built = RMSPI_TEST_LIBRARY;
    const auto mapped = [&] {
        void* still = dlopen(built.c_str(), RTLD_NOW | RTLD_NOLOAD);
        // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the
        // check itself would keep the library in the process.
        if (still != nullptr) dlclose(still);
        return still != nullptr;
    };
    // Allowed first: once kept, the library stays for the life of the process.
    for (const host::Unloading unloading : {host::Unloading::Allowed, host::Unloading::Never}) {
        {
            // The inner block ends the object's life before mapped() is asked, so the check sees
            // what its destructor did.
            host::ScannerLibrary library;
            ASSERT_TRUE(library.load(folderOf(built), nameOf(built).c_str(), unloading)) << library.error();
        }
        EXPECT_EQ(mapped(), unloading == host::Unloading::Never);
    }
}

}  // namespace
