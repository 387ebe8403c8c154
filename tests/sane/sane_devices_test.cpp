// The SANE backend loaded in-process: the device list, opening and its failures, errors during a scan and their debug lines, status texts, I/O modes, and the entry points it exports.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sane/sane_backend_support.h"

namespace {

using namespace rmspi::test;

// Standard error of this process goes to a file while it lives; text() reads what came.
class CapturedStandardError {
public:
    // The capture works on file descriptor 2 and not on a C++ stream, so it also catches what the
    // backend writes, since the backend is loaded into this same process.
    CapturedStandardError() : path_(scratchDir() + "/stderr.txt") {
        // Text still buffered from before the capture has to reach the old target first, or it
        // would turn up in the file.
        std::fflush(stderr);
        // The duplicate keeps the real standard error open while descriptor 2 points elsewhere;
        // restore() needs it to put things back.
        saved_ = dup(2);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 2);
        // After dup2 descriptor 2 refers to the file by itself, so the first descriptor is no
        // longer needed.
        close(file);
    }
    ~CapturedStandardError() { restore(); }
    // Reading ends the capture: restore() runs first, which flushes the file and puts standard
    // error back. Whatever is written afterwards goes to the real standard error, and a second
    // call reads the same file again.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    void restore() {
        // A negative saved_ means there is nothing to put back. This lets the destructor run after
        // text() without closing a descriptor twice.
        if (saved_ < 0) return;
        // The flush comes while descriptor 2 still points to the file, so that buffered text lands
        // in the capture and not on the real standard error.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// The backend loaded and initialised against `config`, nothing opened.
struct Loaded {
    SaneBackend sane;
    // The order matters: the virtual scanner is configured first, then the library is loaded, then
    // initialised, so the backend finds the configuration in both steps.
    explicit Loaded(const std::string& config) {
        useVirtualScanner(config);
        sane.load();
        EXPECT_EQ(sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
    }
    ~Loaded() {
        // The pointer is null when load() did not get as far as looking up the entry point; then
        // there is nothing to shut down.
        if (sane.exit != nullptr) sane.exit();
    }
    // Walks the list up to its null terminator. The pointers belong to the backend and, by the
    // SANE standard, hold until the next sane_get_devices or sane_exit, so use them before calling
    // devices() again.
    std::vector<const SANE_Device*> devices() {
        const SANE_Device** list = nullptr;
        EXPECT_EQ(sane.getDevices(&list, SANE_FALSE), SANE_STATUS_GOOD);
        std::vector<const SANE_Device*> found;
        for (; list != nullptr && *list != nullptr; ++list) found.push_back(*list);
        return found;
    }
};

TEST(SaneDevices, TheScannerIsListedOnceUnderPlainNames) {
    Loaded backend("ideal=1");
    const auto devices = backend.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0]->name, "0");  // the dll backend puts "rmspi:" in front
    EXPECT_STREQ(devices[0]->vendor, "RMspi");
    EXPECT_STREQ(devices[0]->model, "CIS USB");
    EXPECT_STREQ(devices[0]->type, "flatbed scanner");

    // While a handle holds the scanner it is listed, and the listing leaves it usable.
    SANE_Handle first = nullptr;
    // The listed name goes straight back into open: what the listing hands out has to be accepted
    // there as it stands.
    ASSERT_EQ(backend.sane.open(devices[0]->name, &first), SANE_STATUS_GOOD);
    EXPECT_EQ(backend.devices().size(), 1u);
    SANE_Handle second = nullptr;
    // One scanner takes one handle at a time. The second open is answered with busy, not with an
    // I/O error, so a frontend can tell an occupied scanner from a broken one.
    EXPECT_EQ(backend.sane.open("", &second), SANE_STATUS_DEVICE_BUSY);
    SANE_Parameters p{};
    EXPECT_EQ(backend.sane.getParameters(first, &p), SANE_STATUS_GOOD);
    // The default window is 297.18 mm high, which is 11.7 inches; at the default 150 dpi that
    // gives 11.7 * 150 = 1755 lines.
    EXPECT_EQ(p.lines, 1755);
    backend.sane.close(first);
    // The empty name opens the first device.
    ASSERT_EQ(backend.sane.open("", &second), SANE_STATUS_GOOD);
    backend.sane.close(second);
}

TEST(SaneDevices, NoScannerMeansNoDeviceAndAnOpenFailsWithAnIoError) {
    // The debug level is put into the environment before the backend is loaded, so it is already
    // there when the backend starts up.
    setenv("SANE_DEBUG_RMSPI", "1", 1);
    Loaded backend("scanners=0");
    EXPECT_TRUE(backend.devices().empty());
    // The capture starts after the listing, so the text examined below can only come from the
    // open.
    CapturedStandardError error;
    SANE_Handle handle = nullptr;
    EXPECT_EQ(backend.sane.open("", &handle), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(handle, nullptr);
    // Only a part of the line is looked for here; SaneMissingScanner compares the complete text.
    EXPECT_NE(error.text().find("[rmspi] sane_open: cannot open the scanner"), std::string::npos);
}

struct OpenFailure {
    const char* name;
    const char* config;
    // When set, RMSPI_WINDIR is pointed at a directory tree that has the drivers folder but no
    // firmware file in it.
    bool emptyWindir;
    const char* device;
    SANE_Status status;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.name; }

class SaneOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

// Each case runs one failing open, checks that the handle was left null, and then tries a null
// device name, which is refused as invalid whatever state the scanner is in.
TEST_P(SaneOpenFailure, IsAnsweredWithItsStatus) {
    const OpenFailure& c = GetParam();
    Loaded backend(c.config);
    if (c.emptyWindir) {
        const std::string windir = scratchDir() + "/empty-windir";
        std::filesystem::create_directories(windir + "/system32/drivers");
        // This comes after Loaded has configured the scanner, so it is the value in force when
        // open is called.
        setenv("RMSPI_WINDIR", windir.c_str(), 1);
    }
    SANE_Handle handle = nullptr;
    EXPECT_EQ(backend.sane.open(c.device, &handle), c.status);
    EXPECT_EQ(handle, nullptr);
    // A null name is an invalid argument, unlike the empty name, which stands for the first
    // device.
    EXPECT_EQ(backend.sane.open(nullptr, &handle), SANE_STATUS_INVAL);
}

// The first two cases fail at the device and give an I/O error; the last two fail at the name. "1"
// is refused because the single scanner is called "0", and "rmspi:0" because the prefix belongs to
// the dll backend and is not part of the name here.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaneOpenFailure,
    ::testing::Values(OpenFailure{"Unopenable", "unopenable=0", false, "0", SANE_STATUS_IO_ERROR},
                      OpenFailure{"FirmwareMissing", "firmware=absent", true, "", SANE_STATUS_IO_ERROR},
                      OpenFailure{"UnknownName", "ideal=1", false, "1", SANE_STATUS_INVAL},
                      OpenFailure{"OtherBackendsName", "ideal=1", false, "rmspi:0", SANE_STATUS_INVAL}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

// Why no scanner could be had, in one debug line of the errors' level, both when devices
// are listed and when one is opened: the library answers a missing scanner and a missing
// firmware image alike, so the backend says which it is.
struct MissingScannerCase {
    const char* name;
    const char* config;
    // Present keeps the test firmware directory, Absent uses a fresh directory without the file,
    // and Empty puts a file of zero bytes there. The last two must lead to the same message.
    enum { Present, Absent, Empty } firmware;
    const char* listing;  // the line of the listing, nullptr for none at this level
    // Both texts may hold {firmware}, which the test replaces with the path in use, because that
    // path is known only at run time.
    const char* opening;  // the line of the open
};

void PrintTo(const MissingScannerCase& c, std::ostream* out) { *out << c.name; }

class SaneMissingScanner : public ::testing::TestWithParam<MissingScannerCase> {};

TEST_P(SaneMissingScanner, DebugLineSaysWhy) {
    const MissingScannerCase& c = GetParam();
    setenv("SANE_DEBUG_RMSPI", "1", 1);
    Loaded backend(c.config);
    // This is the path for the Present cases; the branch below replaces it together with
    // RMSPI_WINDIR, so the expected text and the backend's environment name the same file.
    std::string firmware = std::string(RMSPI_TEST_WINDIR) + "/system32/drivers/rmfw.usb";
    if (c.firmware != MissingScannerCase::Present) {
        const std::string windir = scratchDir() + "/windir";
        std::filesystem::create_directories(windir + "/system32/drivers");
        setenv("RMSPI_WINDIR", windir.c_str(), 1);
        firmware = windir + "/system32/drivers/rmfw.usb";
        // Opening an output stream creates the file, and closing it at once leaves it with zero
        // bytes.
        if (c.firmware == MissingScannerCase::Empty) std::ofstream(firmware).close();
    }
    // Turns a case's text into the complete debug line with prefix and newline. A text without the
    // placeholder, such as NoScanner's, passes through with only those two added.
    const auto expand = [&firmware](std::string text) {
        const std::string key = "{firmware}";
        if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), firmware);
        return "[rmspi] " + text + "\n";
    };

    CapturedStandardError listing;
    EXPECT_TRUE(backend.devices().empty());
    // The text is taken before the second capture begins: this puts descriptor 2 back, so
    // `opening` saves the real standard error and not the first capture's file.
    const std::string listed = listing.text();
    // The comparison is exact, so an additional debug line fails the case too. Where no line is
    // expected, the listing has to stay silent at this level.
    EXPECT_EQ(listed, c.listing != nullptr ? expand(c.listing) : std::string());

    CapturedStandardError opening;
    SANE_Handle handle = nullptr;
    EXPECT_EQ(backend.sane.open("", &handle), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(opening.text(), expand(c.opening));
}

// A missing or unopenable scanner is silent when listed and explained when opened, whereas a
// firmware problem is reported both times, since otherwise the empty list would give no hint of
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaneMissingScanner,
    ::testing::Values(
        MissingScannerCase{"NoScanner", "scanners=0", MissingScannerCase::Present, nullptr,
                           "sane_open: cannot open the scanner: none found, or it did not open"},
        MissingScannerCase{"Unopenable", "unopenable=0", MissingScannerCase::Present, nullptr,
                           "sane_open: cannot open the scanner: none found, or it did not open"},
        MissingScannerCase{"FirmwareMissing", "firmware=absent", MissingScannerCase::Absent,
                           "no scanner listed: none is connected, or one is whose firmware cannot be loaded: "
                           "the firmware file {firmware} is missing, empty or unreadable",
                           "sane_open: cannot open the scanner: none is connected, or one is whose firmware "
                           "cannot be loaded: the firmware file {firmware} is missing, empty or unreadable"},
        MissingScannerCase{"FirmwareEmpty", "firmware=absent", MissingScannerCase::Empty,
                           "no scanner listed: none is connected, or one is whose firmware cannot be loaded: "
                           "the firmware file {firmware} is missing, empty or unreadable",
                           "sane_open: cannot open the scanner: none is connected, or one is whose firmware "
                           "cannot be loaded: the firmware file {firmware} is missing, empty or unreadable"}),
    [](const ::testing::TestParamInfo<MissingScannerCase>& info) { return std::string(info.param.name); });

TEST(SaneDevices, ScannerWithRunningFirmwareOpensWithoutTheFile) {
    // The image is needed only to load the firmware: a scanner already running it opens.
    const std::string windir = scratchDir() + "/windir";
    std::filesystem::create_directories(windir + "/system32/drivers");
    Loaded backend("flag=U;firmware=running;ideal=1");
    // From here on the environment names a directory without the image, so a backend that insisted
    // on the file would fail the listing or the open below.
    setenv("RMSPI_WINDIR", windir.c_str(), 1);
    EXPECT_EQ(backend.devices().size(), 1u);
    SANE_Handle handle = nullptr;
    ASSERT_EQ(backend.sane.open("", &handle), SANE_STATUS_GOOD);
    backend.sane.close(handle);
}

TEST(SaneDevices, CallsBeforeInitialisationAreRefused) {
    useVirtualScanner("ideal=1");
    SaneBackend sane;
    // A fatal failure inside a helper leaves only that helper. The wrapper ends the test as well,
    // before null entry points could be called.
    ASSERT_NO_FATAL_FAILURE(sane.load());
    const SANE_Device** list = nullptr;
    EXPECT_EQ(sane.getDevices(&list, SANE_FALSE), SANE_STATUS_INVAL);
    SANE_Handle handle = nullptr;
    EXPECT_EQ(sane.open("", &handle), SANE_STATUS_INVAL);
    sane.exit();  // harmless without sane_init
}

// Deriving from SaneSession puts the loaded backend, the open handle and the option helpers within
// reach of the test bodies by plain name.
class SaneScanErrors : public ::testing::Test, public SaneSession {};

TEST_F(SaneScanErrors, ScannerLostMidScanIsAnIoErrorWithADebugLine) {
    // The device goes away after 300 raw lines of the scan's stream: within the first lines
    // the backend asks for.
    setenv("SANE_DEBUG_RMSPI", "1", 1);
    ASSERT_NO_FATAL_FAILURE(openWith("ideal=1;page=white;unplug_after=300"));
    ASSERT_EQ(setString("mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("resolution", 300), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-x", SANE_FIX(20.0)), SANE_STATUS_GOOD);
    // At 300 dpi, 50 mm make 50 / 25.4 * 300, about 590 lines, so the frame is still far from
    // complete when the scanner goes.
    ASSERT_EQ(setWord("br-y", SANE_FIX(50.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    // The start has already succeeded, so the captured text belongs to reading alone.
    CapturedStandardError error;
    std::vector<std::uint8_t> image;
    EXPECT_EQ(readAll(image, 1 << 20), SANE_STATUS_IO_ERROR);
    EXPECT_NE(error.text().find("[rmspi] sane_read: the scanner stopped delivering data"), std::string::npos);
    SANE_Byte byte = 0;
    SANE_Int length = -1;
    // The error stays: another read repeats it instead of reporting an end of file, which a
    // frontend would take for a complete image. Only the cancel below changes the answer to
    // cancelled.
    EXPECT_EQ(sane.read(handle, &byte, 1, &length), SANE_STATUS_IO_ERROR);
    sane.cancel(handle);
    EXPECT_EQ(sane.read(handle, &byte, 1, &length), SANE_STATUS_CANCELLED);
    // The scanner is gone: the next scan cannot be prepared.
    EXPECT_EQ(sane.start(handle), SANE_STATUS_IO_ERROR);
}

TEST_F(SaneScanErrors, IoModesAndSelectDescriptorAreAnsweredAsOffered) {
    ASSERT_NO_FATAL_FAILURE(openWith("ideal=1;page=white"));
    // An unlikely value, so that the check after the calls shows that a refused request leaves the
    // caller's variable alone.
    SANE_Int fd = -7;
    EXPECT_EQ(sane.setIoMode(handle, SANE_FALSE), SANE_STATUS_INVAL) << "no scan yet";
    EXPECT_EQ(sane.getSelectFd(handle, &fd), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(sane.getSelectFd(handle, nullptr), SANE_STATUS_INVAL);
    ASSERT_EQ(setWord("resolution", 50), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-x", SANE_FIX(10.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-y", SANE_FIX(10.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    // Non-blocking reading is refused as unsupported while blocking mode, which is how the backend
    // reads anyway, is accepted. Before the start even that one was invalid.
    EXPECT_EQ(sane.setIoMode(handle, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(sane.setIoMode(handle, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_EQ(sane.getSelectFd(handle, &fd), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(fd, -7);
    std::vector<std::uint8_t> image;
    EXPECT_EQ(readAll(image, 1 << 16), SANE_STATUS_EOF);
    // A white page reads white: 255 in every sample.
    EXPECT_EQ(image, std::vector<std::uint8_t>(image.size(), 255));
    // The comparison above takes its length from the image itself and would hold for no data at
    // all; this check rules that out.
    EXPECT_FALSE(image.empty());
}

// sane_cancel after the whole frame was read is how frontends end every scan: the debug
// lines tell the scan's normal end, and only a frame cut short is called cancelled.
constexpr int kWholeFrame = -1;

struct CancelLineCase {
    const char* name;
    int linesRead;     // whole lines read before sane_cancel; kWholeFrame: all of them
    bool endOfFile;    // then read on to the end of file
    const char* said;  // the scan's debug line ({lines}: the frame's lines)
};

void PrintTo(const CancelLineCase& c, std::ostream* out) { *out << c.name; }

class SaneCancelLine : public ::testing::TestWithParam<CancelLineCase>, public SaneSession {};

TEST_P(SaneCancelLine, TellsACompleteScanFromACutOne) {
    const CancelLineCase& c = GetParam();
    // Level 2 is needed here: the lines about a scan's end are expected at this level, whereas the
    // tests for errors get by with level 1.
    setenv("SANE_DEBUG_RMSPI", "2", 1);
    ASSERT_NO_FATAL_FAILURE(openWith("ideal=1;page=white"));
    ASSERT_EQ(setString("mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-x", SANE_FIX(20.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-y", SANE_FIX(30.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(sane.getParameters(handle, &p), SANE_STATUS_GOOD);
    // The marker is -1 because 0 is a real case, the one that cancels before any line is read.
    const int lines = c.linesRead == kWholeFrame ? p.lines : c.linesRead;

    CapturedStandardError error;
    std::vector<SANE_Byte> buffer(static_cast<std::size_t>(p.bytes_per_line));
    for (int line = 0; line < lines; ++line) {
        // A read may deliver less than was asked for, so the loop goes on until the line is full.
        // It never asks beyond the current line, so exactly `lines` lines are taken. The buffer is
        // overwritten each time because only the count matters.
        for (SANE_Int taken = 0; taken < p.bytes_per_line;) {
            SANE_Int length = 0;
            ASSERT_EQ(sane.read(handle, buffer.data(), p.bytes_per_line - taken, &length), SANE_STATUS_GOOD);
            taken += length;
        }
    }
    SANE_Int length = -1;
    // Only some cases see the end of file. A frame read to its last byte without that final read
    // has to count as complete as well.
    if (c.endOfFile) {
        EXPECT_EQ(sane.read(handle, buffer.data(), 1, &length), SANE_STATUS_EOF);
    }
    sane.cancel(handle);
    EXPECT_EQ(sane.read(handle, buffer.data(), 1, &length), SANE_STATUS_CANCELLED);

    std::string said = c.said;
    // 7 is the length of "{lines}". Each case's text must contain it: otherwise find returns npos
    // and replace throws.
    said.replace(said.find("{lines}"), 7, std::to_string(p.lines));
    const std::string text = error.text();
    EXPECT_NE(text.find("[rmspi] " + said + "\n"), std::string::npos) << text;
    const bool whole = lines == p.lines;
    // The word has to be missing exactly when the whole frame was read, so a complete scan with an
    // additional cancelled line fails too.
    EXPECT_EQ(text.find("cancelled") == std::string::npos, whole) << text;
}

// At the default 150 dpi, 30 mm give 30 / 25.4 * 150, about 177 lines, so AfterOneLine expects
// "scan cancelled after 1 of 177 lines".
INSTANTIATE_TEST_SUITE_P(
    Cases, SaneCancelLine,
    ::testing::Values(CancelLineCase{"AfterEndOfFile", kWholeFrame, true, "scan complete: {lines} lines"},
                      CancelLineCase{"AfterTheLastByte", kWholeFrame, false, "scan complete: {lines} lines"},
                      CancelLineCase{"AfterOneLine", 1, false, "scan cancelled after 1 of {lines} lines"},
                      CancelLineCase{"BeforeAnyLine", 0, false, "scan cancelled after 0 of {lines} lines"}),
    [](const ::testing::TestParamInfo<CancelLineCase>& info) { return std::string(info.param.name); });

TEST(SaneStatusText, EveryStatusHasItsOwnText) {
    useVirtualScanner("ideal=1");
    SaneBackend sane;
    ASSERT_NO_FATAL_FAILURE(sane.load());
    std::set<std::string> texts;
    // The SANE status codes are consecutive from GOOD to ACCESS_DENIED, so counting through them
    // meets each one. The backend is loaded but not initialised here, and strstatus has to work
    // regardless.
    for (int status = SANE_STATUS_GOOD; status <= SANE_STATUS_ACCESS_DENIED; ++status) {
        const char* text = sane.strstatus(static_cast<SANE_Status>(status));
        ASSERT_NE(text, nullptr);
        // insert reports false for a text that is already in the set, which is how two statuses
        // sharing one text are noticed.
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    EXPECT_STREQ(sane.strstatus(SANE_STATUS_IO_ERROR), "Error during device I/O");
    EXPECT_STREQ(sane.strstatus(SANE_STATUS_CANCELLED), "Operation was cancelled");
    // An unknown code still gets a text, and that text names the number.
    EXPECT_NE(std::string(sane.strstatus(static_cast<SANE_Status>(99))).find("99"), std::string::npos);
}

// The names in the dynamic symbol table of an ELF image of one class (Elf32_* or Elf64_*
// types) that other objects can bind to.
template <typename Header, typename Section, typename Symbol>
std::set<std::string> exportedNamesOf(const std::vector<char>& image) {
    // The caller has checked that the image holds at least a header of this class. Offsets in the
    // headers count from the start of the image.
    std::set<std::string> names;
    const auto* header = reinterpret_cast<const Header*>(image.data());
    const auto* sections = reinterpret_cast<const Section*>(image.data() + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        // Only the dynamic symbol table matters to the dynamic linker; the ordinary one may list
        // internal names as well.
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // In a symbol table section sh_link is the index of the section holding its strings.
        const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Symbol*>(image.data() + sections[i].sh_offset);
        // Entry 0 of an ELF symbol table is a reserved null entry, so counting starts at 1.
        for (std::size_t s = 1; s < sections[i].sh_size / sizeof(Symbol); ++s) {
            const Symbol& symbol = symbols[s];
            // ELF32_ST_BIND and ELF64_ST_BIND are the same shift.
            if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL) continue;
            // Imports, which have no section, and local symbols were skipped above, so this name
            // is defined here and global or weak. st_name is an offset into the string table.
            names.insert(strings + symbol.st_name);
        }
    }
    return names;
}

// The names in the backend's dynamic symbol table that other objects can bind to, read in the
// class the file has (a 32-bit build makes a 32-bit backend).
std::set<std::string> exportedNames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The size is tested first, so the class byte is not read from a file that is missing or too
    // short. Such a file gives an empty or short image and ends in the failure below.
    if (image.size() >= sizeof(Elf64_Ehdr) && image[EI_CLASS] == ELFCLASS64)
        return exportedNamesOf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image);
    if (image.size() >= sizeof(Elf32_Ehdr) && image[EI_CLASS] == ELFCLASS32)
        return exportedNamesOf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
    ADD_FAILURE() << path << " is not an ELF file of either class";
    return {};
}

TEST(SaneExports, OnlyTheEntryPointsTheDllBackendLooksUp) {
    std::set<std::string> names = exportedNames(RMSPI_TEST_SANE_BACKEND);
    // Some linkers put these names into the table by themselves. Erasing a name that is not there
    // does nothing, so the list suits linkers that leave them out.
    for (const char* linker : {"_init", "_fini", "_edata", "_end", "__bss_start"}) names.erase(linker);
    const std::set<std::string> expected = {
        "sane_rmspi_init",         "sane_rmspi_exit",       "sane_rmspi_get_devices",
        "sane_rmspi_open",         "sane_rmspi_close",      "sane_rmspi_get_option_descriptor",
        "sane_rmspi_control_option", "sane_rmspi_get_parameters", "sane_rmspi_start",
        "sane_rmspi_read",         "sane_rmspi_cancel",     "sane_rmspi_set_io_mode",
        "sane_rmspi_get_select_fd", "sane_rmspi_strstatus"};
    // Equality works in both directions: an entry point that is missing fails, and so does a
    // helper that leaks out and could clash with a symbol of another library in the same process.
    EXPECT_EQ(names, expected);
}

}  // namespace
