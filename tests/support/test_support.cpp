// Helpers shared by the tests.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "testing/simulated_clock.h"

#if defined(_WIN32)
#include <windows.h>

#include <random>
#else
#include <unistd.h>
#endif

namespace rmspi::test {

namespace {
// A constructor that cannot create the folder throws, so the destructor runs only for a folder
// made here.
struct ScratchDir {
    std::string path;
#if defined(_WIN32)
    // Windows has no mkdtemp: a random name under the user's temporary folder, taken only when
    // the folder could be created anew.
    ScratchDir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                base / ("rmspi-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(random()));
            // False means the name is already taken, and the next random one is tried; any other
            // failure throws from this call.
            if (std::filesystem::create_directory(candidate)) {
                path = candidate.string();
                return;
            }
        }
        throw std::runtime_error("cannot create a scratch folder");
    }
#else
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rmspi-test-XXXXXX";
        // mkdtemp replaces the six X in place, so it needs a writable, null-terminated buffer, and
        // the final name is read back from it.
        std::vector<char> buffer(tmpl.begin(), tmpl.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        path = buffer.data();
    }
#endif
    ~ScratchDir() {
        // The overload with an error code does not throw for a file it cannot remove; an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

::testing::Environment* onRealClock() {
    // Set up after main has put the process on the simulated clock, before the first test.
    struct RealClock : ::testing::Environment {
        void SetUp() override { useRealClock(); }
    };
    // GoogleTest takes ownership of the environment and deletes it, so the caller must not.
    return ::testing::AddGlobalTestEnvironment(new RealClock);
}

// Undoes both halves of useSimulatedClock: this process's clock, and the variable by which child
// processes and loaded copies of the library choose theirs.
void useRealClock() {
    rmspi::testing::useSimulatedClock(false);
    unsetEnvironment("RMSPI_SIMULATED_CLOCK");
}

void useSimulatedClock() {
    if (rmspi::testing::useSimulatedClock(true)) setEnvironment("RMSPI_SIMULATED_CLOCK", "1");
}

// The thread's entry takes a plain function and a void pointer, so the body is kept on the heap at
// an address that stays fixed while the thread runs it.
TestThread::TestThread(std::function<void()> body)
    : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    const bool started = thread_.start(
        [](void* argument) { (*static_cast<std::function<void()>*>(argument))(); }, body_.get());
    if (!started) throw std::runtime_error("cannot start a test thread");
}

// Joins before the members are destroyed, since a running thread still uses body_.
TestThread::~TestThread() { join(); }

void TestThread::join() { thread_.join(platform::kInfinite); }

const std::string& scratchDir() {
    // Created at the first call and shared by all later ones; its destructor runs at normal
    // process exit.
    static ScratchDir dir;
    return dir.path;
}

std::string writeScratchFile(const std::string& name, const std::string& content) {
    return writeScratchFile(name, std::vector<std::uint8_t>(content.begin(), content.end()));
}

std::string writeScratchFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = scratchDir() + "/" + name;
    // `name` may hold subfolders ("a/b.txt"), which must exist before the stream can create the
    // file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string useVirtualScanner(const std::string& config) {
    std::string full = config;
    std::string tracePath;
    auto at = full.find("trace=");
    if (at == std::string::npos) {
        tracePath = scratchDir() + "/trace.txt";
        // An empty config gets no leading semicolon.
        if (!full.empty()) full += ";";
        full += "trace=" + tracePath;
    } else {
        auto end = full.find(';', at);
        // 6 is the length of "trace=". In "trace=/tmp/a;scanners=0" the semicolon is at 12, so 12
        // - 0 - 6 = 6 characters, "/tmp/a", are taken; without a semicolon the path runs to the
        // end.
        tracePath = full.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    }
    setEnvironment("RMSPI_VIRTUAL_SCANNER", full);
    setEnvironment("RMSPI_WINDIR", RMSPI_TEST_WINDIR);
    return tracePath;
}

#if defined(_WIN32)
// The library reads the process environment block (GetEnvironmentVariable), not the C
// runtime's copy.
void setEnvironment(const std::string& name, const std::string& value) {
    SetEnvironmentVariableA(name.c_str(), value.c_str());
}

void unsetEnvironment(const std::string& name) { SetEnvironmentVariableA(name.c_str(), nullptr); }
#else
void setEnvironment(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) { unsetenv(name.c_str()); }
#endif

// Blank lines are dropped, so callers may read line[0] unchecked. A file that cannot be opened
// gives an empty trace.
std::vector<TraceLine> readTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        TraceLine words;
        std::istringstream split(line);
        std::string word;
        while (split >> word) words.push_back(word);
        if (!words.empty()) lines.push_back(std::move(words));
    }
    return lines;
}

std::vector<TraceLine> traceControls(const std::string& path, int channel) {
    std::vector<TraceLine> result;
    for (auto& line : readTrace(path)) {
        if (line.size() >= 4 && line[0] == "ctl" &&
            (channel < 0 || line[1] == std::to_string(channel)))
            result.push_back(line);
    }
    return result;
}

std::vector<TraceLine> pipeTraffic(const std::string& path) {
    constexpr std::uint8_t kBusy = 1;
    std::vector<TraceLine> result;
    int listingOpens = 0;
    for (auto& line : readTrace(path)) {
        // An opened path without PIPE00 counts as a presence check, and the next close is charged
        // to it. This relies on such a path being closed before any data pipe is.
        if (line[0] == "open" && line.size() == 2 && line[1].find("PIPE00") == std::string::npos) {
            ++listingOpens;
            continue;
        }
        if (line[0] == "close" && listingOpens > 0) {
            --listingOpens;
            continue;
        }
        // "fail" must be ruled out first: hexBytes would throw on its "il", which is no hex
        // number.
        if (line[0] == "ctl" && line.size() == 4 && line[3] != "fail" &&
            hexBytes(line[3]).at(0) == kBusy)
            continue;
        result.push_back(std::move(line));
    }
    return result;
}

std::vector<std::uint8_t> hexBytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    // Takes whole pairs only: "1A2" gives the single byte 0x1A.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace rmspi::test
