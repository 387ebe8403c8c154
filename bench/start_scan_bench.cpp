// What a user waits for before every scan: StartScan's CPU against the bus time of its
// captures, and the time from StartScan to the first line on a paced device.
//
// The device model runs inside the library's calls (it renders raw lines while a read is
// started), so a probe on the kernel-driver seam takes the model's CPU out of the host
// thread's: what remains is the library's own work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver_probe.h"
#include "replay_driver.h"
#include "rmspi.h"
#include "platform/platform.h"
#include "state/scanner_state.h"
#include "testing/test_hooks.h"
#include "usb/kernel_driver.h"
#include "virtual_scanner/virtual_scanner.h"

namespace {

using rmspi::bench::DriverProbe;
using rmspi::bench::RecordingDriver;
using rmspi::bench::ReplayDriver;
using rmspi::bench::threadCpuSeconds;
using rmspi::bench::wallSeconds;

constexpr double kBusBytesPerSecond = 53.248e6;  // USB 2.0 high speed, bulk payload
constexpr std::uint8_t kStartScanCommand = 67;
// Pause after every calibration capture before its end-scan command.
constexpr double kCapturePauseSeconds = 0.1;
// A full-width window (8.5 inch) one inch tall, in 1/300 inch.
constexpr std::uint16_t kRight = 2550;
constexpr std::uint16_t kTop = 300;
constexpr std::uint16_t kBottom = 600;

// CPU time the calling thread is charged for `count` pauses of a calibration capture.
double pauseCpuSeconds(std::uint32_t count) {
    const double start = threadCpuSeconds();
    for (std::uint32_t i = 0; i < count; ++i)
        rmspi::platform::sleepMs(static_cast<std::uint32_t>(kCapturePauseSeconds * 1e3));
    return threadCpuSeconds() - start;
}

DriverProbe& probe() {
    static DriverProbe* const instance = new DriverProbe(rmspi::usb::kernelDriver());
    return *instance;
}

// Opens the virtual scanner described by `config` through the probe.
bool openScanner(const std::string& config) {
    setenv("RMSPI_WINDIR", RMSPI_BENCH_WINDIR, 1);
    _Close();
    rmspi::testing::setKernelDriver(nullptr);
    DriverProbe& p = probe();
    rmspi::testing::setKernelDriver(&p);
    if (!vscan::configure(config)) return false;
    return _Open() != 0;
}

bool setColourParameters(std::uint16_t resolution) {
    RmspiScanParameters record{};
    record.top = kTop;
    record.right = kRight;
    record.bottom = kBottom;
    record.resolution = resolution;
    record.colourMode = RmspiModeColour24;
    return SetParameters(&record) != 0;
}

// The library's CPU in StartScan, with the whole calibration (as the first scan after
// loading runs it): the device's answers to one StartScan are recorded from the model and
// then played back at the cost of a memory copy, so that the host thread's CPU time is the
// library's own. Compared with the bus time of the bytes its captures read.
void BM_StartScanCpu(benchmark::State& state) {
    const auto resolution = static_cast<std::uint16_t>(state.range(0));
    if (!openScanner("seed=7")) {
        state.SkipWithError("the virtual scanner could not be set up");
        return;
    }
    std::uint8_t ignored = 0;
    TestEntry(99, &ignored);  // every StartScan runs the front-end calibration from now on

    RecordingDriver recorder(rmspi::usb::kernelDriver());
    rmspi::testing::setKernelDriver(&recorder);
    RmspiStartScan start{};
    const bool recorded = setColourParameters(resolution) && StartScan(&start) != 0;
    ReplayDriver replay(recorder.takeThrough(kStartScanCommand));
    RmspiStatusRecord stop{};
    StopScan(&stop);
    if (!recorded) {
        state.SkipWithError("the recorded StartScan failed");
        return;
    }

    rmspi::testing::setKernelDriver(&replay);
    double libraryCpu = 0;
    for (auto _ : state) {
        replay.rewind();
        const bool ready = setColourParameters(resolution);
        const double cpuStart = threadCpuSeconds();
        const bool started = StartScan(&start) != 0;
        libraryCpu += threadCpuSeconds() - cpuStart;
        // The scan's own acquisition thread finds no more answers and fails; only StartScan
        // is measured.
        const bool whole = replay.replayedWhole();
        StopScan(&stop);
        if (!ready || !started || !whole) {
            state.SkipWithError("the replayed StartScan did not follow the recording");
            break;
        }
    }
    rmspi::testing::setKernelDriver(nullptr);
    const double n = static_cast<double>(state.iterations());
    const double busSeconds = static_cast<double>(replay.readBytes()) / kBusBytesPerSecond;
    // Sleeping is not free: the operating system charges a sleeping thread some CPU time
    // (much of it on virtual machines). The same number of 100 ms pauses as the captures
    // take, measured here, is the baseline the library cannot avoid.
    const double pauseCpu = pauseCpuSeconds(replay.startCommands() - 1);
    const double perScan = libraryCpu / n;
    state.counters["library_cpu_ms"] = perScan * 1e3;
    state.counters["pause_cpu_ms"] = pauseCpu * 1e3;
    state.counters["capture_bus_ms"] = busSeconds * 1e3;
    state.counters["library_cpu_over_bus"] = perScan / busSeconds;
    // The target: below 0.10.
    state.counters["net_of_pauses_over_bus"] = (perScan - pauseCpu) / busSeconds;
}

BENCHMARK(BM_StartScanCpu)
    ->ArgName("dpi")
    ->Arg(300)
    ->Arg(600)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One StartScan and the first line after it, split into the device's time (inside the
// driver and waiting for reads), the fixed pauses after each calibration capture, and what
// remains: the library's computation and scheduling.
struct FirstLine {
    double total = 0;
    double device = 0;
    double pauses = 0;
    double computation = 0;
    std::uint32_t captures = 0;
};

bool timeToFirstLine(FirstLine& out) {
    if (!setColourParameters(300)) return false;
    RmspiScanGeometry geometry{};
    GetParameters(&geometry);
    std::vector<std::uint8_t> line(geometry.bytesPerLine);
    probe().reset();
    const double start = wallSeconds();
    RmspiStartScan startRecord{};
    const bool started = StartScan(&startRecord) != 0;
    RmspiReadScannedData read{};
    read.linesWanted = 1;
    read.buffer = line.data();
    const bool delivered = started && ReadScannedData(&read) == 1 && read.linesDelivered == 1;
    out.total = wallSeconds() - start;
    const DriverProbe::Totals totals = probe().totals();
    RmspiStatusRecord stop{};
    StopScan(&stop);
    // Every start but the scan's own belongs to a calibration capture or a white-sum pass;
    // in 24-bit colour there are only captures.
    out.captures = totals.starts > 0 ? totals.starts - 1 : 0;
    out.pauses = kCapturePauseSeconds * out.captures;
    out.device = totals.deviceWallSeconds;
    out.computation = out.total - out.device - out.pauses;
    return delivered;
}

void report(benchmark::State& state, const std::string& prefix, const FirstLine& f) {
    state.counters[prefix + "_total_ms"] = f.total * 1e3;
    state.counters[prefix + "_device_ms"] = f.device * 1e3;
    state.counters[prefix + "_pauses_ms"] = f.pauses * 1e3;
    state.counters[prefix + "_compute_ms"] = f.computation * 1e3;
    state.counters[prefix + "_captures"] = f.captures;
}

// The first scan after loading calibrates the front end; a later one only shades. The
// device is paced as the real one: 1.5 ms sensor time per raw line on a 53.248 MB/s bus.
void BM_TimeToFirstLine(benchmark::State& state) {
    for (auto _ : state) {
        if (!openScanner("seed=7;speed=realtime;bus_mbps=53.248;line_us=1500")) {
            state.SkipWithError("the virtual scanner could not be set up");
            return;
        }
        // As right after loading: the front end is due, nothing forces it afterwards.
        rmspi::scanner.session.calibrationDue = 1;
        rmspi::scanner.session.forceCalibration = 0;
        FirstLine first;
        FirstLine later;
        if (!timeToFirstLine(first) || !timeToFirstLine(later)) {
            state.SkipWithError("no first line");
            return;
        }
        report(state, "first", first);
        report(state, "later", later);
    }
}

BENCHMARK(BM_TimeToFirstLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
