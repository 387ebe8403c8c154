// The session with the scanner: its connection, what the library has learnt of it, and the
// service fields. Lives as long as the library is loaded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "protocol/control_exchange.h"
#include "protocol/front_end.h"
#include "state/scan_limits.h"
#include "usb/kernel_driver.h"

namespace rmspi {

// A front end and exposure as a scan sends them: offsets and gain codes, and the exposure
// (start 4, the calibrated stops).
struct FrontEndValues {
    protocol::FrontEnd frontEnd = protocol::kInitialFrontEnd;
    protocol::Exposure exposure = protocol::exposureWithStops(0, 0, 0);
};

// The exports run on the host's thread one at a time (rmspi.h); the fields below are that
// thread's, except where a field says who else may touch it.
struct Session {
    // Connection and service.
    usb::DeviceHandle deviceHandle = usb::kInvalidHandle;
    std::uint32_t portType = protocol::kKernelDriverPort;
    std::uint32_t openRetryCount = 1;
    // The result of the latest device operation: written by the host's calls and by the
    // acquisition thread after every line.
    std::atomic<std::int32_t> lastResult{0};
    // The result of the latest device operation an export ran: what an export that runs none
    // answers with, so that it never hands the host the acquisition thread's value (see
    // OperationResult). Atomic: a host may call the service and status exports from a thread
    // of its own while another of its threads scans.
    std::atomic<std::int32_t> exportResult{0};
    std::uint32_t calibrationDue = 1;
    // Set by the service entry, which a host may call from another thread during a scan.
    std::atomic<std::uint8_t> forceCalibration{0};
    std::uint16_t serviceScanMode = 0;
    // Set by the service entry at any time, read by the acquisition thread.
    std::atomic<std::uint32_t> plainReadMode{0};
    std::atomic<std::int16_t> plainReadPhase{0};
    std::array<std::uint8_t, 64> deviceReply{};
    std::array<std::uint8_t, 96> deviceInfoText{};
    std::array<std::uint32_t, kMaxDevices> deviceIndexList{};
    std::uint32_t deviceIndexCount = 0;  // entries of deviceIndexList filled by the last listing

    // Calibration results. `frontEnd` is what the next scan sends: a calibration run's values
    // (the adapter's run writes its own over the flatbed's), put back to the flatbed's own
    // (`flatbedCalibration`, kept after every successful flatbed run) before a flatbed scan,
    // so that it never scans with the adapter's lamp settings. `captureExposure` is the
    // exposure every calibration capture sends: the latest run's, whatever became of it.
    FrontEndValues frontEnd;
    FrontEndValues flatbedCalibration;
    bool flatbedCalibrationKept = false;
    protocol::Exposure captureExposure = protocol::exposureWithStops(325, 325, 325);
    // Read by the latest front-end calibration run (FACTOR, RAWDATA).
    std::uint16_t shadingFactor = 100;
    std::uint16_t rawDataMode = 0;

    // Where the session's commands go: no owner window, report mode 0, the open device, and
    // the cancel of the work they belong to (none outside a scan).
    protocol::CommandTarget target(const usb::CancelToken* cancel = nullptr) const {
        return {nullptr, 0, deviceHandle, portType, cancel};
    }
};

}  // namespace rmspi
