// A colour scan paced like the real device: wall time against the device's delivery time, and
// CPU spent waiting, with the fast converter and with the table-indexed reference in one run.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/delivery.h"
#include "pipeline/line_converters.h"
#include "pipeline/mode_table.h"
#include "rmspi.h"
#include "state/scanner_state.h"
#include "support/raw_scan.h"
#include "virtual_scanner/virtual_scanner.h"

namespace {

using rmspi::scanner;
using rmspi::test::currentPlan;

constexpr double kBusBytesPerSecond = 40e6;  // the model's default bus_mbps
// Full sensor width (8.5 inch) and half an inch tall, in 1/300 inch, at 600 dpi.
constexpr std::uint16_t kRight = 2550;
constexpr std::uint16_t kBottom = 150;
// Lines per ReadScannedData call, as a host that shows progress might ask for them.
constexpr std::uint16_t kLinesPerCall = 16;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of every other thread of the process now, by thread id (from the scheduler's
// per-thread statistics, nanosecond resolution).
std::map<long, double> otherThreadsCpu() {
    std::map<long, double> result;
    const long self = static_cast<long>(gettid());
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return result;
    while (dirent* entry = readdir(tasks)) {
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid <= 0 || tid == self) continue;
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            unsigned long long runNs = 0;
            if (std::fscanf(file, "%llu", &runNs) == 1) result[tid] = static_cast<double>(runNs) * 1e-9;
            std::fclose(file);
        }
    }
    closedir(tasks);
    return result;
}

// CPU the threads that existed at `before` (the device model's) spent since then.
double modelCpuSince(const std::map<long, double>& before) {
    double spent = 0;
    for (const auto& [tid, seconds] : otherThreadsCpu()) {
        auto it = before.find(tid);
        if (it != before.end()) spent += seconds - it->second;
    }
    return spent;
}

// Converter of a measured scan: 0 the library's (fast) one, 1 the reference.
bool useReference = false;

bool setColourParameters() {
    RmspiScanParameters record{};
    record.right = kRight;
    record.bottom = kBottom;
    record.resolution = 600;
    record.colourMode = RmspiModeColour24;
    return SetParameters(&record) != 0;
}

// What a scan read from the device: its raw lines of each colour and their pixels.
struct ScanShape {
    std::uint16_t lineCount = 0;
    std::uint16_t rawLinePixels = 0;
};

// One scan that reads every line, `host` holding kLinesPerCall lines. Both converters are
// handed to the same delivery, so that they are measured alike.
bool scanAll(std::vector<std::uint8_t>& host, ScanShape* shape = nullptr) {
    if (!rmspi::test::startRawScan()) return false;
    const std::shared_ptr<rmspi::ScanRun> run = rmspi::test::currentRun();
    const rmspi::pipeline::ModePipeline* mode =
        run ? rmspi::pipeline::findModePipeline(run->plan().colourMode) : nullptr;
    if (mode == nullptr) {
        (void)rmspi::test::stopRawScan();
        return false;
    }
    const rmspi::pipeline::LineConverter convert =
        useReference ? rmspi::pipeline::ConvertColour24LineReference : mode->lineConverter;
    int left = run->plan().imageLines;
    bool ok = true;
    while (left > 0 && ok) {
        RmspiReadScannedData read{};
        read.linesWanted = static_cast<std::uint16_t>(std::min<int>(left, kLinesPerCall));
        read.buffer = host.data();
        run->deliveryEntered();
        ok = rmspi::pipeline::deliverLines(*run, convert, read, scanner.deliveryEpoch) == 1 &&
             read.status == StatusOk;
        run->deliveryLeft();
        left -= read.linesDelivered;
    }
    if (shape != nullptr) *shape = {run->lineCount, run->rawLinePixels};
    return rmspi::test::stopRawScan() && ok;
}

bool openScanner(int lineMicroseconds) {
    setenv("RMSPI_WINDIR", RMSPI_BENCH_WINDIR, 1);
    _Close();
    const std::string config =
        "ideal=1;speed=realtime;line_us=" + std::to_string(lineMicroseconds);
    if (!vscan::configure(config)) return false;
    if (_Open() == 0) return false;
    // One scan first, so that threads the model starts on its first scan already run
    // when the measured scans begin and count as the model's.
    std::vector<std::uint8_t> host;
    if (!setColourParameters()) return false;
    host.assign(static_cast<std::size_t>(kLinesPerCall) * currentPlan().bytesPerLine, 0);
    return scanAll(host);
}

void BM_PacedColourScan(benchmark::State& state) {
    const int lineMicroseconds = static_cast<int>(state.range(0));
    useReference = state.range(1) == 1;
    if (!openScanner(lineMicroseconds)) {
        state.SkipWithError("the virtual scanner could not be set up");
        return;
    }
    std::vector<std::uint8_t> host;
    double wall = 0;
    double cpu = 0;
    double hostCpu = 0;
    double modelCpu = 0;
    double delivery = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool ready = setColourParameters();
        host.assign(static_cast<std::size_t>(kLinesPerCall) * currentPlan().bytesPerLine, 0);
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("SetParameters failed");
            return;
        }

        const std::map<long, double> modelBefore = otherThreadsCpu();
        const double wallStart = wallSeconds();
        const double cpuStart = processCpuSeconds();
        const double hostStart = threadCpuSeconds();
        ScanShape shape;
        const bool ok = scanAll(host, &shape);
        wall += wallSeconds() - wallStart;
        cpu += processCpuSeconds() - cpuStart;
        hostCpu += threadCpuSeconds() - hostStart;
        modelCpu += modelCpuSince(modelBefore);
        if (!ok) {
            state.SkipWithError("scan failed");
            return;
        }

        // The device's own time for the raw lines the scan read: each is ready no sooner
        // than its sensor time after the one before, nor before the bus has carried it.
        const double rawLines = 3.0 * shape.lineCount;
        const double perLine =
            std::max(lineMicroseconds * 1e-6,
                     static_cast<double>(shape.rawLinePixels) / kBusBytesPerSecond);
        delivery += rawLines * perLine;
    }
    state.counters["delivery_ms"] = delivery * 1e3 / static_cast<double>(state.iterations());
    state.counters["wall_over_delivery"] = wall / delivery;
    // Shares of one core over the scan's wall time: the whole process, the host's thread
    // (the line converter), the acquisition thread (what remains of the library's) and the
    // device model's own threads, which stand in for hardware.
    state.counters["cpu_core_fraction"] = cpu / wall;
    state.counters["host_thread_fraction"] = hostCpu / wall;
    state.counters["acquisition_fraction"] = (cpu - hostCpu - modelCpu) / wall;
    state.counters["model_fraction"] = modelCpu / wall;
}

// converter 0: the fast one the library uses; 1: the table-indexed reference.
BENCHMARK(BM_PacedColourScan)
    ->ArgNames({"line_us", "converter"})
    ->Args({1500, 0})
    ->Args({1500, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
