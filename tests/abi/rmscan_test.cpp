// The rmscan host program against the virtual scanner: what it prints, the image files it writes and how it exits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

struct RunResult {
    int exitStatus = -1;  // -1: did not exit normally
    int signal = 0;       // the signal that ended it, if one did
    std::string out;
    std::string err;
    long peakRssKiB = 0;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& outPath() {
    static const std::string path = rmspi::test::scratchDir() + "/rmscan.out";
    return path;
}
const std::string& errPath() {
    static const std::string path = rmspi::test::scratchDir() + "/rmscan.err";
    return path;
}

// Starts the built rmscan with `arguments` in this process's environment; standard output and
// error go to files, or standard error to `terminal` when given. -1 when it cannot start.
pid_t startRmscan(const std::vector<std::string>& arguments, const std::string& terminal = "",
                  const std::string& program = RMSPI_TEST_RMSCAN,
                  const std::string& standardOutput = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (standardOutput.empty())
        posix_spawn_file_actions_addopen(&actions, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        posix_spawn_file_actions_addopen(&actions, 1, standardOutput.c_str(), O_WRONLY, 0);
    if (terminal.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR, 0);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot run " << program;
    return spawned == 0 ? pid : -1;
}

// Waits for a started rmscan and collects what it printed and its peak memory.
RunResult finishRmscan(pid_t pid) {
    RunResult result;
    if (pid < 0) return result;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = readText(outPath());
    result.err = readText(errPath());
    result.peakRssKiB = usage.ru_maxrss;
    return result;
}

// Runs the built rmscan with `arguments` in this process's environment.
RunResult runRmscan(const std::vector<std::string>& arguments) {
    return finishRmscan(startRmscan(arguments));
}

// A folder to stand in for the Windows directory, with no firmware image in it.
std::string emptyWindir() {
    const std::string path = rmspi::test::scratchDir() + "/empty-windir";
    std::filesystem::create_directories(path + "/system32/drivers");
    return path;
}

// The command codes (request byte 0) sent on the command channel, in order.
std::vector<int> commandCodes(const std::string& trace) {
    std::vector<int> codes;
    for (const auto& line : rmspi::test::traceControls(trace, 0)) {
        const auto request = rmspi::test::hexBytes(line[2]);
        if (!request.empty()) codes.push_back(request[0]);
    }
    return codes;
}

bool contains(const std::vector<int>& codes, std::vector<int> sequence) {
    return std::search(codes.begin(), codes.end(), sequence.begin(), sequence.end()) != codes.end();
}

TEST(Rmscan, InfoShowsVersionAndTheDevicesFirmwareText) {
    // Reply bytes 2..5 = 4,5,6,7: the text is bytes 3, 2, 5, 4 of the reply.
    const std::string trace = rmspi::test::useVirtualScanner("info=4,5,6,7");
    const RunResult run = runRmscan({"info"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("RMspi 2.4"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("firmware: 5476\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("device status: 0 (open)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("gamma: 8 bits in, 8 bits out"), std::string::npos) << run.out;
    const auto lines = rmspi::test::readTrace(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()[0], "open");
    EXPECT_EQ(lines.back()[0], "close");  // the scanner is closed again
}

TEST(Rmscan, InfoFindsTheFirmwareBesideTheLibraryByDefault) {
    // Without RMSPI_WINDIR the library loads the image from "windir" beside its own file,
    // where the build puts it.
    const std::string trace = rmspi::test::useVirtualScanner("firmware=absent");
    unsetenv("RMSPI_WINDIR");
    const RunResult run = runRmscan({"info"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    bool transferred = false;
    for (const auto& line : rmspi::test::readTrace(trace)) transferred |= line[0] == "fw";
    EXPECT_TRUE(transferred);
}

TEST(Rmscan, RunningFirmwareNeedsNoImageFile) {
    rmspi::test::useVirtualScanner("firmware=running;flag=U");
    setenv("RMSPI_WINDIR", emptyWindir().c_str(), 1);
    const RunResult run = runRmscan({"info"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("RMspi 2.4"), std::string::npos) << run.out;
}

TEST(Rmscan, NoScannerIsReported) {
    // Inline and as a configuration file.
    const std::string file =
        rmspi::test::writeScratchFile("scanner.cfg", std::string("# an empty bus\nscanners=0\n"));
    for (const std::string& config : {std::string("scanners=0"), "@" + file}) {
        SCOPED_TRACE(config);
        rmspi::test::useVirtualScanner("");
        setenv("RMSPI_VIRTUAL_SCANNER", config.c_str(), 1);
        const RunResult run = runRmscan({"info"});
        EXPECT_NE(run.exitStatus, 0);
        EXPECT_NE(run.err.find("no scanner found"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(Rmscan, UnopenableScannerIsReportedAsNoneThatOpens) {
    // rmscan knows only what the library reports, and the library lists only the scanners
    // whose driver interface opens.
    rmspi::test::useVirtualScanner("unopenable=0");
    const RunResult run = runRmscan({"info"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("no scanner found (none is plugged in, or its driver does not open it)"),
              std::string::npos)
        << run.err;
}

TEST(Rmscan, MissingOrEmptyFirmwareIsReportedWithItsPath) {
    const std::string windir = emptyWindir();
    const std::string image = windir + "/system32/drivers/rmfw.usb";
    for (bool emptyFile : {false, true}) {
        SCOPED_TRACE(emptyFile ? "empty image file" : "no image file");
        if (emptyFile) std::ofstream(image, std::ios::trunc).flush();
        rmspi::test::useVirtualScanner("firmware=absent");
        setenv("RMSPI_WINDIR", windir.c_str(), 1);
        const RunResult run = runRmscan({"info"});
        EXPECT_NE(run.exitStatus, 0);
        EXPECT_NE(run.err.find("firmware file missing or unreadable: " + image + "\n"),
                  std::string::npos)
            << run.err;
    }
}

TEST(Rmscan, FirmwareThatIsNoFileOrTooLargeIsReportedAtOnce) {
    const std::string windir = rmspi::test::scratchDir() + "/odd-windir";
    const std::string image = windir + "/system32/drivers/rmfw.usb";
    const struct {
        std::string kind;
        std::string message;
    } cases[] = {
        {"fifo", "firmware file not a regular file: " + image + "\n"},
        {"folder", "firmware file not a regular file: " + image + "\n"},
        {"large", "firmware file larger than 16320 bytes: " + image + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::filesystem::remove_all(windir);
        std::filesystem::create_directories(windir + "/system32/drivers");
        if (c.kind == "fifo") {
            ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);  // nobody writes to it
        }
        if (c.kind == "folder") std::filesystem::create_directories(image);
        if (c.kind == "large") std::ofstream(image, std::ios::binary) << std::string(16321, 'x');
        rmspi::test::useVirtualScanner("firmware=absent");
        setenv("RMSPI_WINDIR", windir.c_str(), 1);
        const RunResult run = runRmscan({"info"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(Rmscan, DamagedFirmwareIsReportedAsNotLoaded) {
    const std::string windir = rmspi::test::scratchDir() + "/damaged-windir";
    const std::string image = windir + "/system32/drivers/rmfw.usb";
    std::filesystem::create_directories(windir + "/system32/drivers");
    std::filesystem::copy_file(RMSPI_TEST_FIRMWARE, image);
    {
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('\x5A');
    }
    rmspi::test::useVirtualScanner("firmware=absent");
    setenv("RMSPI_WINDIR", windir.c_str(), 1);
    const RunResult run = runRmscan({"info"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("the firmware could not be loaded into the scanner from " + image +
                           " (is the image damaged?)"),
              std::string::npos)
        << run.err;
}

// What a process shows of the virtual scanner's file checks (every kind of file is in its own
// configuration tests): rmscan neither blocks on a FIFO, nor falls back to the default scanner,
// but reports the file and ends.
TEST(Rmscan, VirtualScannerFilesThatAreNoFilesAreReported) {
    const std::string fifo = rmspi::test::scratchDir() + "/vscan.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string config;
        std::string message;
    } cases[] = {
        {"@" + fifo, "configuration file '" + fifo + "' is not a regular file"},
        {"page=" + fifo, "page file '" + fifo + "' is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        rmspi::test::useVirtualScanner("");
        setenv("RMSPI_VIRTUAL_SCANNER", c.config.c_str(), 1);
        const RunResult run = runRmscan({"info"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find("virtual scanner: " + c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("rmscan: no scanner found"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(Rmscan, StandardOutputThatCannotBeWrittenFails) {
    rmspi::test::useVirtualScanner("");
    const RunResult run = finishRmscan(startRmscan({"info"}, "", RMSPI_TEST_RMSCAN, "/dev/full"));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("rmscan: cannot write standard output: No space left on device"),
              std::string::npos)
        << run.err;
}

TEST(Rmscan, FirmwarePathTooLongForTheLibraryIsReported) {
    // The image is there, but its path is longer than the library can form (255 characters),
    // so the library cannot read it and rmscan must not call this an open failure of its own.
    const std::string windir = rmspi::test::scratchDir() + "/" + std::string(240, 'w');
    const std::string image = windir + "/system32/drivers/rmfw.usb";
    std::filesystem::create_directories(windir + "/system32/drivers");
    std::filesystem::copy_file(RMSPI_TEST_FIRMWARE, image);
    rmspi::test::useVirtualScanner("firmware=absent");
    setenv("RMSPI_WINDIR", windir.c_str(), 1);
    const RunResult run = runRmscan({"info"});
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.err.find("firmware file missing or unreadable: " + image + "\n"),
              std::string::npos)
        << run.err;
}

TEST(Rmscan, HomeAndPowerSendTheirCommands) {
    struct Case {
        const char* command;
        std::vector<int> codes;
    };
    for (const Case& c : {Case{"home", {18, 36}}, Case{"power", {16}}}) {
        SCOPED_TRACE(c.command);
        const std::string trace = rmspi::test::useVirtualScanner("firmware=running;flag=U");
        std::filesystem::remove(trace);
        const RunResult run = runRmscan({c.command});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_TRUE(contains(commandCodes(trace), c.codes))
            << testing::PrintToString(commandCodes(trace));
    }
}

TEST(Rmscan, ServiceQueryPrintsTheTranslatedAnswer) {
    struct Case {
        int reply;
        const char* printed;
    };
    for (const Case& c : {Case{24, "answer: 8\n"}, Case{20, "answer: 2\n"}}) {
        rmspi::test::useVirtualScanner("service=" + std::to_string(c.reply));
        const RunResult run = runRmscan({"service", "7"});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.out.find(c.printed), std::string::npos) << c.reply << ": " << run.out;
    }
}

TEST(Rmscan, ServiceValuesWithinTheirRangeAreAccepted) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"service", "30", "65535"}, {"service", "31", "-128"},
          {"service", "31"}, {"service", "99"}}) {
        rmspi::test::useVirtualScanner("");
        const RunResult run = runRmscan(arguments);
        EXPECT_EQ(run.exitStatus, 0) << testing::PrintToString(arguments) << run.err;
        EXPECT_NE(run.out.find("result: "), std::string::npos) << run.out;
    }
}

TEST(Rmscan, BadArgumentsShowTheUsage) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"frobnicate"}, {"info", "extra"}, {"service"},
          {"service", "30"}, {"service", "30", "65536"}, {"service", "30", "-1"},
          {"service", "31", "128"}, {"service", "31", "x"}, {"service", "7", "1"},
          {"service", "12abc"}, {"service", "30", "1", "2"}}) {
        rmspi::test::useVirtualScanner("");
        const RunResult run = runRmscan(arguments);
        EXPECT_EQ(run.exitStatus, 2) << testing::PrintToString(arguments);
        EXPECT_NE(run.err.find("usage: rmscan"), std::string::npos)
            << testing::PrintToString(arguments) << run.err;
    }
}

// ---- rmscan scan ----------------------------------------------------------------------------

// Each pixel of the test page has a value of its own per colour, so that a sample taken from a
// neighbouring pixel, line or colour reads differently almost always. The top eight rows are
// black. The 48-bit mode takes its white from the strip alone (255 on the ideal scanner), so
// its 16-bit samples are g x 257 here: their byte order in the files is tested in-process
// (image_file_test).
constexpr int kPageTopRows = 8;
constexpr std::uint32_t kWhiteSum = 256 * 255;

std::uint8_t pageValue(int colour, int x, int y) {
    if (y < kPageTopRows) return 0;
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                      static_cast<std::uint32_t>(y) * 19349663u ^
                      static_cast<std::uint32_t>(colour + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<std::uint8_t>(h);
}

constexpr int kPageSize = 800;  // pixels at 600 dpi, square

std::string writeTestPage() {
    const std::string header = "P6\n" + std::to_string(kPageSize) + " " + std::to_string(kPageSize) + "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (int y = 0; y < kPageSize; ++y)
        for (int x = 0; x < kPageSize; ++x)
            for (int c = 0; c < 3; ++c) bytes.push_back(pageValue(c, x, y));
    return rmspi::test::writeScratchFile("page.pnm", bytes);
}

// A perfect scanner (every raw sample is the page value, so the calibration leaves identity
// tables) with the test page on the glass, plus `extra` settings. Returns the trace path.
std::string useIdealScanner(const std::string& extra = "") {
    std::string config = "ideal=1;page=" + writeTestPage();
    if (!extra.empty()) config += ";" + extra;
    return rmspi::test::useVirtualScanner(config);
}

// A fresh, empty folder for one run's output, so that a file left behind shows.
std::string freshFolder(const std::string& name) {
    const std::string path = rmspi::test::scratchDir() + "/" + name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// A decoded image file: its kind as the file declares it ("PNG grey 1", "PNG rgb 16", "P4",
// "P6 65535", ...) and its samples row by row, bilevel ones as 1 = white whatever the file's
// convention.
struct Image {
    std::string kind;
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint32_t> samples;
};

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Unpacks rows of 1-bit samples (most significant bit first) or big-endian 8- or 16-bit ones.
void unpackRows(const std::uint8_t* data, int bits, bool oneIsBlack, Image& image) {
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * image.channels;
    const std::size_t rowBytes = (rowSamples * bits + 7) / 8;
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* row = data + y * rowBytes;
        for (std::size_t i = 0; i < rowSamples; ++i) {
            std::uint32_t v = 0;
            if (bits == 1) {
                v = (row[i / 8] >> (7 - i % 8)) & 1u;
                if (oneIsBlack) v ^= 1u;
            } else if (bits == 8) {
                v = row[i];
            } else {
                v = static_cast<std::uint32_t>(row[2 * i] << 8 | row[2 * i + 1]);
            }
            image.samples.push_back(v);
        }
    }
}

std::optional<Image> decodePnm(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
    std::istringstream header(text);
    std::string magic;
    Image image;
    std::uint32_t maxval = 1;
    header >> magic >> image.width >> image.height;
    if (magic != "P4") header >> maxval;
    if (!header || (magic != "P4" && magic != "P5" && magic != "P6")) return std::nullopt;
    const auto dataStart = static_cast<std::size_t>(header.tellg()) + 1;  // one whitespace byte
    image.channels = magic == "P6" ? 3 : 1;
    image.kind = magic == "P4" ? magic : magic + " " + std::to_string(maxval);
    const int bits = magic == "P4" ? 1 : maxval > 255 ? 16 : 8;
    const std::size_t rowBytes = (static_cast<std::size_t>(image.width) * image.channels * bits + 7) / 8;
    if (bytes.size() != dataStart + rowBytes * image.height) return std::nullopt;
    unpackRows(bytes.data() + dataStart, bits, magic == "P4", image);
    return image;
}

// libpng's errors jump back to the setjmp here; nothing in this frame needs destroying.
bool readPngRows(png_structp png, png_infop info, std::vector<std::uint8_t>& data, Image& image,
                 int& bits) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_info(png, info);
    image.width = static_cast<int>(png_get_image_width(png, info));
    image.height = static_cast<int>(png_get_image_height(png, info));
    bits = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    image.channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    image.kind = std::string("PNG ") + (type == PNG_COLOR_TYPE_RGB    ? "rgb "
                                        : type == PNG_COLOR_TYPE_GRAY ? "grey "
                                                                      : "other ") +
                 std::to_string(bits);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    data.resize(rowBytes * image.height);
    for (int y = 0; y < image.height; ++y) png_read_row(png, data.data() + y * rowBytes, nullptr);
    png_read_end(png, nullptr);
    return true;
}

std::optional<Image> decodePng(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    Image image;
    std::vector<std::uint8_t> data;
    int bits = 0;
    const bool read = readPngRows(png, info, data, image, bits);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    if (!read) return std::nullopt;
    unpackRows(data.data(), bits, false, image);
    return image;
}

std::optional<Image> decodeImage(const std::string& path) {
    const std::vector<std::uint8_t> bytes = readBytes(path);
    if (bytes.size() > 4 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
        return decodePng(path);
    return decodePnm(bytes);
}

// A window in 1/300 inch.
struct Window {
    int left, top, right, bottom;
};

// The millimetres the tests pass, and the window they must come to: rounded to the nearest
// unit, up for some edges and down for others (35.43, 49.61, 354.33, 295.28).
constexpr const char* kWindowMm = "3,4.2,30,25";
constexpr Window kWindowUnits{35, 50, 354, 295};

struct Expected {
    std::string mode = "colour";
    int dpi = 150;
    Window window = kWindowUnits;
    int threshold = 128;
    double gamma = 0;  // 0: no table (the library's identity table)
};

// What an ideal scan of the test page gives. Host pixel j of line h shows page pixel
// (2 x left + j x 600 / dpi, 2 x top + h x 600 / dpi); beyond the page the lid (or the
// adapter's clear film) reads 255.
Image expectedImage(const Expected& e) {
    const int step = 600 / e.dpi;
    Image image;
    image.width = (e.window.right - e.window.left) * e.dpi / 300;
    image.height = (e.window.bottom - e.window.top) * e.dpi / 300;
    if (e.mode == "lineart") image.width = (image.width + 7) / 8 * 8;
    image.channels = e.mode == "colour" || e.mode == "colour48" ? 3 : 1;
    const auto corrected = [&e](int v) {
        return e.gamma == 0 ? v : static_cast<int>(std::lround(255.0 * std::pow(v / 255.0, 1.0 / e.gamma)));
    };
    for (int h = 0; h < image.height; ++h) {
        for (int j = 0; j < image.width; ++j) {
            const int x = 2 * e.window.left + j * step;
            const int y = 2 * e.window.top + h * step;
            const auto value = [&](int colour) {
                return x < kPageSize && y < kPageSize ? int{pageValue(colour, x, y)} : 255;
            };
            if (e.mode == "lineart") {
                image.samples.push_back(value(1) > e.threshold ? 1 : 0);
            } else if (e.mode == "grey") {
                image.samples.push_back(static_cast<std::uint32_t>(corrected(value(1))));
            } else if (e.mode == "colour") {
                for (int c = 0; c < 3; ++c)
                    image.samples.push_back(static_cast<std::uint32_t>(corrected(value(c))));
            } else {
                // The sample's share of the pixel's mean white (the white sum over 256), in
                // single precision, clipped at 1, scaled to 65535 and truncated.
                for (int c = 0; c < 3; ++c) {
                    const float share = std::min(
                        static_cast<float>(corrected(value(c)) * 256) / static_cast<float>(kWhiteSum), 1.0f);
                    image.samples.push_back(static_cast<std::uint32_t>(static_cast<double>(share) * 65535.0));
                }
            }
        }
    }
    return image;
}

void expectSameImage(const Image& got, const Image& expected) {
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    ASSERT_EQ(got.channels, expected.channels);
    ASSERT_EQ(got.samples.size(), expected.samples.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < got.samples.size() && mismatches < 5; ++i) {
        if (got.samples[i] == expected.samples[i]) continue;
        const std::size_t pixel = i / static_cast<std::size_t>(got.channels);
        ADD_FAILURE() << "pixel " << pixel % static_cast<std::size_t>(got.width) << ", line "
                      << pixel / static_cast<std::size_t>(got.width) << ", channel "
                      << i % static_cast<std::size_t>(got.channels) << ": " << got.samples[i]
                      << " instead of " << expected.samples[i];
        ++mismatches;
    }
}

// One scan of the test page and what its file must hold.
struct ScanCase {
    std::string file;                  // name in a fresh folder
    std::vector<std::string> options;  // besides -o
    std::string kind;                  // Image::kind
    Expected expected;
};

void runScanCases(const std::vector<ScanCase>& cases) {
    useIdealScanner();
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.file + " " + testing::PrintToString(c.options));
        const std::string folder = freshFolder("out");
        const std::string path = folder + "/" + c.file;
        std::vector<std::string> arguments{"scan", "--window", kWindowMm};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {"-o", path});
        const RunResult run = runRmscan(arguments);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        // Standard error is no terminal here: no progress, no noise.
        EXPECT_EQ(run.err, "");
        const Image want = expectedImage(c.expected);
        EXPECT_EQ(run.out, "wrote " + path + ": " + std::to_string(want.width) + " x " +
                               std::to_string(want.height) + " pixels, " + c.expected.mode +
                               ", " + std::to_string(c.expected.dpi) + " dpi\n");
        EXPECT_EQ(folderEntries(folder), std::vector<std::string>{c.file});
        const auto image = decodeImage(path);
        ASSERT_TRUE(image.has_value()) << "cannot decode " << path;
        EXPECT_EQ(image->kind, c.kind);
        expectSameImage(*image, want);
    }
}

Expected mode(const std::string& name) {
    Expected e;
    e.mode = name;
    return e;
}

TEST(RmscanScan, PngFilesHoldThePageInEveryMode) {
    runScanCases({
        {"line.png", {"--mode", "lineart"}, "PNG grey 1", mode("lineart")},
        {"grey.png", {"--mode=grey"}, "PNG grey 8", mode("grey")},
        {"colour.png", {}, "PNG rgb 8", mode("colour")},
        {"deep.png", {"--mode", "colour48"}, "PNG rgb 16", mode("colour48")},
    });
}

TEST(RmscanScan, PnmFilesHoldThePageInEveryMode) {
    Expected colour300 = mode("colour");
    colour300.dpi = 300;
    runScanCases({
        {"line.pbm", {"--mode", "lineart"}, "P4", mode("lineart")},
        {"grey.PGM", {"--mode", "grey"}, "P5 255", mode("grey")},
        {"colour.ppm", {"--mode", "colour"}, "P6 255", mode("colour")},
        {"colour.pnm", {"--resolution", "400"}, "P6 255", colour300},
        {"deep.pnm", {"--mode", "colour48"}, "P6 65535", mode("colour48")},
    });
}

TEST(RmscanScan, OrderGammaAndThresholdShapeTheSamples) {
    Expected gammaColour = mode("colour");
    gammaColour.gamma = 2.2;
    Expected gammaDeep = mode("colour48");
    gammaDeep.gamma = 0.6;
    Expected gammaGrey = mode("grey");
    gammaGrey.gamma = 1.8;
    Expected allWhite = mode("lineart");
    allWhite.threshold = 0;
    Expected threshold200 = mode("lineart");
    threshold200.threshold = 200;
    runScanCases({
        // Blue first from the library, still red, green, blue in the file.
        {"bgr.ppm", {"--order", "bgr"}, "P6 255", mode("colour")},
        {"bgr.png", {"--mode", "colour48", "--order", "bgr"}, "PNG rgb 16", mode("colour48")},
        {"gamma.png", {"--gamma", "2.2"}, "PNG rgb 8", gammaColour},
        {"gamma.pnm", {"--gamma", "0.6", "--mode", "colour48"}, "P6 65535", gammaDeep},
        {"gamma.pgm", {"--gamma", "1.8", "--mode", "grey"}, "P5 255", gammaGrey},
        {"t0.pbm", {"--mode", "lineart", "--threshold", "0"}, "P4", allWhite},
        {"t200.png", {"--mode", "lineart", "--threshold", "200"}, "PNG grey 1", threshold200},
    });
}

TEST(RmscanScan, TransparencyScansTheAdapterByDefaultWholly) {
    // The glass shows black; the transparency is the test page. Without --window the whole
    // adapter area (5 x 9 inches) is scanned; beyond the page the clear film reads white.
    rmspi::test::useVirtualScanner("ideal=1;page=black;ta_page=" + writeTestPage());
    const std::string path = freshFolder("out") + "/film.png";
    const RunResult run = runRmscan({"scan", "--source", "transparency", "-o", path});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    Expected e = mode("colour");
    e.window = Window{0, 0, 1500, 2700};
    const auto image = decodeImage(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->kind, "PNG rgb 8");
    expectSameImage(*image, expectedImage(e));
}

TEST(RmscanScan, DefaultScanIsTheWholeFlatbedInColour) {
    // The default virtual scanner (built-in chart, a sensor that needs its calibration), as
    // the plain command sees it.
    rmspi::test::useVirtualScanner("");
    unsetenv("RMSPI_WINDIR");
    const std::string path = freshFolder("out") + "/chart.png";
    const RunResult run = runRmscan({"scan", "-o", path});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "wrote " + path + ": 1275 x 1755 pixels, colour, 150 dpi\n");
    const auto image = decodeImage(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->kind, "PNG rgb 8");
    ASSERT_EQ(image->width, 1275);
    ASSERT_EQ(image->height, 1755);
    // The chart's black frame lies 40 to 43 page pixels (at 600 dpi) inside each edge: host
    // pixel 10 at 150 dpi, in white margin; a window off the page's corner misses it.
    const auto green = [&image](int x, int y) { return image->samples[3 * (y * 1275 + x) + 1]; };
    for (const auto& [x, y] : {std::pair{10, 800}, {1264, 800}, {600, 10}, {600, 1744}})
        EXPECT_LT(green(x, y), 64u) << x << "," << y;
    for (const auto& [x, y] : {std::pair{5, 800}, {1269, 800}, {600, 5}, {600, 1749}})
        EXPECT_GT(green(x, y), 192u) << x << "," << y;
}

TEST(RmscanScan, ProgressIsShownOnATerminal) {
    // Standard error as a terminal: the progress runs up to 100 % and its line is cleared.
    useIdealScanner();
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Held open here too, so that what rmscan wrote stays readable after it has gone.
    const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const std::string path = freshFolder("out") + "/p.png";
    const RunResult run = finishRmscan(startRmscan({"scan", "--window", kWindowMm, "-o", path}, terminal));
    EXPECT_EQ(run.exitStatus, 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    close(slave);
    close(master);
    EXPECT_NE(shown.find("100% 122/122 lines"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;
}

TEST(RmscanScan, BadArgumentsAreRefusedBeforeTheScannerIsUsed) {
    struct Case {
        std::vector<std::string> arguments;  // after "scan"; -o FILE is added when FILE is set
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "", "-o FILE is needed"},
        {{"-o"}, "", "-o needs a value"},
        {{"extra"}, "a.png", "unexpected argument extra"},
        {{"--colour"}, "a.png", "unknown option --colour"},
        {{"--mode", "sepia"}, "a.png", "--mode: lineart, grey, colour or colour48"},
        {{"--resolution", "0"}, "a.png", "--resolution"},
        {{"--resolution", "150dpi"}, "a.png", "--resolution"},
        {{"--resolution", "65536"}, "a.png", "--resolution"},
        {{"--window", "1,2,3"}, "a.png", "--window: four numbers"},
        {{"--window", "1,2,3,4,5"}, "a.png", "--window: four numbers"},
        {{"--window", "1,2,3,x"}, "a.png", "--window: four numbers"},
        {{"--window", "1,2,,4"}, "a.png", "--window: four numbers"},
        {{"--window", "10,10,5,20"}, "a.png", "left edge must lie left of the right edge"},
        {{"--window", "0,10,5,10"}, "a.png", "left edge must lie left of the right edge"},
        {{"--window", "0,0,216,100"}, "a.png", "within the flatbed area, 0,0 to 215.9 x 297.18 mm"},
        {{"--window", "0,0,100,297.3"}, "a.png", "within the flatbed area"},
        {{"--window", "-1,0,10,10"}, "a.png", "within the flatbed area"},
        {{"--window", "0,0,1e300,10"}, "a.png", "within the flatbed area"},
        {{"--source", "transparency", "--window", "0,0,128,100"}, "a.png",
         "within the transparency area, 0,0 to 127 x 228.6 mm"},
        {{"--source", "film"}, "a.png", "--source: flatbed or transparency"},
        {{"--threshold", "256"}, "a.png", "--threshold"},
        {{"--threshold", "-1"}, "a.png", "--threshold"},
        {{"--gamma", "0"}, "a.png", "--gamma: a number above 0"},
        {{"--gamma", "-2"}, "a.png", "--gamma"},
        {{"--gamma", "nan"}, "a.png", "--gamma"},
        {{"--gamma", "inf"}, "a.png", "--gamma"},
        {{"--order", "grb"}, "a.png", "--order: rgb or bgr"},
        {{"-o", "b.png"}, "a.png", "only one output file"},
        {{}, "a.jpg", "cannot tell the image format"},
        {{}, "a", "cannot tell the image format"},
        {{"--mode", "grey"}, "a.pbm", "a .pbm file holds lineart images only"},
        {{"--mode", "lineart"}, "a.ppm", "a .ppm file holds colour images only"},
        {{}, "a.pgm", "a .pgm file holds grey images only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments) + " " + c.file);
        const std::string trace = rmspi::test::useVirtualScanner("");
        std::filesystem::remove(trace);
        const std::string folder = freshFolder("out");
        std::vector<std::string> arguments{"scan"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        if (!c.file.empty()) arguments.insert(arguments.end(), {"-o", folder + "/" + c.file});
        const RunResult run = runRmscan(arguments);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: rmscan"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(trace)) << "the scanner was used";
        EXPECT_TRUE(folderEntries(folder).empty());
    }
}

// The commands after the scan's last start command (67), and whether the trace ends with the
// scanner closed.
struct ScanEnding {
    bool started = false;
    std::vector<int> afterStart;
    bool closed = false;
};

ScanEnding scanEnding(const std::string& trace) {
    ScanEnding ending;
    for (int code : commandCodes(trace)) {
        if (code == 67) {
            ending.started = true;
            ending.afterStart.clear();
        } else {
            ending.afterStart.push_back(code);
        }
    }
    const auto lines = rmspi::test::readTrace(trace);
    ending.closed = !lines.empty() && lines.back()[0] == "close";
    return ending;
}

TEST(RmscanScan, UnwritableTargetFailsBeforeTheScanStarts) {
    const std::string folder = freshFolder("out");
    std::filesystem::create_directories(folder + "/taken.png");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {folder + "/missing/a.png", "cannot write " + folder + "/missing/a.png: No such file or directory"},
        {folder + "/taken.png", "cannot write " + folder + "/taken.png: it is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string trace = useIdealScanner();
        std::filesystem::remove(trace);
        const RunResult run = runRmscan({"scan", "--window", kWindowMm, "-o", c.path});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(scanEnding(trace).started);
        EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"taken.png"});
    }
}

TEST(RmscanScan, WriteFailureDuringTheScanLeavesNoFile) {
    // Files of this process and its children may not grow past 1 MiB: the image (about
    // 3 MB) fails part way, the trace stays below it. The refused write must come back as an
    // error, not as the signal that ends a process by default.
    const std::string trace = useIdealScanner();
    const std::string folder = freshFolder("out");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 20, 1 << 20};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const RunResult run = runRmscan({"scan", "--window", "0,0,100,297", "-o", folder + "/big.ppm"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("cannot write " + folder + "/big.ppm: File too large"), std::string::npos)
        << run.err;
    EXPECT_TRUE(folderEntries(folder).empty());
    const ScanEnding ending = scanEnding(trace);
    EXPECT_TRUE(ending.started);
    EXPECT_TRUE(contains(ending.afterStart, {66})) << testing::PrintToString(ending.afterStart);
    EXPECT_TRUE(ending.closed);
}

TEST(RmscanScan, ScannerFailuresLeaveNoFileAndEndTheScan) {
    struct Case {
        std::string config;
        std::string message;
        bool started;  // StartScan was called, so the scan must be stopped
    };
    const std::vector<Case> cases = {
        {"scanners=0", "no scanner found", false},
        {"refuse=67", "the scan could not be started (calibration or device failure)", true},
        // Gone well after the calibration's few hundred raw lines, well before the page's end.
        {"unplug_after=1000", "the scanner stopped delivering data after ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const std::string trace = useIdealScanner(c.config);
        std::filesystem::remove(trace);
        const std::string folder = freshFolder("out");
        const RunResult run =
            runRmscan({"scan", "--mode", "grey", "--window", "0,0,100,297", "-o", folder + "/p.png"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(folderEntries(folder).empty());
        const ScanEnding ending = scanEnding(trace);
        EXPECT_EQ(ending.started, c.started);
        if (c.started) {
            EXPECT_TRUE(contains(ending.afterStart, {66})) << testing::PrintToString(ending.afterStart);
            EXPECT_TRUE(ending.closed);
        }
    }
}

// The size of the image file a running rmscan writes in `folder`, named or not (it has no name
// until it is complete): -1 when it has none open there.
long long imageBytes(pid_t pid, const std::string& folder) {
    long long largest = -1;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code gone;  // the process may end meanwhile
    for (const auto& entry : std::filesystem::directory_iterator(fds, gone)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat status {};
        if (error || target.rfind(folder + "/", 0) != 0 || stat(entry.path().c_str(), &status) != 0)
            continue;
        largest = std::max<long long>(largest, status.st_size);
    }
    return largest;
}

// Waits until rmscan has written more than `bytes` of its image (60 s at most).
void waitForImageBytes(pid_t pid, const std::string& folder, long long bytes) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (imageBytes(pid, folder) <= bytes && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(RmscanScan, SignalCancelsTheScanCleanly) {
    rmspi::test::useRealClock();  // a paced scanner
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(signal);
        // 1754 lines at 5 ms each: the scan runs for about nine seconds unless cancelled.
        const std::string trace = useIdealScanner("speed=realtime;line_us=5000");
        std::filesystem::remove(trace);
        const std::string folder = freshFolder("out");
        const pid_t pid =
            startRmscan({"scan", "--mode", "grey", "--window", "0,0,100,297", "-o", folder + "/p.pgm"});
        ASSERT_GT(pid, 0);
        // Signal once rows are arriving in the image file, which has no name yet.
        waitForImageBytes(pid, folder, 100 * 590);
        EXPECT_TRUE(folderEntries(folder).empty());
        kill(pid, signal);
        const RunResult run = finishRmscan(pid);
        EXPECT_EQ(run.exitStatus, 130) << run.err;
        EXPECT_NE(run.err.find("scan cancelled"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(folderEntries(folder).empty());
        const ScanEnding ending = scanEnding(trace);
        EXPECT_TRUE(ending.started);
        EXPECT_TRUE(contains(ending.afterStart, {66})) << testing::PrintToString(ending.afterStart);
        EXPECT_TRUE(ending.closed);
    }
}

TEST(RmscanScan, NothingIsLeftBesideTheTargetWhateverEndsTheScan) {
    // A second interrupt and a kill no program can catch: the old file stays whole and no
    // partial file appears beside it.
    rmspi::test::useRealClock();
    for (const std::vector<int>& signals : {std::vector<int>{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGKILL}}) {
        SCOPED_TRACE(testing::PrintToString(signals));
        useIdealScanner("speed=realtime;line_us=5000");
        const std::string folder = freshFolder("out");
        const std::string target = folder + "/p.pgm";
        std::ofstream(target) << "old";
        const pid_t pid = startRmscan({"scan", "--mode", "grey", "--window", "0,0,100,297", "-o", target});
        ASSERT_GT(pid, 0);
        waitForImageBytes(pid, folder, 100 * 590);
        EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"p.pgm"});
        for (int signal : signals) kill(pid, signal);
        const RunResult run = finishRmscan(pid);
        if (signals.front() == SIGKILL) {
            EXPECT_EQ(run.signal, SIGKILL);
        } else {
            EXPECT_EQ(run.exitStatus, 130) << run.err;
            EXPECT_NE(run.err.find("scan cancelled"), std::string::npos) << run.err;
        }
        EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"p.pgm"});
        EXPECT_EQ(readText(target), "old");
    }
}

TEST(RmscanScan, CompletedScanReplacesTheTarget) {
    const std::string folder = freshFolder("out");
    const std::string target = folder + "/p.pgm";
    useIdealScanner();
    std::ofstream(target) << "old";
    const RunResult run = runRmscan({"scan", "--mode", "grey", "--window", kWindowMm, "-o", target});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"p.pgm"});
    EXPECT_EQ(readText(target).substr(0, 3), "P5\n");
}

// Ctrl-C or SIGTERM ends rmscan within a second whatever it is doing, with status 130 and no
// file: while the scanner is opened (or looked for), while it calibrates
// (the library's calibration does not look at the cancel), while it scans and while it writes.
TEST(RmscanScan, InterruptEndsRmscanWithinASecondInEveryPhase) {
    rmspi::test::useRealClock();
    struct Phase {
        std::string name;
        std::string config;
        std::vector<std::string> arguments;
        // Before the signal; -1: once 20 MB of the image are written, -2: once rows arrive.
        int delayMs;
    };
    const std::vector<Phase> phases = {
        // _Open tries for 3 s to open a scanner that is not there.
        {"open", "scanners=0", {"--mode", "grey", "--window", "0,0,50,50"}, 500},
        {"firmware on a slow bus", "speed=realtime;bus_mbps=0.01", {"--mode", "grey", "--window", "0,0,50,50"}, 250},
        {"calibration", "speed=realtime", {"--mode", "grey", "--window", "0,0,50,50"}, 2000},
        {"adapter calibration", "speed=realtime", {"--source", "transparency", "--window", "0,0,50,50"}, 3000},
        {"scan", "ideal=1;speed=realtime;line_us=5000", {"--mode", "grey", "--window", "0,0,100,297"}, -2},
        {"writing", "ideal=1;page=white", {"--mode", "colour48", "--resolution", "300"}, -1},
    };
    for (const Phase& phase : phases) {
        for (int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(phase.name + " " + std::to_string(signal));
            rmspi::test::useVirtualScanner(phase.config);
            const std::string folder = freshFolder("out");
            std::vector<std::string> arguments{"scan"};
            arguments.insert(arguments.end(), phase.arguments.begin(), phase.arguments.end());
            arguments.insert(arguments.end(), {"-o", folder + "/p.pnm"});
            const pid_t pid = startRmscan(arguments);
            ASSERT_GT(pid, 0);
            if (phase.delayMs >= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(phase.delayMs));
            else
                waitForImageBytes(pid, folder, phase.delayMs == -1 ? 20'000'000 : 100 * 590);
            const auto sent = std::chrono::steady_clock::now();
            kill(pid, signal);
            const RunResult run = finishRmscan(pid);
            const auto took = std::chrono::steady_clock::now() - sent;
            EXPECT_EQ(run.exitStatus, 130) << run.err;
            EXPECT_NE(run.err.find("scan cancelled"), std::string::npos) << run.err;
            EXPECT_LT(took, std::chrono::milliseconds(1500));
            EXPECT_TRUE(folderEntries(folder).empty());
        }
    }
}

TEST(RmscanScan, SettingsThatLeaveNoPixelAreNoUsageError) {
    // rmscan and the library in a folder of their own, with a settings file whose x offset
    // moves the window off the sensor's end.
    const std::string folder = freshFolder("with-settings");
    for (const std::string& file : {std::string(RMSPI_TEST_RMSCAN), std::string(RMSPI_TEST_LIBRARY)})
        std::filesystem::copy_file(file, folder + "/" + std::filesystem::path(file).filename().string());
    std::ofstream(folder + "/vkrm.ini") << "[VKK]\nLEFTADD=5000\n";
    useIdealScanner();
    const std::string out = freshFolder("out");
    const RunResult run = finishRmscan(startRmscan(
        {"scan", "--window", "50,0,100,100", "-o", out + "/p.png"}, "", folder + "/rmscan"));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("the scanner's settings (vkrm.ini beside the library: LEFTADD) leave "
                           "no pixel in the window"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
    EXPECT_TRUE(folderEntries(out).empty());
}

TEST(RmscanScan, UnwritableFolderIsReportedAsTheFolders) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
    const std::string folder = freshFolder("locked");
    std::ofstream(folder + "/p.png") << "old";  // the file itself may be written
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    useIdealScanner();
    const RunResult run = runRmscan({"scan", "--window", kWindowMm, "-o", folder + "/p.png"});
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("cannot write " + folder + "/p.png: the folder " + folder +
                           " does not allow new files (Permission denied)"),
              std::string::npos)
        << run.err;
}

TEST(RmscanScan, MemoryDoesNotGrowWithThePage) {
    // The whole bed at 300 dpi in 48-bit colour is a 54 MB image; rmscan keeps a few lines of
    // it at a time, so its peak memory is about that of a strip 1 cm tall.
    rmspi::test::useVirtualScanner("ideal=1;page=white");
    const std::string folder = freshFolder("out");
    const auto peakFor = [&folder](const std::string& window, std::uintmax_t imageBytes) {
        const std::string path = folder + "/page.pnm";
        const RunResult run = runRmscan({"scan", "--mode", "colour48", "--resolution", "300",
                                         "--window", window, "-o", path});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_GT(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0, imageBytes);
        std::filesystem::remove(path);
        return run.peakRssKiB;
    };
    const long strip = peakFor("0,0,215.9,10", 2550u * 118 * 6);
    const long page = peakFor("0,0,215.9,297.18", 2550u * 3510 * 6);
    EXPECT_LT(page, strip + 16 * 1024) << "peak KiB: strip " << strip << ", page " << page;
}

}  // namespace

// The session log through a host that only sets its environment: the images come out the same
// at either level as without a log, the log file is the user's alone, and the log played back
// to rmscan gives the same image again; a different scan departs, and rmscan's standard error
// says where.
TEST(RmscanSessionLog, LoggedScansAreUnchangedAndTheirLogReplaysThem) {
    rmspi::test::useVirtualScanner("page=chart");
    const std::string logs = freshFolder("logs");
    const std::string out = freshFolder("images");
    const std::vector<std::string> scan{"scan", "--mode", "colour", "--resolution", "150",
                                        "--window", kWindowMm, "-o"};
    const auto scanTo = [&scan](const std::string& path) {
        std::vector<std::string> arguments = scan;
        arguments.push_back(path);
        return runRmscan(arguments);
    };
    ASSERT_EQ(scanTo(out + "/off.ppm").exitStatus, 0);
    EXPECT_TRUE(folderEntries(logs).empty());
    rmspi::test::setEnvironment("RMSPI_SESSION_LOG_DIR", logs);
    const std::string kept = freshFolder("kept-logs");
    for (const std::string level : {"1", "2"}) {
        SCOPED_TRACE("level " + level);
        rmspi::test::setEnvironment("RMSPI_SESSION_LOG", level);
        const std::string image = out + "/level" + level + ".ppm";
        const RunResult run = scanTo(image);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readText(image), readText(out + "/off.ppm"));
        const auto entries = folderEntries(logs);
        ASSERT_EQ(entries.size(), 1u);
        const std::string path = logs + "/" + entries[0];
        // rmspi-YYYYMMDD-HHMMSS-PID.log, readable and writable by its user alone.
        EXPECT_TRUE(std::regex_match(entries[0], std::regex(R"(rmspi-\d{8}-\d{6}-\d+\.log)"))) << entries[0];
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(readText(path).substr(0, 20), "rmspi-session-log 1\n");
        std::filesystem::rename(path, kept + "/level" + level + ".log");
    }
    rmspi::test::unsetEnvironment("RMSPI_SESSION_LOG");
    // The image data makes the log larger by at least the scan's raw lines.
    EXPECT_GT(std::filesystem::file_size(kept + "/level2.log"),
              std::filesystem::file_size(kept + "/level1.log") + 2 * std::filesystem::file_size(out + "/off.ppm"));
    const std::string dataLog = kept + "/level2.log";

    rmspi::test::setEnvironment("RMSPI_REPLAY", dataLog);
    const RunResult replay = scanTo(out + "/replayed.ppm");
    ASSERT_EQ(replay.exitStatus, 0) << replay.err;
    EXPECT_EQ(replay.err, "");
    EXPECT_EQ(readText(out + "/replayed.ppm"), readText(out + "/off.ppm"));

    const RunResult other =
        runRmscan({"scan", "--mode", "grey", "--resolution", "300", "--window", kWindowMm, "-o",
                   out + "/other.pgm"});
    EXPECT_NE(other.exitStatus, 0);
    EXPECT_NE(other.err.find("replay departs from the log: line "), std::string::npos) << other.err;
    EXPECT_FALSE(std::filesystem::exists(out + "/other.pgm"));
}
