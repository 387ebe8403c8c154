// Line converter throughput against the USB bus time and memcpy, per 600 dpi host line.
//
// Each converter's time per full-width line is divided by the bus time of its raw bytes and
// by a memcpy of its output bytes measured in this run. Ratios use the benchmark's CPU time,
// so that other work on the machine counts as little as it can; bus_ratio 0.05 is the
// converters' budget (5 % of the bus time of their line).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "state/scanner_state.h"
#include "pipeline/line_converters.h"
#include "pipeline/scan_buffers.h"
#include "virtual_scanner/virtual_scanner.h"

namespace {

using namespace rmspi;

constexpr std::uint16_t kHostPixels = 5100;  // 8.5 inches at 600 dpi
constexpr std::uint16_t kRawPixels = 5120;   // its raw line
constexpr double kBusBytesPerSecond = 53.248e6;  // USB 2.0 high speed, bulk payload

struct ConverterCase {
    int (*convert)(std::uint8_t*);
    bool colour;
    std::uint32_t hostBytes;
};

// A scan's state for one converter: the ring holds 100 consecutive 600 dpi lines of the
// virtual scanner's test chart as an ideal scan delivers them (one-plane scans get the green
// lines), identity tables and gamma, and for the 48-bit mode the white sums of a strip
// reading 200.
class ScanFixture {
public:
    explicit ScanFixture(bool colour) : colour_(colour) {
        scanner.lineRing = pipeline::AllocateScanBuffers(scanner.redLut, scanner.greenLut,
                                                         scanner.blueLut, scanner.redLines,
                                                         scanner.greenLines, scanner.blueLines);
        vscan::configure("ideal=1");
        constexpr int kFirstLine = vscan::kGlassLine + 1000;  // well inside the page
        for (int slot = 0; slot < kRingSlots; ++slot) {
            for (int p = 0; p < kRawPixels; ++p) {
                const auto raw = [&](vscan::Colour colour) {
                    return vscan::idealRaw(colour, p, kFirstLine + slot, true);
                };
                scanner.redLines[slot][p] = raw(vscan::Colour::Red);
                scanner.greenLines[slot][p] = raw(vscan::Colour::Green);
                scanner.blueLines[slot][p] = raw(vscan::Colour::Blue);
            }
        }
        if (!colour_) {
            // The sequential ring of one-plane scans, over the red plane's place in the block.
            for (int slot = 0; slot < kRingSlots; ++slot)
                std::memcpy(scanner.lineRing + slot * kRawPixels, scanner.greenLines[slot],
                             kRawPixels);
        }
        for (int i = 0; i < kGammaEntries; ++i) gamma_[i] = static_cast<std::uint16_t>(i & 0xFF);
        scanner.gammaTable = gamma_.data();
        pipeline::AllocateWhiteSums(scanner, kRawPixels);
        std::fill_n(scanner.redNorm, kRawPixels, std::uint16_t{51200});
        std::fill_n(scanner.greenNorm, kRawPixels, std::uint16_t{51200});
        std::fill_n(scanner.blueNorm, kRawPixels, std::uint16_t{51200});
        scanner.pixelsPerLine = kHostPixels;
        scanner.rawLinePixels = kRawPixels;
        scanner.threshold = 128;
        scanner.readLineIndex = 0;
        scanner.stopRequested.store(0);
        scanner.acquisitionFailed.store(0);
    }
    ~ScanFixture() {
        scanner.gammaTable = nullptr;
        pipeline::ReleaseScanBuffers(scanner);
    }

    // Hands the next line's slot over, as the acquisition thread would.
    void fillNextSlot() const {
        const int slot = scanner.readLineIndex % kRingSlots;
        scanner.redSlotEmpty[slot].store(0, std::memory_order_release);
        if (colour_) {
            scanner.greenSlotEmpty[slot].store(0, std::memory_order_release);
            scanner.blueSlotEmpty[slot].store(0, std::memory_order_release);
        }
    }

private:
    bool colour_;
    std::array<std::uint16_t, kGammaEntries> gamma_{};
};

// Seconds per memcpy of `bytes` between two host-line buffers, best of several rounds.
double memcpySeconds(std::uint32_t bytes) {
    std::vector<std::uint8_t> from(bytes, 1), to(bytes);
    constexpr int kCopies = 20000;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCopies; ++i) {
            from[i % bytes] = static_cast<std::uint8_t>(i);
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / kCopies);
    }
    return best;
}

void runConverter(benchmark::State& state, const ConverterCase converterCase) {
    const double memcpyTime = memcpySeconds(converterCase.hostBytes);
    const std::uint32_t rawBytes = converterCase.colour ? 3u * kRawPixels : kRawPixels;
    const double busTime = rawBytes / kBusBytesPerSecond;

    ScanFixture fixture(converterCase.colour);
    std::vector<std::uint8_t> hostLine(converterCase.hostBytes);
    for (auto _ : state) {
        fixture.fillNextSlot();
        benchmark::DoNotOptimize(converterCase.convert(hostLine.data()));
        benchmark::ClobberMemory();
    }
    using benchmark::Counter;
    // Time per line divided by the reference time per line.
    state.counters["bus_ratio"] =
        Counter(busTime, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["memcpy_ratio"] =
        Counter(memcpyTime, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["bus_us"] = busTime * 1e6;
    state.counters["memcpy_us"] = memcpyTime * 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * rawBytes);
}

void BM_Lineart(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertLineartLine, false, kHostPixels / 8});
}
void BM_Grey(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertGreyLine, false, kHostPixels});
}
void BM_Colour24(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertColour24Line, true, 3u * kHostPixels});
}
void BM_Colour48(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertColour48Line, true, 6u * kHostPixels});
}

BENCHMARK(BM_Lineart);
BENCHMARK(BM_Grey);
BENCHMARK(BM_Colour24);
BENCHMARK(BM_Colour48);

}  // namespace

BENCHMARK_MAIN();
