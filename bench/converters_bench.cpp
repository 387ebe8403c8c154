// Line converter throughput against the USB bus time, memcpy and the reference converters,
// per 600 dpi host line.
//
// Each converter's time per full-width line is divided by the bus time of its raw bytes, by a
// memcpy of its output bytes and by the table-indexed reference converter's time, the last
// two measured in this run. The fast converters run with each instruction set the processor
// has (SSE2 alone, and AVX2). Ratios use the benchmark's CPU time, so that other work on the
// machine counts as little as it can; bus_ratio 0.05 is the converters' budget (5 % of the
// bus time of their line) with SSE2 alone, 0.03 with AVX2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "calibration/shading.h"
#include "pipeline/fast_correction.h"
#include "pipeline/line_converters.h"
#include "state/scan_run.h"
#include "virtual_scanner/virtual_scanner.h"

namespace {

using namespace rmspi;

constexpr std::uint16_t kHostPixels = 5100;  // 8.5 inches at 600 dpi
constexpr std::uint16_t kRawPixels = 5120;   // its raw line
constexpr double kBusBytesPerSecond = 53.248e6;  // USB 2.0 high speed, bulk payload

using Converter = pipeline::LineResult (*)(ScanRun&, std::uint8_t*);

struct ConverterCase {
    Converter fast;
    Converter reference;
    bool colour;
    std::uint32_t hostBytes;
    bool curvedGamma = false;  // a 16-bit gamma curve instead of the identity
};

// The path a benchmark measures: the reference, or the fast converter at a vector level.
enum Path { kReference = 0, kSse2 = 1, kAvx2 = 2 };

// Flatbed shading of every pixel and colour as a calibration leaves it: levels that differ
// from pixel to pixel, the tables and the numbers beside them.
void calibrateTables(CorrectionTables& tables) {
    for (int colour = 0; colour < 3; ++colour) {
        TableArray& colourTables = tables.tables(colour);
        ShadingNumbers& colourNumbers = tables.numbers(colour);
        for (std::uint32_t p = 0; p < kMaxRawLinePixels; ++p) {
            const std::uint32_t white = 190 + p % 41;
            const std::uint32_t dark = 8 + p % 9;
            calibration::fillFlatbedTable(white, dark, colourTables[p]);
            const calibration::FlatbedNumbers numbers = calibration::flatbedNumbers(white, dark);
            colourNumbers.dark[p] = numbers.dark;
            colourNumbers.factor[p] = numbers.scale;
        }
    }
}

// A scan run for one converter: the ring holds 100 consecutive 600 dpi lines of the virtual
// scanner's test chart as an ideal scan delivers them (one-plane scans get the green lines),
// calibrated flatbed tables, the identity gamma (the library's own when the host brings
// none) or a 16-bit curve, and for the 48-bit mode the white sums of a strip reading 200.
class ScanFixture {
public:
    ScanFixture(bool colour, bool curvedGamma) : colour_(colour) {
        auto plan = std::make_shared<ScanPlan>();
        for (int i = 0; i < kGammaEntries; ++i) {
            const int v = i & 0xFF;
            plan->ownGammaTable[i] =
                static_cast<std::uint16_t>(curvedGamma ? v * v * 65535 / (255 * 255) : v);
        }
        plan->gammaTable = plan->ownGammaTable.data();
        plan->pixelsPerLine = kHostPixels;
        plan->rawLinePixels = kRawPixels;
        plan->threshold = 128;
        run_ = std::make_unique<ScanRun>(plan, lastResult_);
        ScanRun& scan = *run_;
        allocated_ = scan.allocateBuffers() && scan.whiteSums.allocate(kRawPixels);
        if (!allocated_) return;
        calibrateTables(scan.tables);
        vscan::configure("ideal=1");
        constexpr int kFirstLine = vscan::kGlassLine + 1000;  // well inside the page
        for (int slot = 0; slot < kRingSlots; ++slot) {
            for (int p = 0; p < kRawPixels; ++p) {
                const auto raw = [&](vscan::Colour colour) {
                    return vscan::idealRaw(colour, p, kFirstLine + slot, true);
                };
                scan.redLines[slot][p] = raw(vscan::Colour::Red);
                scan.greenLines[slot][p] = raw(vscan::Colour::Green);
                scan.blueLines[slot][p] = raw(vscan::Colour::Blue);
            }
        }
        if (!colour_) {
            // The sequential ring of one-plane scans, over the red plane's place in the block.
            for (int slot = 0; slot < kRingSlots; ++slot)
                std::memcpy(scan.lineRing + slot * kRawPixels, scan.greenLines[slot], kRawPixels);
        }
        for (int colourIndex = 0; colourIndex < 3; ++colourIndex)
            std::fill_n(scan.whiteSums.of(colourIndex), kRawPixels, std::uint32_t{51200});
        scan.rawLinePixels = kRawPixels;
        // A scan longer than the benchmark reads: no converter is ever at the scan's last line.
        scan.lineCount = 0xFFFF;
        scan.readLineIndex = 0;
    }

    // False when memory for the run's buffers could not be had.
    bool ready() const { return allocated_; }
    ScanRun& run() const { return *run_; }

    // Hands the next line's slot over, as the acquisition thread would (the slot noted as
    // holding that line: its bytes are the same lap after lap).
    void fillNextSlot() const {
        const int slot = run_->readLineIndex % kRingSlots;
        run_->slotLine[slot] = run_->readLineIndex;
        run_->redSlotEmpty[slot].store(0, std::memory_order_release);
        if (colour_) {
            run_->greenSlotEmpty[slot].store(0, std::memory_order_release);
            run_->blueSlotEmpty[slot].store(0, std::memory_order_release);
        }
    }

private:
    bool colour_;
    bool allocated_ = false;
    std::atomic<std::int32_t> lastResult_{0};
    std::unique_ptr<ScanRun> run_;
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

// CPU seconds per line of the reference converter, best of several rounds.
double referenceSeconds(const ScanFixture& fixture, const ConverterCase& converterCase) {
    std::vector<std::uint8_t> hostLine(converterCase.hostBytes);
    constexpr int kLines = 300;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        timespec start{};
        timespec end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        for (int i = 0; i < kLines; ++i) {
            fixture.fillNextSlot();
            if (converterCase.reference(fixture.run(), hostLine.data()) != pipeline::LineResult::Delivered)
                return 0.0;  // the caller reports it
            benchmark::ClobberMemory();
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                               static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
        best = std::min(best, seconds / kLines);
    }
    return best;
}

void runConverter(benchmark::State& state, const ConverterCase converterCase) {
    const auto path = static_cast<Path>(state.range(0));
    const pipeline::VectorLevel wanted =
        path == kAvx2 ? pipeline::VectorLevel::Avx2 : pipeline::VectorLevel::Sse2;
    if (path != kReference && pipeline::UseVectorLevel(wanted) != wanted) {
        state.SkipWithError("the processor lacks this instruction set");
        return;
    }
    const double memcpyTime = memcpySeconds(converterCase.hostBytes);
    const std::uint32_t rawBytes = converterCase.colour ? 3u * kRawPixels : kRawPixels;
    const double busTime = rawBytes / kBusBytesPerSecond;

    ScanFixture fixture(converterCase.colour, converterCase.curvedGamma);
    if (!fixture.ready()) {
        state.SkipWithError("the scan's buffers could not be allocated");
        return;
    }
    const double referenceTime = referenceSeconds(fixture, converterCase);
    if (referenceTime == 0.0) {
        state.SkipWithError("the reference converter did not deliver its lines");
        return;
    }
    const Converter convert = path == kReference ? converterCase.reference : converterCase.fast;
    std::vector<std::uint8_t> hostLine(converterCase.hostBytes);
    // Every line must really be converted: a converter that answers at once measures nothing.
    bool delivered = true;
    for (auto _ : state) {
        fixture.fillNextSlot();
        delivered &= convert(fixture.run(), hostLine.data()) == pipeline::LineResult::Delivered;
        benchmark::ClobberMemory();
    }
    if (!delivered) {
        state.SkipWithError("a line was not delivered");
        return;
    }
    pipeline::UseVectorLevel(pipeline::BestVectorLevel());
    using benchmark::Counter;
    // Time per line divided by the reference time per line.
    state.counters["bus_ratio"] =
        Counter(busTime, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["memcpy_ratio"] =
        Counter(memcpyTime, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["ref_ratio"] =
        Counter(referenceTime, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["bus_us"] = busTime * 1e6;
    state.counters["memcpy_us"] = memcpyTime * 1e6;
    state.counters["ref_us"] = referenceTime * 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * rawBytes);
}

void BM_Lineart(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertLineartLine, pipeline::ConvertLineartLineReference,
                         false, kHostPixels / 8});
}
void BM_Grey(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertGreyLine, pipeline::ConvertGreyLineReference, false,
                         kHostPixels});
}
void BM_Colour24(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertColour24Line, pipeline::ConvertColour24LineReference,
                         true, 3u * kHostPixels});
}
void BM_Colour48(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertColour48Line, pipeline::ConvertColour48LineReference,
                         true, 6u * kHostPixels});
}
// The 48-bit mode with a gamma curve of 16-bit values: every sample's gamma value looked up.
void BM_Colour48Curve(benchmark::State& state) {
    runConverter(state, {pipeline::ConvertColour48Line, pipeline::ConvertColour48LineReference,
                         true, 6u * kHostPixels, true});
}

// path 0: the reference converter; 1: the fast one with SSE2 alone; 2: with AVX2.
BENCHMARK(BM_Lineart)->ArgName("path")->DenseRange(kReference, kAvx2);
BENCHMARK(BM_Grey)->ArgName("path")->DenseRange(kReference, kAvx2);
BENCHMARK(BM_Colour24)->ArgName("path")->DenseRange(kReference, kAvx2);
BENCHMARK(BM_Colour48)->ArgName("path")->DenseRange(kReference, kAvx2);
BENCHMARK(BM_Colour48Curve)->ArgName("path")->DenseRange(kReference, kAvx2);

}  // namespace

BENCHMARK_MAIN();
