// A kernel-driver decorator for benchmarks: what the device cost the calling threads.
#include "driver_probe.h"

#include <algorithm>
#include <ctime>

namespace rmspi::bench {

namespace {

// Measures what the backend costs the host by timing the calls forwarded to it. Calls other than
// overlappedResult run under a CallTimer, whose destructor adds CPU time and, unless told
// otherwise, a wall interval. Reads differ: startRead notes when one began, and overlappedResult
// turns that into an interval. totals() merges the intervals into one figure. All this state
// shares one non-recursive mutex, so a thread must not hold it while a CallTimer is being
// destroyed.
double clockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr std::uint32_t kWriteChannel0 = 0x228040;
constexpr std::uint8_t kStartScan = 67;
constexpr std::uint8_t kEndScan = 66;

}  // namespace

// This clock covers only the calling thread, so both readings of a difference must come from the
// same thread.
double threadCpuSeconds() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }
double wallSeconds() { return clockSeconds(CLOCK_MONOTONIC); }

class DriverProbe::CallTimer {
public:
    // `countWall` false: the call's wall time is already part of a read's wait.
    explicit CallTimer(DriverProbe& probe, bool countWall = true)
        : probe_(probe), countWall_(countWall), cpu_(threadCpuSeconds()), wall_(wallSeconds()) {}
    ~CallTimer() {
        const double cpu = threadCpuSeconds() - cpu_;
        const double wall = wallSeconds() - wall_;
        // Both clocks are read before locking, so waiting for the mutex is charged to neither
        // figure.
        std::lock_guard lock(probe_.mutex_);
        probe_.totals_.modelCpuSeconds += cpu;
        if (countWall_) probe_.deviceIntervals_.emplace_back(wall_, wall_ + wall);
    }

private:
    DriverProbe& probe_;
    bool countWall_;
    double cpu_;
    double wall_;
};

DriverProbe::Totals DriverProbe::totals() const {
    std::lock_guard lock(mutex_);
    Totals totals = totals_;
    // Reads of the scan's own pool overlap one another and the host's calls: count the
    // time any of them was going on once.
    auto intervals = deviceIntervals_;
    // Sorting by start lets a single pass merge the intervals: 0-4, 1-2 and 3-6 add 4, nothing and
    // 2, giving 6.
    std::sort(intervals.begin(), intervals.end());
    double covered = 0;
    double reach = -1e300;
    for (const auto& [begin, end] : intervals) {
        const double from = std::max(begin, reach);
        if (end > from) covered += end - from;
        // The maximum matters for nested intervals: after 0-4, letting 1-2 pull the reach back to
        // 2 would count 3-4 twice.
        reach = std::max(reach, end);
    }
    totals.deviceWallSeconds = covered;
    return totals;
}

// A read still pending here loses its start, so its later result can add bytes but no interval.
void DriverProbe::reset() {
    std::lock_guard lock(mutex_);
    totals_ = Totals{};
    readStarts_.clear();
    deviceIntervals_.clear();
}

usb::EnumStatus DriverProbe::interfacePath(std::uint32_t member, std::string& path) {
    CallTimer timer(*this);
    return real_.interfacePath(member, path);
}

usb::DeviceHandle DriverProbe::open(const std::string& path, bool overlapped) {
    CallTimer timer(*this);
    return real_.open(path, overlapped);
}

bool DriverProbe::close(usb::DeviceHandle handle) {
    CallTimer timer(*this);
    return real_.close(handle);
}

usb::IoStatus DriverProbe::ioControl(usb::DeviceHandle handle, std::uint32_t code,
                                     const void* in, std::uint32_t inLength, void* out,
                                     std::uint32_t outLength, std::uint32_t* bytesReturned) {
    // Commands are counted before forwarding, so one that the backend fails still counts. The lock
    // must end with this block, because the timer's destructor takes it again.
    if (code == kWriteChannel0 && in != nullptr && inLength > 0) {
        const auto command = static_cast<const std::uint8_t*>(in)[0];
        std::lock_guard lock(mutex_);
        if (command == kStartScan) ++totals_.starts;
        if (command == kEndScan) ++totals_.ends;
    }
    CallTimer timer(*this);
    return real_.ioControl(handle, code, in, inLength, out, outLength, bytesReturned);
}

usb::IoStatus DriverProbe::startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                                     usb::OverlappedRead& read) {
    const double start = wallSeconds();
    // A start that fails adds its CPU time but no wall time, since no entry is stored for it.
    CallTimer timer(*this, false);
    const usb::IoStatus started = real_.startRead(handle, buffer, length, read);
    if (started) {
        // The wait for this read is counted from here to its result (overlappedResult).
        std::lock_guard lock(mutex_);
        readStarts_[&read] = start;
    }
    return started;
}

void DriverProbe::cancelRead(usb::DeviceHandle handle, usb::OverlappedRead& read) {
    CallTimer timer(*this);
    real_.cancelRead(handle, read);
}

usb::IoStatus DriverProbe::overlappedResult(usb::DeviceHandle handle, usb::OverlappedRead& read,
                                            std::uint32_t* transferred, bool wait) {
    std::uint32_t got = 0;
    const usb::IoStatus ok = real_.overlappedResult(handle, read, &got, wait);
    if (transferred != nullptr) *transferred = got;
    std::lock_guard lock(mutex_);
    // Erasing the entry keeps a read from adding a second interval and frees its address for the
    // next read.
    if (auto it = readStarts_.find(&read); it != readStarts_.end()) {
        deviceIntervals_.emplace_back(it->second, wallSeconds());
        readStarts_.erase(it);
    }
    if (ok) totals_.readBytes += got;
    return ok;
}

}  // namespace rmspi::bench
