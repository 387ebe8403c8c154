// The TestEntry export: service requests, with a scanner opened just for the call when none is.
#include <array>
#include <cstdint>
#include <cstring>

#include "api/call_log.h"
#include "api/export_guard.h"
#include "api/firmware_check.h"
#include "state/operation_result.h"
#include "state/scanner_state.h"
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
    scanner.session.deviceReply[0] = value;
    return protocol::ProcessCommandMiscControl(scanner.session.target(), kCodeMiscControl,
                                               scanner.session.deviceReply.data(),
                                               scanner.session.deviceReply.data());
}

void serviceQuery(std::uint8_t* answer, OperationResult& result) {
    result.store(protocol::SendRepeatedCommand(scanner.session.target(), kCodeServiceQuery,
                                              scanner.session.deviceReply.data()));
    // Done even after a failed query: the block then still holds the request's 0 there.
    *answer = kServiceTranslation[scanner.session.deviceReply[2]];
}

std::int32_t serviceEntry(std::int32_t request, void* data) {
    const auto code = static_cast<std::uint16_t>(request & 0xFFFF);
    // These two need their data: without it the call is refused before it touches anything.
    if ((code == kRequestServiceQuery || code == kRequestScanMode) && data == nullptr) return 0;

    scanner.session.forceCalibration.store(1, std::memory_order_relaxed);
    OperationResult result = OperationResult::ofLatestExport();
    bool openedHere = false;
    if (scanner.session.deviceHandle == usb::kInvalidHandle) {
        if (openFirstListedScanner() != ReconnectOutcome::Opened) return 0;
        openedHere = true;
        // The driver flag is neither read nor written on this path.
        result.store(downloadFirmware(scanner.session.deviceHandle));
    }

    switch (code) {
    case kRequestStayOpen:
        return 1;
    case kRequestMiscDefault:
        result.store(miscControl(kMiscDefaultValue));
        break;
    case kRequestMiscAlternate:
        miscControl(kMiscAlternateValue);
        result.store(true);
        break;
    case kRequestServiceQuery:
        serviceQuery(static_cast<std::uint8_t*>(data), result);
        break;
    case kRequestScanMode:
        std::memcpy(&scanner.session.serviceScanMode, data, sizeof scanner.session.serviceScanMode);
        break;
    case kRequestPlainRead:
        if (data == nullptr) {
            scanner.session.plainReadMode.store(0, std::memory_order_release);
        } else {
            // The phase first: a thread that sees the mode set sees this phase with it.
            scanner.session.plainReadPhase.store(*static_cast<const std::int8_t*>(data),
                                         std::memory_order_relaxed);
            scanner.session.plainReadMode.store(1, std::memory_order_release);
        }
        break;
    default:
        break;
    }

    if (openedHere) {
        result.store(usb::CloseScanner(scanner.session.deviceHandle, scanner.session.portType));
        scanner.session.deviceHandle = usb::kInvalidHandle;
    }
    return result.value();
}

}  // namespace

}  // namespace rmspi::api

extern "C" RMSPI_API std::int32_t RMSPI_CALL TestEntry(std::int32_t request, void* data) {
    rmspi::api::TestEntryCall call{request, data != nullptr};
    return rmspi::api::loggedExport(
        "TestEntry", &call, [request, data] { return rmspi::api::serviceEntry(request, data); });
}
