// Throughput of the whole scan pipeline (bulk reader, acquisition thread, ring, converter) against memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rmspi.h"
#include "state/scanner_state.h"
#include "support/raw_scan.h"

namespace {

using rmspi::test::currentPlan;

// A window of the sensor's whole width (8.5 inch) and one inch tall, in 1/300 inch.
constexpr std::uint16_t kRight = 2550;
constexpr std::uint16_t kBottom = 300;

bool openScanner() {
    static const bool opened = [] {
        // The model delivers as fast as it is read, with no noise to compute.
        setenv("RMSPI_VIRTUAL_SCANNER", "ideal=1;speed=max", 1);
        setenv("RMSPI_WINDIR", RMSPI_BENCH_WINDIR, 1);
        return _Open() != 0;
    }();
    return opened;
}

bool setParameters(std::uint16_t mode) {
    RmspiScanParameters record{};
    record.right = kRight;
    record.bottom = kBottom;
    record.resolution = 600;
    record.colourMode = mode;
    record.threshold = 128;
    return SetParameters(&record) != 0;
}

// Raw bytes a scan read from the device, and the length of each raw line.
struct ScanShape {
    std::size_t rawBytes = 0;
    std::size_t lineBytes = 0;
};

// Runs one raw scan and reads every host line of it; false when anything failed.
bool scanOnce(std::vector<std::uint8_t>& host, ScanShape& shape) {
    if (!rmspi::test::startRawScan()) return false;
    if (const std::shared_ptr<rmspi::ScanRun> run = rmspi::test::currentRun()) {
        const std::size_t colours = run->plan().colourCode == 4 ? 3 : 1;
        shape.lineBytes = run->rawLinePixels;
        shape.rawBytes = static_cast<std::size_t>(run->rawLinePixels) * run->lineCount * colours;
    }
    const std::uint16_t lines = currentPlan().imageLines;
    RmspiReadScannedData record{};
    record.linesWanted = lines;
    record.buffer = host.data();
    const int result = rmspi::test::readRawLines(&record);
    const bool stopped = rmspi::test::stopRawScan();
    return result == 1 && record.status == StatusOk && record.linesDelivered == lines && stopped;
}

// Seconds memcpy takes to move `bytes` in raw-line pieces from a ring-sized source, the
// same amount of copying the pipeline's data goes through once.
double memcpySeconds(std::size_t bytes, std::size_t lineBytes) {
    std::vector<std::uint8_t> source(rmspi::kRingBytes, 0x5A);
    std::vector<std::uint8_t> target(rmspi::kRingBytes, 0);
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        for (std::size_t done = 0; done < bytes; done += lineBytes) {
            if (offset + lineBytes > source.size()) offset = 0;
            std::memcpy(target.data() + offset, source.data() + offset, lineBytes);
            offset += lineBytes;
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

void BM_WholePipeline(benchmark::State& state) {
    const auto mode = static_cast<std::uint16_t>(state.range(0));
    if (!openScanner() || !setParameters(mode)) {
        state.SkipWithError("the virtual scanner could not be set up");
        return;
    }
    std::vector<std::uint8_t> host(static_cast<std::size_t>(currentPlan().imageLines) *
                                   currentPlan().bytesPerLine);
    ScanShape shape;
    for (auto _ : state) {
        state.PauseTiming();
        const bool ready = setParameters(mode);
        state.ResumeTiming();
        if (!ready || !scanOnce(host, shape)) {
            state.SkipWithError("scan failed");
            return;
        }
    }
    const std::size_t rawBytes = shape.rawBytes;
    const std::size_t lineBytes = shape.lineBytes;
    const double seconds = memcpySeconds(rawBytes, lineBytes);
    const double memcpyMBps = static_cast<double>(rawBytes) / seconds / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(rawBytes) * state.iterations());
    state.counters["raw_MBps"] = benchmark::Counter(
        static_cast<double>(rawBytes) * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["memcpy_MBps"] = memcpyMBps;
    // The pipeline's rate as a share of memcpy's: raw_MBps / memcpy_MBps, filled in below.
    state.counters["raw_over_memcpy"] = benchmark::Counter(
        static_cast<double>(rawBytes) * static_cast<double>(state.iterations()) / 1e6 / memcpyMBps,
        benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WholePipeline)
    ->ArgName("mode")
    ->Arg(RmspiModeGrey8)
    ->Arg(RmspiModeColour24)
    ->Arg(RmspiModeColour48)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
