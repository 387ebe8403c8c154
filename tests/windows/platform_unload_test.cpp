// A host that exits, or unloads RMspi.dll, in the middle of a scan: the acquisition thread
// keeps the library loaded until it ends, nothing hangs in the loader, the process ends cleanly.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rmspi.h"

namespace {

const char* const kChildVariable = "RMSPI_UNLOAD_TEST_CHILD";

// How the child leaves once its scan runs.
enum class Leaving { Exit, Unload, StopThenUnload };

// Where a child's run went wrong, as its exit code; 0 when it ended as planned.
enum ChildFailure : int {
    kNotLoaded = 10,
    kNotResolved,
    kNotOpened,
    kParametersRefused,
    kStartFailed,
    kReadFailed,
    kUnloadedUnderTheThread,
    kStillLoaded,
};

template <typename Function>
Function resolve(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// Runs in the child: loads the library as a host does, starts a scan and reads a few lines of
// it, so that the ring fills and the acquisition thread waits on it; then leaves as asked.
int scanThenLeave(Leaving leaving) {
    // A scanner already running its firmware: no image is needed in the Windows directory.
    SetEnvironmentVariableA("RMSPI_VIRTUAL_SCANNER", "ideal=1;speed=max;flag=U;firmware=running");
    HMODULE library = LoadLibraryA(RMSPI_TEST_LIBRARY);
    if (library == nullptr) return kNotLoaded;
    const auto open = resolve<int32_t(RMSPI_CALL*)()>(library, "_Open");
    const auto close = resolve<int32_t(RMSPI_CALL*)()>(library, "_Close");
    const auto setParameters =
        resolve<int32_t(RMSPI_CALL*)(RmspiScanParameters*)>(library, "SetParameters");
    const auto startScan = resolve<int32_t(RMSPI_CALL*)(RmspiStartScan*)>(library, "StartScan");
    const auto readScannedData =
        resolve<int32_t(RMSPI_CALL*)(RmspiReadScannedData*)>(library, "ReadScannedData");
    const auto stopScan = resolve<int32_t(RMSPI_CALL*)(RmspiStatusRecord*)>(library, "StopScan");
    if (!open || !close || !setParameters || !startScan || !readScannedData || !stopScan)
        return kNotResolved;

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
    Sleep(200);

    switch (leaving) {
        case Leaving::Exit:
            break;
        case Leaving::Unload:
            FreeLibrary(library);
            // The running acquisition thread holds its own reference to the library.
            if (GetModuleHandleA("rmspi.dll") == nullptr) return kUnloadedUnderTheThread;
            break;
        case Leaving::StopThenUnload: {
            RmspiStatusRecord status{};
            stopScan(&status);
            close();
            FreeLibrary(library);
            // The thread has ended and given its reference back: the library is gone.
            if (GetModuleHandleA("rmspi.dll") != nullptr) return kStillLoaded;
            break;
        }
    }
    return 0;
}

// In the child, the scenario runs before any test and ends the process: exit(), so that the
// program's and the library's destructors run with the acquisition thread still waiting.
const bool childRan = [] {
    char value[8] = {};
    if (GetEnvironmentVariableA(kChildVariable, value, sizeof value) == 0) return false;
    std::exit(scanThenLeave(static_cast<Leaving>(std::atoi(value))));
}();

// Starts this program again as a child that scans and then leaves, and checks that it ends by
// itself within a bound and as planned.
void expectChildEndsCleanly(Leaving leaving) {
    ASSERT_FALSE(childRan);
    char program[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    ASSERT_GT(length, 0u);
    ASSERT_TRUE(SetEnvironmentVariableA(kChildVariable,
                                        std::to_string(static_cast<int>(leaving)).c_str()));
    // Built up by appends: GCC 12's i686 -O3 takes `"literal" + std::string` for an
    // overlapping copy (-Wrestrict).
    std::string commandLine(1, '"');
    commandLine.append(program, length);
    commandLine += '"';
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL created = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(kChildVariable, nullptr);
    ASSERT_TRUE(created) << "error " << GetLastError();
    CloseHandle(child.hThread);
    // The scan with its calibration first, then leaving; a generous bound, only against a hang.
    const DWORD waited = WaitForSingleObject(child.hProcess, 120000);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 99);
        WaitForSingleObject(child.hProcess, 10000);
        CloseHandle(child.hProcess);
        FAIL() << "the child hung";
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hProcess);
    EXPECT_EQ(exitCode, 0u) << "the child's run went wrong at step " << exitCode;
}

TEST(ScanUnload, HostExitsWithTheScanRunning) { expectChildEndsCleanly(Leaving::Exit); }

TEST(ScanUnload, HostUnloadsTheLibraryWithTheScanRunningThenExits) {
    expectChildEndsCleanly(Leaving::Unload);
}

TEST(ScanUnload, StoppedScanLetsTheLibraryUnload) {
    expectChildEndsCleanly(Leaving::StopThenUnload);
}

}  // namespace
