// Soak: a hundred scans of one session in mixed modes and resolutions, some cancelled half-way;
// every image matches its page, and the heap in use, the open files and the threads are the
// same after the hundredth scan as after the second.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <string>
#include <vector>

#include "api/scan_export_support.h"
#include "scan/physical_scan_support.h"

// Bytes in use through operator new, which is how the library (and the virtual scanner behind
// it) allocate: replaced here to keep the count.
namespace heap_count {
std::atomic<long long> inUse{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) inUse += static_cast<long long>(malloc_usable_size(p));
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    inUse -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace heap_count

// The replacements pair malloc with operator new and free with operator delete; the compiler
// sees only the inlined halves and takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    void* p = heap_count::allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = heap_count::allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return heap_count::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return heap_count::allocate(size); }
void operator delete(void* p) noexcept { heap_count::release(p); }
void operator delete[](void* p) noexcept { heap_count::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_count::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_count::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap_count::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap_count::release(p); }

namespace {

using namespace rmspi;
using namespace rmspi::test;

std::size_t entriesOf(const char* directory) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        (void)entry;
        ++n;
    }
    return n;
}

struct Resources {
    long long heap = 0;
    std::size_t files = 0;
    std::size_t threads = 0;
};

Resources measure() {
    Resources r;
    r.heap = heap_count::inUse.load();  // first, before the directory listings allocate and free
    r.files = entriesOf("/proc/self/fd");
    r.threads = entriesOf("/proc/self/task");
    return r;
}

bool cancelNow = false;
std::int32_t RMSPI_CALL cancelWhenAsked(std::int32_t) { return cancelNow ? 0 : 1; }

struct SoakCase {
    std::uint16_t mode;
    std::uint16_t resolution;
    HostWindow window;
    bool cancel;  // the host cancels half-way through the lines and stops
};

// Seven cases in turn: scans 2 and 100 run the same one.
const SoakCase kCases[] = {
    {RmspiModeGrey8, 150, {30, 20, 230, 120}, false},
    {RmspiModeColour24, 75, {0, 0, 300, 300}, false},
    {RmspiModeLineart, 300, {60, 40, 160, 90}, true},
    {RmspiModeColour48, 150, {30, 20, 130, 170}, false},
    {RmspiModeColour24, 300, {30, 100, 130, 200}, true},
    {RmspiModeGrey8, 600, {100, 60, 140, 90}, false},
    {RmspiModeColour48, 75, {0, 30, 200, 230}, true},
};

// One scan as a host runs it. A cancelled scan reads half its lines, then the progress routine
// answers 0 in the next call, which delivers its first line and stops there.
void scanOnce(const SoakCase& c) {
    ScanRequest request;
    request.mode = c.mode;
    request.resolution = c.resolution;
    request.window = c.window;
    ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
    cancelNow = false;
    const Outcome started = startScan(cancelWhenAsked);
    ASSERT_EQ(started.result, 1);
    ASSERT_EQ(started.status, StatusScanStarting);
    const int lines = currentPlan().imageLines;
    const int wanted = c.cancel ? lines / 2 : lines;
    int delivered = 0;
    while (delivered < wanted) {
        const auto count = static_cast<std::uint16_t>(std::min(100, wanted - delivered));
        const Delivery d = readScannedData(count, static_cast<std::uint16_t>(delivered % 2));
        ASSERT_EQ(d.result, 1);
        ASSERT_EQ(d.status, StatusOk);
        ASSERT_EQ(d.delivered, count);
        ASSERT_NO_FATAL_FAILURE(expectPageLines(d, delivered, count, delivered % 2));
        delivered += count;
    }
    if (c.cancel) {
        cancelNow = true;
        const Delivery d = readScannedData(static_cast<std::uint16_t>(lines - delivered));
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.status, StatusCancelled);
        EXPECT_EQ(d.delivered, 1);
        ASSERT_NO_FATAL_FAILURE(expectPageLines(d, delivered, 1));
    }
    const Outcome stopped = stopScan();
    ASSERT_EQ(stopped.result, 1);
    ASSERT_EQ(stopped.status, StatusOk);
}

TEST(Soak, HundredScansMatchTheirPagesAndLeaveNothingBehind) {
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    Resources afterSecond, afterLast;
    for (int scan = 1; scan <= 100; ++scan) {
        {
            const SoakCase& c = kCases[(scan - 1) % std::size(kCases)];
            SCOPED_TRACE("scan " + std::to_string(scan) + ", mode " + std::to_string(c.mode) +
                         " at " + std::to_string(c.resolution) + " dpi");
            ASSERT_NO_FATAL_FAILURE(scanOnce(c));
        }
        // Measured with nothing of the test's own alive, at the same point of the loop.
        if (scan == 2) afterSecond = measure();
        if (scan == 100) afterLast = measure();
    }
    note("heap after scan 2", std::to_string(afterSecond.heap));
    note("heap after scan 100", std::to_string(afterLast.heap));
    note("open files after scans 2 and 100",
         std::to_string(afterSecond.files) + " " + std::to_string(afterLast.files));
    note("threads after scans 2 and 100",
         std::to_string(afterSecond.threads) + " " + std::to_string(afterLast.threads));
    EXPECT_EQ(afterLast.heap, afterSecond.heap);
    EXPECT_EQ(afterLast.files, afterSecond.files);
    EXPECT_EQ(afterLast.threads, afterSecond.threads);
    EXPECT_EQ(_Close(), 1);
}

}  // namespace
