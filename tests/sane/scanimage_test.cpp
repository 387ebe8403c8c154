// The real scanimage driving the backend through SANE's dll backend, under a private dll.conf that names only rmspi: the device list, the options' help, scanimage's own backend test, scans in every mode against the page, windows on both sources, a scan stopped with Ctrl-C, no scanner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sane/sane_backend_support.h"

// Runs the scanimage program as a child process in a purpose-built environment and judges it by
// its exit status, its captured output and the PNM files it writes. A Frontend fixes the
// environment when it is built, start spawns the child, and finish waits for it and reads back
// what it printed. The image tests state a scan as an ExpectedScan plus a window in 1/300 inch,
// turn both into arguments, parse the file with readPnm and compare it with expectedImage. The
// captured output goes to fixed file names in the scratch folder, so a started child must be
// finished before the next one starts.
extern char** environ;

namespace {

using namespace rmspi::test;
using Clock = std::chrono::steady_clock;

struct FrontendRun {
    // Also stays -1 when the program could not be started or was ended by a signal, so a check
    // against 0 or a SANE status fails in those cases too.
    int exitStatus = -1;  // -1: did not exit by itself
    std::string out;
    std::string err;
};

// A file that is missing or cannot be opened reads as an empty string, so the caller's checks fail
// on the content instead of on an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder that SANE reads as its whole configuration: dll.conf names rmspi alone, without
// a trailing colon on SANE_CONFIG_DIR, so no other configuration or backend is looked at.
const std::string& configDir() {
    // Built on the first call and shared by the later ones. The temporary stream closes at the end
    // of its statement, so dll.conf is complete on disk before the path is handed to a child.
    static const std::string dir = [] {
        const std::string path = scratchDir() + "/sane.d";
        std::filesystem::create_directories(path);
        std::ofstream(path + "/dll.conf") << "rmspi\n";
        return path;
    }();
    return dir;
}

// The environment scanimage runs in: this process's, with the backend's search path, the
// private configuration and the virtual scanner's (and this process's clock). A sanitized backend needs the sanitizer
// runtimes loaded first into the uninstrumented scanimage.
std::vector<std::string> frontendEnvironment(const std::string& scanner, const std::string& debug) {
    // Inherited entries are filtered before the new ones are appended. Without that, a name could
    // appear twice, and a lookup that takes the first match would find the inherited value.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // rfind with position 0 is a prefix test. Variables starting with RMSPI_ are dropped so
        // that settings of the calling shell cannot change the virtual scanner, except the clock
        // setting, which passes through. Inherited SANE_DEBUG_ variables go too, since their
        // messages would mix into the captured error output.
        if (name == "LD_LIBRARY_PATH" || name == "SANE_CONFIG_DIR" || name == "LD_PRELOAD" ||
            (name.rfind("RMSPI_", 0) == 0 && name != "RMSPI_SIMULATED_CLOCK") ||
            name.rfind("SANE_DEBUG_", 0) == 0)
            continue;
        env.push_back(text);
    }
    env.push_back(std::string("LD_LIBRARY_PATH=") + RMSPI_TEST_BUILD_DIR);
    env.push_back("SANE_CONFIG_DIR=" + configDir());
    env.push_back("RMSPI_VIRTUAL_SCANNER=" + scanner);
    env.push_back(std::string("RMSPI_WINDIR=") + RMSPI_TEST_BUILD_DIR + "/windir");
    // With an empty debug level the variable is left unset instead of being set to an empty value.
    if (!debug.empty()) env.push_back("SANE_DEBUG_RMSPI=" + debug);
    if (std::strlen(RMSPI_TEST_SANITIZER_PRELOAD) > 0)
        env.push_back(std::string("LD_PRELOAD=") + RMSPI_TEST_SANITIZER_PRELOAD);
    return env;
}

// Runs scanimage any number of times in one environment, one child at a time: the runs share their
// two output files, and each start truncates what the run before it left there.
class Frontend {
public:
    explicit Frontend(std::string scanner, std::string debug = "")
        : env_(frontendEnvironment(scanner, debug)) {}

    pid_t start(const std::vector<std::string>& arguments) {
        // Standard input comes from /dev/null so that the child cannot wait for a terminal. Output
        // goes to files, not pipes, so the child does not block on a full pipe while finish merely
        // polls for its end.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The argument list starts with the program's own path, as argv[0]. The pointers collected
        // below point into these strings, so words must not grow or be destroyed between that loop
        // and the spawn.
        std::vector<std::string> words{RMSPI_TEST_SCANIMAGE};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env_) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn reports failure through its return value, and the pid means something only
        // when that is 0. The failure is recorded with EXPECT because a function that returns a
        // value cannot use ASSERT; the -1 returned then tells finish that there is nothing to wait
        // for.
        const int spawned = posix_spawn(&pid, RMSPI_TEST_SCANIMAGE, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << "cannot run " << RMSPI_TEST_SCANIMAGE;
        return spawned == 0 ? pid : -1;
    }

    // Waits for scanimage; one that has not ended after `limit` is killed (a hang).
    FrontendRun finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(100)) {
        FrontendRun run;
        // A failed start must not reach waitpid or kill, where -1 stands for any child or every
        // process that may be signalled.
        if (pid < 0) return run;
        const auto giveUp = Clock::now() + limit;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has
        // ended, which also reaps it and fills in the status.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > giveUp) {
                kill(pid, SIGKILL);
                // The blocking wait after the kill reaps the child and replaces the status with
                // death by signal, so exitStatus stays -1.
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "scanimage did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
        // Read only after the child has ended, when nothing more can be written to the files by
        // it.
        run.out = readFile(outPath());
        run.err = readFile(errPath());
        return run;
    }

    FrontendRun run(const std::vector<std::string>& arguments) { return finish(start(arguments)); }

private:
    static std::string outPath() { return scratchDir() + "/scanimage.out"; }
    static std::string errPath() { return scratchDir() + "/scanimage.err"; }
    std::vector<std::string> env_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A binary PNM as scanimage writes it.
struct Pnm {
    std::string magic;
    // maxval keeps its 1 for a P4 bitmap, whose header does not carry one.
    int width = 0, height = 0, maxval = 1;
    // Offset of the first pixel byte in the file.
    std::size_t headerBytes = 0;
    std::vector<std::uint8_t> data;
};

Pnm readPnm(const std::string& path) {
    const std::string file = readFile(path);
    Pnm pnm;
    std::size_t at = 0;
    // Returns the next header word and leaves `at` on the byte after it. Whitespace and # comment
    // lines in front of the word are skipped, in any mixture; at the end of the file the word is
    // empty, which atoi turns into 0.
    const auto token = [&]() {
        for (;;) {
            while (at < file.size() && std::isspace(static_cast<unsigned char>(file[at]))) ++at;
            if (at < file.size() && file[at] == '#') {
                while (at < file.size() && file[at] != '\n') ++at;
                continue;
            }
            break;
        }
        const std::size_t begin = at;
        while (at < file.size() && !std::isspace(static_cast<unsigned char>(file[at]))) ++at;
        return file.substr(begin, at - begin);
    };
    pnm.magic = token();
    pnm.width = std::atoi(token().c_str());
    pnm.height = std::atoi(token().c_str());
    // The calls to token must follow the header's order. For P4 a fourth call would run on into
    // the pixel data.
    if (pnm.magic != "P4") pnm.maxval = std::atoi(token().c_str());
    // For "P4\n160 20\n" the last word ends at offset 9, so the data begins at 10. Skipping more
    // than one byte would be wrong, because a pixel byte can have the value of a whitespace
    // character.
    pnm.headerBytes = at + 1;  // one whitespace byte ends the header
    // A file that is empty or cut off inside its header leaves data empty instead of forming an
    // iterator past the end.
    if (pnm.headerBytes <= file.size()) pnm.data.assign(file.begin() + static_cast<std::ptrdiff_t>(pnm.headerBytes), file.end());
    return pnm;
}

// Millimetres that scanimage takes back to exactly `units` 1/300 inch.
std::string millimetres(int units) {
    // 100 units become 8.46666... mm and are written as "8.4667". Four decimals are off by at most
    // 0.00005 mm, under a thousandth of a unit, which leaves rounding to the nearest unit
    // unambiguous.
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", units * 25.4 / 300.0);
    return text;
}

// A window in 1/300 inch as scanimage's geometry options (-x and -y are width and height).
std::vector<std::string> windowArguments(int left, int top, int width, int height) {
    return {"-l", millimetres(left), "-t", millimetres(top), "-x", millimetres(width), "-y", millimetres(height)};
}

TEST(Scanimage, ListsTheScannerThroughTheDllBackend) {
    Frontend frontend("ideal=1");
    const FrontendRun run = frontend.run({"-L"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The dll backend puts the backend's name and a colon before each device name, so this prefix
    // shows that the device came through dll.conf.
    EXPECT_TRUE(contains(run.out, "device `rmspi:0' is a RMspi CIS USB flatbed scanner")) << run.out;
}

TEST(Scanimage, NoScannerIsListedAndNoneOpens) {
    // Debug level 1 is needed for the [rmspi] message checked below.
    Frontend frontend("scanners=0", "1");
    FrontendRun run = frontend.run({"-L"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "No scanners were identified")) << run.out;
    EXPECT_FALSE(contains(run.out, "rmspi:0")) << run.out;

    const std::string image = scratchDir() + "/none.pnm";
    run = frontend.run({"-d", "rmspi", "--format=pnm", "-o", image});
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_TRUE(contains(run.err, "open of device rmspi failed: Error during device I/O")) << run.err;
    EXPECT_TRUE(contains(run.err, "[rmspi] sane_open: cannot open the scanner")) << run.err;
    // Both a missing file and an empty one pass; what must not appear is image data.
    EXPECT_FALSE(std::filesystem::exists(image) && std::filesystem::file_size(image) > 0);
}

TEST(Scanimage, HelpShowsTheOptionsWithTheRangesOfEachSource) {
    Frontend frontend("ideal=1");
    FrontendRun run = frontend.run({"--help", "-d", "rmspi"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    for (const char* line : {"--mode Lineart|Gray|Color [Color]", "--depth 8|16bit [8]",
                             "--resolution 50|75|150|300|600dpi [150]", "--preview[=(yes|no)] [no]",
                             "--source Flatbed|Transparency Adapter [Flatbed]", "-l auto|0..215.9mm [0]",
                             "-t auto|0..297.18mm [0]", "-x auto|0..215.9mm [215.9]", "-y auto|0..297.18mm [297.18]",
                             "--threshold auto|0..255 (in steps of 1) [inactive]", "--custom-gamma[=(yes|no)] [no]",
                             "--gamma-vector-r 0..255,... (in steps of 1) [inactive]"})
        EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;

    // Setting the source shrinks the window ranges from 215.9 by 297.18 mm to 127 by 228.6 mm,
    // defaults included. Setting Lineart fixes the depth at 1, activates the threshold and
    // deactivates custom gamma, the reverse of the Color defaults above.
    run = frontend.run({"--help", "-d", "rmspi", "--source", "Transparency Adapter", "--mode", "Lineart"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    for (const char* line : {"-x auto|0..127mm [127]", "-y auto|0..228.6mm [228.6]", "--depth 1bit [1]",
                             "--threshold auto|0..255 (in steps of 1) [128]", "--custom-gamma[=(yes|no)] [inactive]"})
        EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
}

struct ModeCase {
    const char* name;
    ExpectedScan scan;
    const char* magic;
    // Counts all channels of a pixel together: three 16-bit samples make 48.
    int bitsPerPixel;
};

// GoogleTest finds this by argument type and prints the case by its name instead of dumping its
// bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

// left and top are in 1/300 inch whatever the resolution. The threshold reaches the command line
// only in Lineart, through modeArguments.
ExpectedScan scanOf(const char* mode, int depth, int resolution, int left, int top, int threshold = 128) {
    ExpectedScan s;
    s.mode = mode;
    s.depth = depth;
    s.resolution = resolution;
    s.left = left;
    s.top = top;
    s.threshold = threshold;
    return s;
}

// Covers the mode but not the window, which callers append. Depth is passed for Color alone, so a
// Gray scan rests on the backend's default depth of 8.
std::vector<std::string> modeArguments(const ExpectedScan& s) {
    std::vector<std::string> arguments{"-d", "rmspi", "--mode", s.mode, "--resolution", std::to_string(s.resolution)};
    if (s.mode == "Color") arguments.insert(arguments.end(), {"--depth", std::to_string(s.depth)});
    if (s.mode == "Lineart") arguments.insert(arguments.end(), {"--threshold", std::to_string(s.threshold)});
    return arguments;
}

// In 1/300 inch. With a height of 60, the window gives whole pixels at each tested resolution: 25
// by 15 at 75 dpi, 50 by 30 at 150, 100 by 60 at 300 and 200 by 120 at 600.
constexpr int kWidthUnits = 100;
constexpr int kHeightUnits = 60;

class ScanimageMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ScanimageMode, WritesThePageToPnmWithExactSizes) {
    const ModeCase& c = GetParam();
    Frontend frontend(idealPageConfig());
    const std::string image = scratchDir() + "/scan.pnm";
    std::vector<std::string> arguments = modeArguments(c.scan);
    const auto window = windowArguments(c.scan.left, c.scan.top, kWidthUnits, kHeightUnits);
    arguments.insert(arguments.end(), window.begin(), window.end());
    arguments.insert(arguments.end(), {"--format=pnm", "-o", image});
    const FrontendRun run = frontend.run(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const Pnm pnm = readPnm(image);
    const int pixels = kWidthUnits * c.scan.resolution / 300;
    // Worked out from the case itself, not asked of the backend, so a wrong size cannot confirm
    // itself. Lineart at 150 dpi has 50 pixels, widened to 56, which makes 7 bytes a line; Color16
    // at 600 dpi has 200 pixels of 48 bits, 1200 bytes a line.
    SANE_Parameters p{};
    // Lineart lines are whole bytes: the library scans on to the next multiple of 8 pixels.
    p.pixels_per_line = c.scan.mode == "Lineart" ? (pixels + 7) / 8 * 8 : pixels;
    p.lines = kHeightUnits * c.scan.resolution / 300;
    p.bytes_per_line = p.pixels_per_line * c.bitsPerPixel / 8;
    p.depth = c.scan.depth;
    EXPECT_EQ(pnm.magic, c.magic);
    EXPECT_EQ(pnm.width, p.pixels_per_line);
    EXPECT_EQ(pnm.height, p.lines);
    EXPECT_EQ(pnm.maxval, c.scan.depth == 16 ? 65535 : c.scan.depth == 8 ? 255 : 1);
    // An exact match catches surplus bytes after the image as well as missing ones.
    ASSERT_EQ(pnm.data.size(), static_cast<std::size_t>(p.bytes_per_line) * p.lines) << "bytes after the header";

    std::vector<std::uint8_t> want = expectedImage(c.scan, p);
    // The expected 16-bit samples are in the machine's byte order, so on a little-endian machine
    // the two bytes of each sample are exchanged before comparing.
    if (c.scan.depth == 16 && std::endian::native == std::endian::little)
        for (std::size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);  // PNM is big-endian
    EXPECT_EQ(firstDifference(pnm.data, want, p.bytes_per_line), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScanimageMode,
    ::testing::Values(ModeCase{"Lineart150", scanOf("Lineart", 1, 150, 40, 30, 100), "P4", 1},
                      ModeCase{"Gray75", scanOf("Gray", 8, 75, 40, 30), "P5", 8},
                      ModeCase{"Color300", scanOf("Color", 8, 300, 40, 30), "P6", 24},
                      ModeCase{"Color16at600", scanOf("Color", 16, 600, 40, 30), "P6", 48}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

struct SourceCase {
    // Separate from the source because GoogleTest does not allow spaces in a parameter name, and
    // "Transparency Adapter" has one.
    const char* name;
    const char* source;
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class ScanimageSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ScanimageSource, WindowOffsetInMillimetresLandsOnThePage) {
    Frontend frontend(idealPageConfig());
    const std::string image = scratchDir() + "/offset.pnm";
    // At 300 dpi one unit is one pixel, so the window's sizes serve as image sizes unscaled. The
    // expected image does not depend on the source: the same offset, 12.7 mm and 16.9333 mm, must
    // show the same part of the page through both.
    const ExpectedScan s = scanOf("Gray", 8, 300, 150, 200);
    std::vector<std::string> arguments = modeArguments(s);
    const auto window = windowArguments(s.left, s.top, kWidthUnits, kHeightUnits);
    arguments.insert(arguments.end(), window.begin(), window.end());
    arguments.insert(arguments.end(), {"--source", GetParam().source, "--format=pnm", "-o", image});
    const FrontendRun run = frontend.run(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Pnm pnm = readPnm(image);
    SANE_Parameters p{};
    p.pixels_per_line = p.bytes_per_line = kWidthUnits;
    p.lines = kHeightUnits;
    EXPECT_EQ(pnm.width, kWidthUnits);
    EXPECT_EQ(pnm.height, kHeightUnits);
    EXPECT_EQ(firstDifference(pnm.data, expectedImage(s, p), p.bytes_per_line), "");
}

INSTANTIATE_TEST_SUITE_P(Sources, ScanimageSource,
                         ::testing::Values(SourceCase{"Flatbed", "Flatbed"},
                                           SourceCase{"TransparencyAdapter", "Transparency Adapter"}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

struct BackendTestCase {
    const char* name;
    std::vector<std::string> mode;
};

void PrintTo(const BackendTestCase& c, std::ostream* out) { *out << c.name; }

class ScanimageBackendTest : public ::testing::TestWithParam<BackendTestCase> {};

TEST_P(ScanimageBackendTest, PassesEveryReadSize) {
    // scanimage -T reads the image with single bytes, then steps of growing and shrinking
    // sizes that split lines and samples.
    Frontend frontend(idealPageConfig());
    std::vector<std::string> arguments{"-T", "-d", "rmspi", "--resolution", "150"};
    arguments.insert(arguments.end(), GetParam().mode.begin(), GetParam().mode.end());
    // At 150 dpi this window is 80 pixels by 20 lines, and 80 is a multiple of 8, so Lineart needs
    // no widening.
    const auto window = windowArguments(40, 30, 160, 40);
    arguments.insert(arguments.end(), window.begin(), window.end());
    const FrontendRun run = frontend.run(arguments);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "PASS")) << run.err;
    // scanimage prints a verdict for each of its read steps, so one PASS does not rule out a
    // failure in another step.
    EXPECT_FALSE(contains(run.err, "FAIL")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScanimageBackendTest,
    ::testing::Values(BackendTestCase{"Lineart", {"--mode", "Lineart"}}, BackendTestCase{"Gray", {"--mode", "Gray"}},
                      BackendTestCase{"Color", {"--mode", "Color"}},
                      BackendTestCase{"Color16", {"--mode", "Color", "--depth", "16"}}),
    [](const ::testing::TestParamInfo<BackendTestCase>& info) { return std::string(info.param.name); });

// With the sensor's physics on: a calibrated scan of a grey page reads its value within the
// calibration's tolerance, and lineart is black below the threshold and white above it.
TEST(ScanimagePhysical, GrayPageReadsItsLevelInEveryColumn) {
    constexpr int kLevel = 128;
    Frontend frontend("page=grey:" + std::to_string(kLevel));
    const std::string image = scratchDir() + "/grey.pnm";
    std::vector<std::string> arguments{"-d", "rmspi", "--mode", "Gray", "--resolution", "150"};
    // 1200 by 64 units at 150 dpi give the 600 by 32 pixels asserted below. Those asserts must
    // hold before the loops, which index the data by width and height.
    const auto window = windowArguments(30, 60, 1200, 64);
    arguments.insert(arguments.end(), window.begin(), window.end());
    arguments.insert(arguments.end(), {"--format=pnm", "-o", image});
    const FrontendRun run = frontend.run(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Pnm pnm = readPnm(image);
    ASSERT_EQ(pnm.width, 600);
    ASSERT_EQ(pnm.height, 32);
    ASSERT_EQ(pnm.data.size(), 600u * 32u);
    // A column's mean over its lines lies within 3.5 levels (the shading tables rest on
    // truncated dark and white levels), the mean of them all within 1.
    double total = 0;
    for (int x = 0; x < pnm.width; ++x) {
        double column = 0;
        for (int y = 0; y < pnm.height; ++y) column += pnm.data[static_cast<std::size_t>(y) * pnm.width + x];
        column /= pnm.height;
        EXPECT_NEAR(column, kLevel, 3.5) << "column " << x;
        total += column;
    }
    // Every column has the same number of lines, so the mean of the column means is the mean of
    // all pixels.
    EXPECT_NEAR(total / pnm.width, kLevel, 1.0);
}

struct LineartCase {
    const char* name;
    int level;
    std::uint8_t byte;  // every byte of the image: SANE's 1 is black
};

void PrintTo(const LineartCase& c, std::ostream* out) { *out << c.name; }

class ScanimageLineart : public ::testing::TestWithParam<LineartCase> {};

TEST_P(ScanimageLineart, BitSenseFollowsTheThreshold) {
    Frontend frontend("page=grey:" + std::to_string(GetParam().level));
    const std::string image = scratchDir() + "/lineart.pbm";
    std::vector<std::string> arguments{"-d", "rmspi", "--mode", "Lineart", "--threshold", "128", "--resolution", "150"};
    const auto window = windowArguments(30, 60, 320, 40);
    arguments.insert(arguments.end(), window.begin(), window.end());
    arguments.insert(arguments.end(), {"--format=pnm", "-o", image});
    const FrontendRun run = frontend.run(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Pnm pnm = readPnm(image);
    EXPECT_EQ(pnm.magic, "P4");
    EXPECT_EQ(pnm.width, 160);
    EXPECT_EQ(pnm.height, 20);
    // 160 pixels fill 20 bytes exactly, with no padding bits, so whole bytes can be compared: 20
    // lines of 20 bytes, 400 in all. Level 60 lies below the threshold of 128 and gives 0xFF,
    // level 200 lies above it and gives 0x00.
    EXPECT_EQ(pnm.data, std::vector<std::uint8_t>(20u * 160u / 8u, GetParam().byte));
}

INSTANTIATE_TEST_SUITE_P(Pages, ScanimageLineart,
                         ::testing::Values(LineartCase{"DarkGreyIsBlack", 60, 0xFF},
                                           LineartCase{"LightGreyIsWhite", 200, 0x00}),
                         [](const ::testing::TestParamInfo<LineartCase>& info) { return std::string(info.param.name); });

TEST(Scanimage, CtrlCEndsASlowScanPromptlyAndTheNextScanWorks) {
    // Comes before the Frontend is built, because its constructor copies this process's
    // environment, clock setting included; a later change would not reach scanimage.
    useRealClock();  // a paced scanner and a prompt cancel
    // 20 ms per raw line: the tall window would take half a minute.
    Frontend frontend(idealPageConfig("speed=realtime;line_us=20000"));
    const std::string image = scratchDir() + "/slow.pnm";
    std::vector<std::string> arguments{"-d", "rmspi", "--mode", "Gray", "--resolution", "300"};
    // 1500 units at 300 dpi are 1500 lines, 30 s at 20 ms each.
    const auto tall = windowArguments(40, 30, kWidthUnits, 1500);
    arguments.insert(arguments.end(), tall.begin(), tall.end());
    arguments.insert(arguments.end(), {"--format=pnm", "-o", image});
    const pid_t pid = frontend.start(arguments);
    // Guards the kill below: with a pid of -1 it would signal every process this user may signal.
    ASSERT_GT(pid, 0);
    // Lines are arriving once the file holds more than its header.
    const auto written = [&image] {
        // The error code overload does not throw while scanimage has yet to create the file; that
        // counts as size 0 and the polling goes on.
        std::error_code error;
        const auto size = std::filesystem::file_size(image, error);
        return error ? 0 : size;
    };
    const auto giveUp = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < giveUp && written() < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // At 100 bytes a line, 4096 bytes are about 40 of the 1500 lines, so the interrupt arrives in
    // the middle of the scan.
    ASSERT_GE(written(), 4096u) << "no lines arrived";
    const auto interrupted = Clock::now();
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const FrontendRun run = frontend.finish(pid);
    // Only catches a hang: run on to its end, the scan would need about 25 s more.
    EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(12));
    // scanimage ends with the SANE status as its exit code. Death by the signal itself would leave
    // -1 here, so this also shows that it handled the interrupt and ended by itself.
    EXPECT_EQ(run.exitStatus, SANE_STATUS_CANCELLED) << run.err;
    // The text is matched only up to "cancel", so both spellings of the word's ending pass.
    EXPECT_TRUE(contains(run.err, "sane_read: Operation was cancel")) << run.err;

    const ExpectedScan s = scanOf("Gray", 8, 300, 40, 30);
    arguments = modeArguments(s);
    // Ten lines keep this scan short at the same slow pace. It uses the same Frontend and
    // overwrites the interrupted image, so matching data shows that the cancelled scan left
    // nothing behind that spoils the next.
    const auto small = windowArguments(40, 30, kWidthUnits, 10);
    arguments.insert(arguments.end(), small.begin(), small.end());
    arguments.insert(arguments.end(), {"--format=pnm", "-o", image});
    const FrontendRun next = frontend.run(arguments);
    ASSERT_EQ(next.exitStatus, 0) << next.err;
    const Pnm pnm = readPnm(image);
    SANE_Parameters p{};
    p.pixels_per_line = p.bytes_per_line = kWidthUnits;
    p.lines = 10;
    EXPECT_EQ(firstDifference(pnm.data, expectedImage(s, p), p.bytes_per_line), "");
}

}  // namespace
