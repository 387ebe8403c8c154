// Allocation failures on the scan paths: the allocations that _Open, SetParameters, StartScan
// (calibration and the 48-bit preparation included) and ReadScannedData make are made to fail
// in turn, the first allocation of every site (RMSPI_FAIL_EVERY_ALLOCATION set: every single
// one). Each failure is reported with a documented result and status, and the next scan after
// StopScan delivers the page.
//
// The hook lives in this test executable: it replaces the global operator new and delete
// (the library allocates only through them) and, while armed, counts the allocations the
// library makes, failing the k-th. It counts on the host's thread only inside an export call,
// on every other thread (the acquisition thread) always, and never inside a call to the
// kernel driver: the virtual scanner behind it is the device, not the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/scan_export_support.h"
#include "scan/physical_scan_support.h"
#include "testing/test_hooks.h"
#include "usb/kernel_driver.h"

// The replacements below pair malloc with operator new and free with operator delete; the
// compiler sees only the inlined halves and takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace alloc_hook {

// Where an allocation comes from: the code that called operator new, the size and whether the
// host's thread asked. Allocations of one site repeat (one per read record, one per string of
// a length); failing the first of each site covers every site in a bearable time.
struct Site {
    const void* caller = nullptr;
    std::size_t size = 0;
    bool host = false;
    bool operator==(const Site&) const = default;
};

std::atomic<bool> armed{false};
std::thread::id hostThread;
thread_local int inExport = 0;
thread_local int inDevice = 0;
// Counted per side: the host's thread and the acquisition thread each allocate in an order of
// their own, while the two interleave differently from run to run.
std::atomic<long> counted[2];
std::atomic<long> failAt{0};
std::atomic<bool> failOnHost{true};
// The sites of a session's allocations in order per side, and the one that failed. Plain
// storage: the hook may not allocate.
constexpr long kMostRecorded = 4096;
Site recorded[2][kMostRecorded];
Site failedSite;
// The sizes this thread allocates while `measuring`, in order (plain storage as well).
constexpr int kMostMeasured = 16;
thread_local bool measuring = false;
thread_local std::size_t measured[kMostMeasured];
thread_local int measuredCount = 0;

// True when this allocation is the one to fail.
bool failThis(std::size_t size, const void* caller) {
    if (!armed.load(std::memory_order_acquire) || inDevice > 0) return false;
    const bool host = std::this_thread::get_id() == hostThread;
    if (inExport == 0 && host) return false;
    const long n = counted[host ? 0 : 1].fetch_add(1) + 1;
    const Site site{caller, size, host};
    if (n <= kMostRecorded) recorded[host ? 0 : 1][n - 1] = site;
    if (n != failAt.load() || host != failOnHost.load()) return false;
    failedSite = site;
    return true;
}

void* allocate(std::size_t size) {
    if (measuring && measuredCount < kMostMeasured) measured[measuredCount++] = size;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size, const void* caller) {
    void* p = failThis(size, caller) ? nullptr : allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace alloc_hook

void* operator new(std::size_t size) { return alloc_hook::allocateOrThrow(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return alloc_hook::allocateOrThrow(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return alloc_hook::failThis(size, __builtin_return_address(0)) ? nullptr : alloc_hook::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return alloc_hook::failThis(size, __builtin_return_address(0)) ? nullptr : alloc_hook::allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace rmspi;
using namespace rmspi::test;

// Forwards every device call to the virtual scanner, with the hook silent meanwhile.
class DeviceSide final : public usb::KernelDriver {
public:
    explicit DeviceSide(usb::KernelDriver& device) : device_(device) {}

    usb::EnumStatus interfacePath(std::uint32_t member, std::string& path) override {
        const Silent s;
        return device_.interfacePath(member, path);
    }
    usb::DeviceHandle open(const std::string& path, bool overlapped) override {
        const Silent s;
        return device_.open(path, overlapped);
    }
    bool close(usb::DeviceHandle handle) override {
        const Silent s;
        return device_.close(handle);
    }
    usb::IoStatus ioControl(usb::DeviceHandle handle, std::uint32_t code, const void* in, std::uint32_t inLength,
                   void* out, std::uint32_t outLength, std::uint32_t* bytesReturned) override {
        const Silent s;
        return device_.ioControl(handle, code, in, inLength, out, outLength, bytesReturned);
    }
    usb::IoStatus startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                   usb::OverlappedRead& read) override {
        const Silent s;
        return device_.startRead(handle, buffer, length, read);
    }
    void cancelRead(usb::DeviceHandle handle, usb::OverlappedRead& read) override {
        const Silent s;
        device_.cancelRead(handle, read);
    }
    usb::IoStatus overlappedResult(usb::DeviceHandle handle, usb::OverlappedRead& read, std::uint32_t* transferred,
                          bool wait) override {
        const Silent s;
        return device_.overlappedResult(handle, read, transferred, wait);
    }

private:
    struct Silent {
        Silent() { ++alloc_hook::inDevice; }
        ~Silent() { --alloc_hook::inDevice; }
        Silent(const Silent&) = delete;
        Silent& operator=(const Silent&) = delete;
    };
    usb::KernelDriver& device_;
};

// An export called with the hook counting on the host's thread.
template <typename Call>
auto libraryCall(Call call) {
    ++alloc_hook::inExport;
    const auto result = call();
    --alloc_hook::inExport;
    return result;
}

struct Session {
    std::int32_t open = -1, set = -1, start = -1, stop = -1;
    std::uint16_t setStatus = 0xFFFF, startStatus = 0xFFFF, stopStatus = 0xFFFF;
    std::vector<std::uint16_t> readStatuses;
    int delivered = 0;
    bool failureReported() const {
        if (open == 0 || set == 0 || start == 0) return true;
        for (std::uint16_t s : readStatuses)
            if (s == StatusAcquisitionFailed) return true;
        return false;
    }
};

constexpr HostWindow kWindow{30, 20, 130, 120};
// The one block of all 15,360 per-pixel tables.
constexpr std::size_t kTableBlockBytes = 3 * std::size_t{kMaxRawLinePixels} * 256;
// A scan's line-selection table, allocated on its own.
constexpr std::size_t kSelectionTableBytes = sizeof(std::array<std::uint16_t, kLineSelectionEntries>);

// The sizes `make` allocates, in order, as the library's own std::make_shared does for the
// same object.
template <typename Make>
std::vector<std::size_t> allocationsOf(Make make) {
    alloc_hook::measuredCount = 0;
    alloc_hook::measuring = true;
    auto made = make();
    alloc_hook::measuring = false;
    return {alloc_hook::measured, alloc_hook::measured + alloc_hook::measuredCount};
}

// One session from opening to StopScan, every export through libraryCall; the lines that
// come are checked against the page.
void runSession(std::uint16_t mode, Session& s) {
    s.open = libraryCall([] { return _Open(); });
    if (s.open == 0) return;
    RmspiScanParameters params{};
    params.status = 0xFFFF;
    params.left = kWindow.left;
    params.top = kWindow.top;
    params.right = kWindow.right;
    params.bottom = kWindow.bottom;
    params.resolution = 150;
    params.colourMode = mode;
    params.threshold = 128;
    s.set = libraryCall([&] { return SetParameters(&params); });
    s.setStatus = params.status;
    if (s.set == 0) return;
    RmspiStartScan start{};
    start.status = 0xFFFF;
    s.start = libraryCall([&] { return StartScan(&start); });
    s.startStatus = start.status;
    if (s.start != 0) {
        const int lines = currentPlan().imageLines;
        while (s.delivered < lines) {
            const auto want = static_cast<std::uint16_t>(std::min(50, lines - s.delivered));
            Delivery d;
            d.bytes.assign(static_cast<std::size_t>(want) * currentPlan().bytesPerLine + 1, 0xA5);
            RmspiReadScannedData record{};
            record.status = 0xFFFF;
            record.linesWanted = want;
            record.buffer = d.bytes.data();
            d.result = libraryCall([&] { return ReadScannedData(&record); });
            d.status = record.status;
            d.delivered = record.linesDelivered;
            s.readStatuses.push_back(d.status);
            EXPECT_LE(d.delivered, want);
            expectPageLines(d, s.delivered, d.delivered);
            s.delivered += d.delivered;
            if (d.status != StatusOk) break;
        }
    }
    RmspiStatusRecord stop{0xFFFF};
    s.stop = libraryCall([&] { return StopScan(&stop); });
    s.stopStatus = stop.status;
}

struct AllocationCase {
    const char* name;
    std::uint16_t mode;
    int shard;
    int shards;
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailures : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationFailures, EachFailsCleanlyAndTheNextScanWorks) {
    const AllocationCase& c = GetParam();
    alloc_hook::hostThread = std::this_thread::get_id();
    writeSettings("");
    const std::string config = "ideal=1;page=" + writeTestPage();
    useVirtualScanner(config);
    DeviceSide device(usb::kernelDriver());
    rmspi::testing::setKernelDriver(&device);
    // Every StartScan runs the whole calibration from now on, so that every session reaches
    // the calibration's allocations.
    ASSERT_EQ(TestEntry(5, nullptr), 1);

    // What SetParameters allocates for a plan, and StartScan for a run (its block and what
    // constructing it allocates): a failure of any of them is reported as missing memory.
    const std::vector<std::size_t> planAllocations = allocationsOf([] { return std::make_shared<ScanPlan>(); });
    const auto anyPlan = std::make_shared<const ScanPlan>();
    const std::vector<std::size_t> runAllocations = allocationsOf(
        [&anyPlan] { return std::make_shared<ScanRun>(anyPlan, scanner.session.lastResult); });
    ASSERT_EQ(planAllocations.size(), 1u);
    ASSERT_FALSE(runAllocations.empty());

    // An allocation to fail: the k-th on one side, and its site in the clean session.
    struct Target {
        bool host;
        long k;
        alloc_hook::Site site{};
    };
    const auto session = [&](Target target, Session& s) {
        EXPECT_TRUE(vscan::configure(config));  // freshly plugged: _Open loads the firmware
        alloc_hook::counted[0] = 0;
        alloc_hook::counted[1] = 0;
        alloc_hook::failAt = target.k;
        alloc_hook::failOnHost = target.host;
        alloc_hook::failedSite = {};
        alloc_hook::armed = true;
        runSession(c.mode, s);
        alloc_hook::armed = false;
    };
    // One session failing `target`, judged, then a clean scan. Returns the site that failed.
    // Which of a session's host allocations is the line ring, taken from a clean session: the
    // shading calibration's working planes have the ring's very size and come from the same
    // kept-block code, so neither the size nor the caller tells a failed ring, reported as 25,
    // from a failed plane (43). StartScan takes the ring before it calibrates.
    // Likewise the run (its block has a size of its own; what its construction allocates
    // follows it) and the scan's line-selection table, which has the size of the 48-bit
    // preparation's (a failure there is reported as 43) and comes after it.
    long ringIndex = 0;
    long runIndex = 0;
    long selectionIndex = 0;
    const auto failAndRecover = [&](Target target) -> alloc_hook::Site {
        Session s;
        session(target, s);
        if (alloc_hook::counted[target.host ? 0 : 1].load() < target.k) {
            // Nothing failed: the session must have run cleanly.
            EXPECT_FALSE(s.failureReported());
            EXPECT_EQ(s.delivered, currentPlan().imageLines);
            EXPECT_EQ(_Close(), 1);
            return {};
        }
        const alloc_hook::Site failed = alloc_hook::failedSite;
        const std::size_t size = failed.size;
        EXPECT_TRUE(s.failureReported()) << "a failed allocation of " << size << " bytes went unreported";
        if (s.set > 0) {
            EXPECT_EQ(s.setStatus, StatusOk);
        } else if (s.set == 0) {
            // Only the plan is reported as missing memory.
            EXPECT_EQ(s.setStatus, target.host && size == planAllocations.front() ? StatusNoMemory : StatusOk);
        }
        if (s.start == 0) {
            // The run, its ring and table block and its line-selection table are what a
            // failing StartScan reports with 25.
            const bool ofTheRun = runIndex != 0 && target.k >= runIndex &&
                                  target.k < runIndex + static_cast<long>(runAllocations.size());
            const bool scanBuffers =
                (target.host && (target.k == ringIndex || ofTheRun || target.k == selectionIndex)) ||
                size == kTableBlockBytes;
            EXPECT_EQ(s.startStatus, scanBuffers ? StatusNoMemory : StatusScanStarting) << size << " bytes";
        } else if (s.start > 0) {
            EXPECT_EQ(s.startStatus, StatusScanStarting);
        }
        for (std::uint16_t status : s.readStatuses)
            EXPECT_TRUE(status == StatusOk || status == StatusAcquisitionFailed) << status;
        if (s.stop >= 0) {
            EXPECT_EQ(s.stopStatus, StatusOk);
        }

        // The next scan, with nothing failing, delivers the page.
        if (s.open == 0) {
            EXPECT_EQ(_Open(), 1);
        }
        ScanRequest request;
        request.mode = c.mode;
        request.resolution = 150;
        request.window = kWindow;
        setScanParameters(request);
        const Outcome started = startScan();
        EXPECT_EQ(started.result, 1);
        if (started.result == 1) {
            const Delivery d = readScannedData(static_cast<std::uint16_t>(currentPlan().imageLines));
            EXPECT_EQ(d.status, StatusOk);
            EXPECT_EQ(d.delivered, currentPlan().imageLines);
            expectPageLines(d, 0, d.delivered);
        }
        EXPECT_EQ(stopScan().result, 1);
        EXPECT_EQ(_Close(), 1);
        return failed;
    };

    // The process's first scan allocates some storage that it keeps for the life of the
    // process (the bulk reader's list of reads): the first shard fails the acquisition
    // thread's first allocation, that list, in the very first session.
    int sessions = 0;
    std::size_t firstScanFailure = 0;
    if (c.shard == 0) {
        ++sessions;
        firstScanFailure = failAndRecover({false, 1, {}}).size;
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Two sessions with nothing failing. The first scan of the process (unless the first shard
    // has had it) makes a few allocations that later ones find already made; the second
    // session shows what every session allocates, and the first of each site.
    std::vector<alloc_hook::Site> firstSessionSites;
    long totals[2] = {0, 0};
    for (int round = 0; round < 2; ++round) {
        Session clean;
        session({true, 0}, clean);
        ASSERT_FALSE(clean.failureReported());
        ASSERT_EQ(clean.delivered, currentPlan().imageLines);
        ASSERT_EQ(_Close(), 1);
        for (int side = 0; side < 2; ++side) {
            totals[side] = alloc_hook::counted[side].load();
            ASSERT_LE(totals[side], alloc_hook::kMostRecorded);
            if (round == 0)
                for (long k = 1; k <= totals[side]; ++k) firstSessionSites.push_back(alloc_hook::recorded[side][k - 1]);
        }
    }
    // The second session allocates as every later one does.
    for (long k = 1; k <= totals[0] && ringIndex == 0; ++k)
        if (alloc_hook::recorded[0][k - 1].size == kRingBytes) ringIndex = k;
    for (long k = 1; k <= totals[0] && runIndex == 0; ++k)
        if (alloc_hook::recorded[0][k - 1].size == runAllocations.front()) runIndex = k;
    for (long k = 1; k <= totals[0]; ++k)
        if (alloc_hook::recorded[0][k - 1].size == kSelectionTableBytes) selectionIndex = k;
    ASSERT_NE(ringIndex, 0);
    ASSERT_NE(runIndex, 0);
    ASSERT_NE(selectionIndex, 0);
    for (std::size_t i = 0; i < runAllocations.size(); ++i)
        ASSERT_EQ(alloc_hook::recorded[0][runIndex - 1 + static_cast<long>(i)].size, runAllocations[i])
            << "the run's allocations, in the order StartScan makes them";
    const bool everyAllocation = std::getenv("RMSPI_FAIL_EVERY_ALLOCATION") != nullptr;
    std::vector<Target> targets;
    std::vector<alloc_hook::Site> sites;
    for (int side = 0; side < 2; ++side) {
        ASSERT_LE(totals[side], alloc_hook::kMostRecorded);
        for (long k = 1; k <= totals[side]; ++k) {
            const alloc_hook::Site& site = alloc_hook::recorded[side][k - 1];
            const bool seen = std::find(sites.begin(), sites.end(), site) != sites.end();
            if (!seen) sites.push_back(site);
            // The big working blocks (line ring, tables, calibration planes) all come from the
            // one kept-block code, and two of them have the same size: one site stands for
            // several blocks, so every allocation of a megabyte or more is failed on its own.
            const bool bigBlock = site.size >= (std::size_t{1} << 20);
            if (!seen || everyAllocation || bigBlock) targets.push_back({side == 0, k, site});
        }
    }
    int onceOnly = 0;
    for (std::size_t i = 0; i < firstSessionSites.size(); ++i) {
        const alloc_hook::Site& site = firstSessionSites[i];
        const bool earlier = std::find(firstSessionSites.begin(), firstSessionSites.begin() + static_cast<std::ptrdiff_t>(i), site) !=
                             firstSessionSites.begin() + static_cast<std::ptrdiff_t>(i);
        if (!earlier && std::find(sites.begin(), sites.end(), site) == sites.end()) ++onceOnly;
    }
    std::vector<Target> mine;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (static_cast<int>(i % c.shards) == c.shard) mine.push_back(targets[i]);
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer a few sites show the threads' hand-over on these paths; the
    // failures themselves are judged in the other builds, where the whole list runs in time.
    if (mine.size() > 2) mine.resize(2);
#endif

    for (const Target& target : mine) {
        const alloc_hook::Site expected = target.site;
        SCOPED_TRACE("allocation " + std::to_string(target.k) + " of " +
                     std::to_string(totals[target.host ? 0 : 1]) + " on the " +
                     (target.host ? "host's thread, " : "acquisition thread, ") +
                     std::to_string(expected.size) + " bytes");
        // The acquisition thread's allocations may come in a slightly different order from run
        // to run: the neighbours of k are tried until the site itself has failed.
        bool reached = false;
        for (long delta : {0L, -1L, 1L, -2L, 2L, -3L, 3L}) {
            if (target.k + delta < 1 || target.k + delta > totals[target.host ? 0 : 1]) continue;
            ++sessions;
            if (failAndRecover({target.host, target.k + delta}) == expected) {
                reached = true;
                break;
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_TRUE(reached) << "this allocation site was never made to fail";
    }
    rmspi::testing::setKernelDriver(nullptr);
    note(std::string(c.name) + " allocations per session (host's thread, acquisition thread)",
         std::to_string(totals[0]) + ", " + std::to_string(totals[1]));
    note(std::string(c.name) + " allocation sites (and sites of the process's first scan only)",
         std::to_string(sites.size()) + " (" + std::to_string(onceOnly) + ")");
    if (c.shard == 0)
        note(std::string(c.name) + " first scan's first acquisition-thread allocation failed",
             std::to_string(firstScanFailure) + " bytes");
    note(std::string(c.name) + " sites failed here, in sessions", std::to_string(mine.size()) + ", " + std::to_string(sessions));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AllocationFailures,
    ::testing::Values(AllocationCase{"Colour48_0", RmspiModeColour48, 0, 4},
                      AllocationCase{"Colour48_1", RmspiModeColour48, 1, 4},
                      AllocationCase{"Colour48_2", RmspiModeColour48, 2, 4},
                      AllocationCase{"Colour48_3", RmspiModeColour48, 3, 4},
                      AllocationCase{"Grey_0", RmspiModeGrey8, 0, 3},
                      AllocationCase{"Grey_1", RmspiModeGrey8, 1, 3},
                      AllocationCase{"Grey_2", RmspiModeGrey8, 2, 3}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) { return std::string(info.param.name); });

}  // namespace
