// A kernel-driver backend that plays a session log back: it answers the library's calls with
// what the log recorded, in the log's order, and notes the first call that departs from it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "diagnostics/session_log_parser.h"
#include "usb/kernel_driver.h"

namespace rmspi::usb {

class ReplayDriver final : public KernelDriver {
public:
    explicit ReplayDriver(diagnostics::SessionLog log);
    ~ReplayDriver() override;

    EnumStatus interfacePath(std::uint32_t member, std::string& path) override;
    DeviceHandle open(const std::string& path, bool overlapped) override;
    bool close(DeviceHandle handle) override;
    IoStatus ioControl(DeviceHandle handle, std::uint32_t code, const void* in,
                       std::uint32_t inLength, void* out, std::uint32_t outLength,
                       std::uint32_t* bytesReturned) override;
    IoStatus startRead(DeviceHandle handle, void* buffer, std::uint32_t length,
                       OverlappedRead& read) override;
    void cancelRead(DeviceHandle handle, OverlappedRead& read) override;
    IoStatus overlappedResult(DeviceHandle handle, OverlappedRead& read,
                              std::uint32_t* transferred, bool wait) override;

    // The first departure from the log ("" while there is none): the log's line, what it
    // holds and what the library asked for. From then on every call fails.
    std::string departure() const;
    // Writes the departure to standard error as well when it happens.
    void announceDepartures();
    // Device calls of the log not yet asked for.
    std::size_t callsLeft() const;
    // Those of them that are not reads a thread had started ahead of a stop: how far an
    // acquisition thread reads ahead before the host stops its scan is a matter of timing,
    // anything else the library did not ask for is a departure. Each described by its line.
    std::vector<std::string> callsLeftBesideReadsAhead() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The backend of RMSPI_REPLAY=FILE: the log at FILE played back, its departure written to
// standard error as it happens. A log that cannot be read says why there, and plays as an
// empty one (the first call departs).
KernelDriver& replayKernelDriver(const std::string& path);

}  // namespace rmspi::usb
