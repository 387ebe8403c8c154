// Memory of a full-bed 600 dpi 48-bit scan: the library's heap peak, and rmscan's resident
// peak against the same scan of a page strip one inch tall (memory must not grow with the
// page).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "rmspi.h"
#include "support/raw_scan.h"

// Every allocation of this program goes through here, the library's included (its core is
// linked in): bytes in use and the highest mark since the last reset. The replacement
// operators below are the allocation functions, so their malloc and free do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::int64_t> heapInUse{0};
std::atomic<std::int64_t> heapPeak{0};

void* countedAllocate(std::size_t bytes) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) return nullptr;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
    const std::int64_t now = heapInUse.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return block;
}

void countedFree(void* block) noexcept {
    if (block == nullptr) return;
    heapInUse.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                        std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t bytes) {
    if (void* block = countedAllocate(bytes)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
    if (void* block = countedAllocate(bytes)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return countedAllocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return countedAllocate(bytes); }
void operator delete(void* block) noexcept { countedFree(block); }
void operator delete[](void* block) noexcept { countedFree(block); }
void operator delete(void* block, std::size_t) noexcept { countedFree(block); }
void operator delete[](void* block, std::size_t) noexcept { countedFree(block); }

namespace {

using rmspi::test::currentPlan;

constexpr double kMiB = 1024.0 * 1024.0;
// The whole bed, 8.5 x 11.7 inch, in 1/300 inch.
constexpr std::uint16_t kBedRight = 2550;
constexpr std::uint16_t kBedBottom = 3510;
// Lines per ReadScannedData call.
constexpr std::uint16_t kLinesPerCall = 64;

bool openScanner() {
    static const bool opened = [] {
        setenv("RMSPI_WINDIR", RMSPI_BENCH_WINDIR, 1);
        setenv("RMSPI_VIRTUAL_SCANNER", "seed=7", 1);
        return _Open() != 0;
    }();
    return opened;
}

// One scan of the whole bed at 600 dpi in 48-bit colour, every line read and dropped.
bool scanWholeBed(std::vector<std::uint8_t>& host, std::int64_t& peakAboveStart) {
    RmspiScanParameters parameters{};
    parameters.right = kBedRight;
    parameters.bottom = kBedBottom;
    parameters.resolution = 600;
    parameters.colourMode = RmspiModeColour48;
    if (SetParameters(&parameters) == 0) return false;
    host.assign(static_cast<std::size_t>(kLinesPerCall) * currentPlan().bytesPerLine, 0);
    const std::int64_t start = heapInUse.load();
    heapPeak.store(start);
    RmspiStartScan startRecord{};
    bool ok = StartScan(&startRecord) != 0;
    int left = currentPlan().imageLines;
    while (ok && left > 0) {
        RmspiReadScannedData read{};
        read.linesWanted = static_cast<std::uint16_t>(std::min<int>(left, kLinesPerCall));
        read.buffer = host.data();
        ok = ReadScannedData(&read) == 1 && read.status == StatusOk;
        left -= read.linesDelivered;
    }
    RmspiStatusRecord stop{};
    StopScan(&stop);
    peakAboveStart = heapPeak.load() - start;
    return ok;
}

// The library's heap peak during the scan, above what was in use when it started: the line
// ring, the correction tables, the selection tables, the calibration's planes and the white
// sums, about 9 MiB by design. Target: under 16 MiB.
void BM_LibraryHeapPeakFullBed48(benchmark::State& state) {
    if (!openScanner()) {
        state.SkipWithError("the virtual scanner could not be set up");
        return;
    }
    std::vector<std::uint8_t> host;
    std::int64_t peak = 0;
    for (auto _ : state) {
        // Closing gives back what the session kept for its next scan, as a new session's
        // first scan finds it.
        _Close();
        if (_Open() == 0 || !scanWholeBed(host, peak)) {
            state.SkipWithError("the scan failed");
            return;
        }
    }
    state.counters["heap_peak_MiB"] = static_cast<double>(peak) / kMiB;
}

BENCHMARK(BM_LibraryHeapPeakFullBed48)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// rmscan's peak resident memory for the whole bed and for a strip one inch tall, both at
// 600 dpi in 48-bit colour written to a PNM file. The ratio shows that memory does not
// grow with the page. Target: under 64 MiB.
double rmscanPeakMiB(const std::string& window, const std::string& output) {
    const pid_t child = fork();
    if (child == 0) {
        setenv("RMSPI_WINDIR", RMSPI_BENCH_WINDIR, 1);
        setenv("RMSPI_VIRTUAL_SCANNER", "seed=7", 1);
        std::freopen("/dev/null", "w", stdout);
        execl(RMSPI_BENCH_RMSCAN, "rmscan", "scan", "--mode", "colour48", "--resolution", "600",
              "--window", window.c_str(), "-o", output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    std::remove(output.c_str());
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_RmscanPeakRss(benchmark::State& state) {
    char folder[] = "/tmp/rmscan-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string output = std::string(folder) + "/scan.pnm";
    double bed = 0;
    double strip = 0;
    for (auto _ : state) {
        bed = rmscanPeakMiB("0,0,215.9,297.18", output);
        strip = rmscanPeakMiB("0,0,215.9,25.4", output);
    }
    rmdir(folder);
    if (bed < 0 || strip < 0) {
        state.SkipWithError("rmscan failed");
        return;
    }
    state.counters["bed_peak_rss_MiB"] = bed;
    state.counters["strip_peak_rss_MiB"] = strip;
    state.counters["bed_over_strip"] = bed / strip;
}

BENCHMARK(BM_RmscanPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
