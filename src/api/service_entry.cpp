// The TestEntry export: service requests, with a scanner opened just for the call when none is.
#include <array>
#include <cstdint>
#include <cstring>

#include "api/export_guard.h"
#include "api/firmware_check.h"
#include "api/scanner_state.h"
#include "protocol/command_set.h"
#include "rmspi.h"
#include "usb/device_access.h"

namespace rmspi::api {

namespace {

enum ServiceRequest : std::uint16_t {
    kRequestStayOpen = 1,
    kRequestMiscDefault = 5,
    kRequestMiscAlternate = 6,
    kRequestServiceQuery = 7,
    kRequestScanMode = 30,
    kRequestPlainRead = 31,
};

constexpr std::uint8_t kCodeMiscControl = 37;
constexpr std::uint8_t kCodeServiceQuery = 116;
constexpr std::uint8_t kMiscDefaultValue = 0;
constexpr std::uint8_t kMiscAlternateValue = 3;

void storeResult(bool result) {
    scanner.lastResult.store(result ? 1 : 0, std::memory_order_release);
}

// The service answer (reply byte 2) as the host sees it; every value not listed is 0.
constexpr std::array<std::uint8_t, 256> kServiceTranslation = [] {
    std::array<std::uint8_t, 256> table{};
    table[1] = 1;
    table[16] = 1;
    table[2] = 2;
    table[20] = 2;
    table[17] = 16;
    table[18] = 4;
    table[24] = 8;
    return table;
}();

bool miscControl(std::uint8_t value) {
    scanner.deviceReply[0] = value;
    return protocol::ProcessCommandMiscControl(nullptr, 0, scanner.deviceHandle, scanner.portType,
                                               kCodeMiscControl, scanner.deviceReply.data(),
                                               scanner.deviceReply.data());
}

void serviceQuery(std::uint8_t* answer) {
    storeResult(protocol::SendRepeatedCommand(scanner.deviceHandle, kCodeServiceQuery,
                                              scanner.deviceReply.data()));
    // Done even after a failed query: the block then still holds the request's 0 there.
    *answer = kServiceTranslation[scanner.deviceReply[2]];
}

std::int32_t serviceEntry(std::int32_t request, void* data) {
    const auto code = static_cast<std::uint16_t>(request & 0xFFFF);
    // These two need their data: without it the call is refused before it touches anything.
    if ((code == kRequestServiceQuery || code == kRequestScanMode) && data == nullptr) return 0;

    scanner.forceCalibration = 1;
    bool openedHere = false;
    if (scanner.deviceHandle == usb::kInvalidHandle) {
        if (openFirstListedScanner() != ReconnectOutcome::Opened) return 0;
        openedHere = true;
        // The driver flag is neither read nor written on this path.
        storeResult(downloadFirmware(scanner.deviceHandle));
    }

    switch (code) {
    case kRequestStayOpen:
        return 1;
    case kRequestMiscDefault:
        storeResult(miscControl(kMiscDefaultValue));
        break;
    case kRequestMiscAlternate:
        miscControl(kMiscAlternateValue);
        storeResult(true);
        break;
    case kRequestServiceQuery:
        serviceQuery(static_cast<std::uint8_t*>(data));
        break;
    case kRequestScanMode:
        std::memcpy(&scanner.serviceScanMode, data, sizeof scanner.serviceScanMode);
        break;
    case kRequestPlainRead:
        if (data == nullptr) {
            scanner.plainReadMode = 0;
        } else {
            scanner.plainReadPhase = *static_cast<const std::int8_t*>(data);
            scanner.plainReadMode = 1;
        }
        break;
    default:
        break;
    }

    if (openedHere) {
        storeResult(usb::CloseScanner(scanner.deviceHandle, scanner.portType));
        scanner.deviceHandle = usb::kInvalidHandle;
    }
    return scanner.lastResult.load(std::memory_order_acquire);
}

}  // namespace

}  // namespace rmspi::api

extern "C" RMSPI_API std::int32_t RMSPI_CALL TestEntry(std::int32_t request, void* data) {
    return rmspi::api::guardExport(
        [request, data] { return rmspi::api::serviceEntry(request, data); });
}
