// What the session log costs a scan: a colour scan at 600 dpi paced like the real device,
// read through ReadScannedData as a host reads it, with the log off and at each level, the
// same scan in the same run; wall time and the process's CPU time of the logged scan against
// the unlogged one, and the log's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/session_log.h"
#include "rmspi.h"
#include "support/raw_scan.h"
#include "virtual_scanner/virtual_scanner.h"

namespace {

using rmspi::test::currentPlan;
namespace diagnostics = rmspi::diagnostics;

// Full sensor width (8.5 inch) and half an inch tall, in 1/300 inch, at 600 dpi.
constexpr std::uint16_t kRight = 2550;
constexpr std::uint16_t kBottom = 150;
constexpr std::uint16_t kLinesPerCall = 16;
constexpr int kLineMicroseconds = 1500;

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool setColourParameters() {
    RmspiScanParameters record{};
    record.right = kRight;
    record.bottom = kBottom;
    record.resolution = 600;
    record.colourMode = RmspiModeColour24;
    return SetParameters(&record) != 0;
}

// One scan, started without calibration (the same for every level), every line read through
// the export; its wall and CPU seconds.
bool scanOnce(double& wall, double& cpu) {
    if (!setColourParameters()) return false;
    std::vector<std::uint8_t> host(static_cast<std::size_t>(kLinesPerCall) *
                                   currentPlan().bytesPerLine);
    const double wallStart = seconds(CLOCK_MONOTONIC);
    const double cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!rmspi::test::startRawScan()) return false;
    int left = currentPlan().imageLines;
    bool ok = true;
    while (left > 0 && ok) {
        RmspiReadScannedData read{};
        read.linesWanted = static_cast<std::uint16_t>(std::min<int>(left, kLinesPerCall));
        read.buffer = host.data();
        ok = ReadScannedData(&read) == 1 && read.status == StatusOk;
        left -= read.linesDelivered;
    }
    ok = rmspi::test::stopRawScan() && ok;
    wall = seconds(CLOCK_MONOTONIC) - wallStart;
    cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    return ok;
}

bool openScanner() {
    setenv("RMSPI_WINDIR", RMSPI_BENCH_WINDIR, 1);
    _Close();
    if (!vscan::configure("ideal=1;speed=realtime;line_us=" + std::to_string(kLineMicroseconds)))
        return false;
    if (_Open() == 0) return false;
    double wall = 0;
    double cpu = 0;
    return scanOnce(wall, cpu);  // the model's threads started before anything is measured
}

void BM_SessionLogCost(benchmark::State& state) {
    const auto level = static_cast<diagnostics::LogLevel>(state.range(0));
    if (!openScanner()) {
        state.SkipWithError("the virtual scanner could not be set up");
        return;
    }
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("rmspi-log-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    double offWall = 0, offCpu = 0, onWall = 0, onCpu = 0;
    std::uintmax_t logBytes = 0;
    for (auto _ : state) {
        double wall = 0;
        double cpu = 0;
        if (!scanOnce(wall, cpu)) {
            state.SkipWithError("scan without the log failed");
            break;
        }
        offWall += wall;
        offCpu += cpu;
        if (!diagnostics::startLog(folder, level)) {
            state.SkipWithError("the log could not be made");
            break;
        }
        const bool ok = scanOnce(wall, cpu);
        diagnostics::stopLog();
        if (!ok) {
            state.SkipWithError("logged scan failed");
            break;
        }
        onWall += wall;
        onCpu += cpu;
        logBytes += std::filesystem::file_size(diagnostics::logPath());
        std::filesystem::remove(diagnostics::logPath());
    }
    std::filesystem::remove_all(folder);
    const auto runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["scan_ms"] = offWall * 1e3 / runs;
    state.counters["wall_ratio"] = onWall / std::max(offWall, 1e-9);
    state.counters["cpu_ratio"] = onCpu / std::max(offCpu, 1e-9);
    state.counters["cpu_off_ms"] = offCpu * 1e3 / runs;
    state.counters["cpu_on_ms"] = onCpu * 1e3 / runs;
    state.counters["log_MiB"] = static_cast<double>(logBytes) / runs / (1 << 20);
}

// level 1: device traffic and parameters; 2: the image data of every read too.
BENCHMARK(BM_SessionLogCost)
    ->ArgName("level")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
