// A host that exits, or unloads the library, in the middle of a scan: its process still ends, promptly and cleanly.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "rmspi.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Where a child's setup went wrong, as its exit code; 0 when it ended as planned.
enum ChildFailure : int {
    kNotLoaded = 10,
    kNotResolved,
    kNotOpened,
    kParametersRefused,
    kStartFailed,
    kReadFailed,
    kUnloadFailed,
};

template <typename Function>
Function resolve(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

// Runs in the child: loads the library as a host does, starts a scan and reads a few lines
// of it, so that the ring fills and the acquisition thread waits on it. Tells the parent
// through `ready` once the scan runs; unloads the library then when asked to.
int scanThenLeave(int ready, bool unload) {
#if defined(__SANITIZE_ADDRESS__)
    // What the library keeps for the life of the process (so that no thread of it can ever
    // outlive an object it uses) has no pointer left to it once its image is unmapped: the
    // leak check is done now, before the library is loaded, and not again at exit.
    if (unload) __lsan_do_leak_check();
#endif
    setenv("RMSPI_VIRTUAL_SCANNER", "ideal=1;speed=max", 1);
    setenv("RMSPI_WINDIR", RMSPI_TEST_WINDIR, 1);
    void* library = dlopen(RMSPI_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return kNotLoaded;
    const auto open = resolve<int32_t(RMSPI_CALL*)()>(library, "_Open");
    const auto setParameters =
        resolve<int32_t(RMSPI_CALL*)(RmspiScanParameters*)>(library, "SetParameters");
    const auto startScan = resolve<int32_t(RMSPI_CALL*)(RmspiStartScan*)>(library, "StartScan");
    const auto readScannedData =
        resolve<int32_t(RMSPI_CALL*)(RmspiReadScannedData*)>(library, "ReadScannedData");
    if (!open || !setParameters || !startScan || !readScannedData) return kNotResolved;

    if (open() == 0) return kNotOpened;
    RmspiScanParameters parameters{};
    parameters.left = 30;
    parameters.top = 20;
    parameters.right = 330;
    parameters.bottom = 620;  // 600 lines at 300 dpi, far more than the ring holds
    parameters.resolution = 300;
    parameters.colourMode = RmspiModeColour24;
    if (setParameters(&parameters) == 0) return kParametersRefused;
    RmspiStartScan start{};
    if (startScan(&start) == 0) return kStartFailed;
    constexpr std::uint16_t kLines = 5;
    std::vector<std::uint8_t> buffer(kLines * 900u);
    RmspiReadScannedData read{};
    read.linesWanted = kLines;
    read.buffer = buffer.data();
    if (readScannedData(&read) != 1 || read.linesDelivered != kLines) return kReadFailed;
    // Time for the thread to fill the ring and block; nothing depends on how far it got.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) return kReadFailed;

    if (unload && dlclose(library) != 0) return kUnloadFailed;
    return 0;
}

// Forks a child that scans and then leaves (exit() with the scan running, or after
// unloading the library), and checks that it ends by itself within a bound.
void expectChildEndsCleanly(bool unload) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        // exit(), not _exit(): the process's and the library's destructors run, with the
        // acquisition thread still waiting on the ring unless the unload ended it before.
        std::exit(scanThenLeave(pipeEnds[1], unload));
    }
    close(pipeEnds[1]);

    // The scan with its calibration first; a generous bound, only against a hang.
    pollfd ready{pipeEnds[0], POLLIN, 0};
    const int polled = poll(&ready, 1, 90000);
    close(pipeEnds[0]);
    int status = 0;
    if (polled != 1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not get its scan running";
    }

    // Leaving must not wait for the scan: 20 s is far above what it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung on its way out with the scan running";
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's setup failed at step "
                                      << WEXITSTATUS(status);
}

TEST(ScanUnload, HostExitsWithTheScanRunning) { expectChildEndsCleanly(false); }

TEST(ScanUnload, HostUnloadsTheLibraryWithTheScanRunningThenExits) {
    expectChildEndsCleanly(true);
}

}  // namespace
