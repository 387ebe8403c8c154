// A kernel-driver decorator for benchmarks: what the device cost the calling threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>
#include <mutex>

#include "usb/kernel_driver.h"

namespace rmspi::bench {

// Forwards every call to the real backend and keeps account of, per call: the calling
// thread's CPU time spent inside the backend (the device model renders raw lines there, so
// this is the device's work, not the library's), the wall time inside calls plus the wall
// time from the start of each read until its result is taken (time the host waits for the
// device), the bytes of completed reads, and the start and end-scan commands. Install with
// rmspi::testing::setKernelDriver(&probe) while no device is open.
class DriverProbe final : public usb::KernelDriver {
public:
    explicit DriverProbe(usb::KernelDriver& real) : real_(real) {}

    struct Totals {
        double modelCpuSeconds = 0;   // calling threads' CPU inside the backend
        double deviceWallSeconds = 0; // inside calls or waiting for reads (overlaps once)
        std::uint64_t readBytes = 0;  // bytes of reads that completed successfully
        std::uint32_t starts = 0;     // start-scan commands (67)
        std::uint32_t ends = 0;       // end-scan commands (66)
    };
    Totals totals() const;
    void reset();

    usb::EnumStatus interfacePath(std::uint32_t member, std::string& path) override;
    usb::DeviceHandle open(const std::string& path, bool overlapped) override;
    bool close(usb::DeviceHandle handle) override;
    usb::IoStatus ioControl(usb::DeviceHandle handle, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned) override;
    usb::IoStatus startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                            usb::OverlappedRead& read) override;
    void cancelRead(usb::DeviceHandle handle, usb::OverlappedRead& read) override;
    usb::IoStatus overlappedResult(usb::DeviceHandle handle, usb::OverlappedRead& read,
                                   std::uint32_t* transferred, bool wait) override;

private:
    // Measures one forwarded call.
    class CallTimer;

    usb::KernelDriver& real_;
    mutable std::mutex mutex_;
    Totals totals_;
    std::map<const usb::OverlappedRead*, double> readStarts_;  // reads whose result is not taken
    std::vector<std::pair<double, double>> deviceIntervals_;   // wall intervals of device time
};

// Seconds on the calling thread's CPU clock, and on the monotonic clock.
double threadCpuSeconds();
double wallSeconds();

}  // namespace rmspi::bench
