// The rmscan host program against the virtual scanner: what it prints and how it exits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

struct RunResult {
    int exitStatus = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the built rmscan with `arguments` in this process's environment.
RunResult runRmscan(const std::vector<std::string>& arguments) {
    const std::string outPath = rmspi::test::scratchDir() + "/rmscan.out";
    const std::string errPath = rmspi::test::scratchDir() + "/rmscan.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{RMSPI_TEST_RMSCAN};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    RunResult result;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, RMSPI_TEST_RMSCAN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot run " << RMSPI_TEST_RMSCAN;
    if (spawned != 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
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

TEST(Rmscan, UnopenableScannerIsNotReportedAsMissing) {
    rmspi::test::useVirtualScanner("unopenable=0");
    const RunResult run = runRmscan({"info"});
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.err.find("cannot open the scanner"), std::string::npos) << run.err;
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

TEST(Rmscan, ScanIsNotAvailableYet) {
    rmspi::test::useVirtualScanner("");
    const RunResult run = runRmscan({"scan", "-o", rmspi::test::scratchDir() + "/page.png"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find("scan: not available yet"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(rmspi::test::scratchDir() + "/page.png"));
}

}  // namespace
