// The _Open and _Close exports: connecting to the scanner with its firmware running, and letting go.
#include <cstdint>

#include "api/call_log.h"
#include "api/export_guard.h"
#include "api/firmware_check.h"
#include "api/scan_stop.h"
#include "state/operation_result.h"
#include "state/spare_block.h"
#include "state/scanner_state.h"
#include "platform/platform.h"
#include "rmspi.h"
#include "usb/device_access.h"

namespace rmspi::api {

namespace {

constexpr int kOpenTries = 30;
// A scanner that was just plugged in may need a moment before its pipe opens.
constexpr std::uint32_t kOpenRetryPauseMs = 100;

void storeResult(bool result) {
    OperationResult::record(result);
}

// A scan not yet stopped is stopped as StopScan stops it before its pipe goes: its thread
// must never use a handle value that the system may by then have given to another object of
// the host.
void stopUnstoppedScan() { (void)stopScanRun(true); }

// Closes the pipe in scanner.session.deviceHandle when there is one; returns the close's result.
bool closeHeldPipe() {
    const bool closed = usb::CloseScanner(scanner.session.deviceHandle, scanner.session.portType);
    scanner.session.deviceHandle = usb::kInvalidHandle;
    return closed;
}

std::int32_t openScanner() {
    std::uint32_t retries = scanner.session.openRetryCount;
    usb::AccessRetryCount(0, &retries);
    // Opening again while open replaces the pipe; the old one is closed, not leaked.
    stopUnstoppedScan();
    if (scanner.session.deviceHandle != usb::kInvalidHandle) closeHeldPipe();

    usb::DeviceHandle handle = usb::kInvalidHandle;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        handle = usb::OpenDataPipe(scanner.session.portType, usb::kPortAddress, 0, 1);
        if (handle != usb::kInvalidHandle) break;
        platform::sleepMs(kOpenRetryPauseMs);
    }
    if (handle == usb::kInvalidHandle) {
        storeResult(false);
        return 0;
    }
    scanner.session.deviceHandle = handle;

    bool result = false;
    if (!checkFirmwareOnOpen(handle, &result)) {
        closeHeldPipe();
        storeResult(false);
        return 0;
    }
    // The pipe stays open even when R is 0 (a failed flag read or flag write after a good
    // firmware check): GetDeviceStatus then reports the scanner open.
    storeResult(result);
    return result ? 1 : 0;
}

std::int32_t closeScanner() {
    // With no scanner open, the result of the latest device operation is the result.
    OperationResult result = OperationResult::ofLatestExport();
    stopUnstoppedScan();
    // The session's scans are over: the memory kept for the next scan goes back to the heap.
    ReleaseSpareBlocks();
    if (scanner.session.deviceHandle != usb::kInvalidHandle) result.store(closeHeldPipe());
    return result.value();
}

}  // namespace

}  // namespace rmspi::api

extern "C" RMSPI_API std::int32_t RMSPI_CALL _Open(void) {
    return rmspi::api::loggedExport("_Open", static_cast<rmspi::api::NoRecord*>(nullptr),
                                     rmspi::api::openScanner);
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL _Close(void) {
    return rmspi::api::loggedExport("_Close", static_cast<rmspi::api::NoRecord*>(nullptr),
                                     rmspi::api::closeScanner);
}
