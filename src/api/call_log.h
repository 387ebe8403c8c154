// The host's calls in the session log: each export's record as it came in, and its result,
// status and record as they went back.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "api/export_guard.h"
#include "diagnostics/session_log.h"
#include "rmspi.h"

namespace rmspi::api {

// The fields of each record, as the log writes them. `incoming`: the record as the host
// passed it in (fields the library only writes, such as addresses it fills, are left out).
void recordFields(diagnostics::Event& event, const RmspiVersionInfo& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiDeviceInfo& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiGammaInfo& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiDeviceStatus& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiKeyStatus& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiPowerControl& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiStatusRecord& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiScanParameters& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiScanGeometry& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiStartScan& record, bool incoming);
void recordFields(diagnostics::Event& event, const RmspiReadScannedData& record, bool incoming);

// The exports without a record (_Open, _Close), and TestEntry's arguments.
struct NoRecord {};
struct TestEntryCall {
    std::int32_t request;
    bool data;
};
void recordFields(diagnostics::Event& event, const NoRecord& record, bool incoming);
void recordFields(diagnostics::Event& event, const TestEntryCall& record, bool incoming);

// Starts the log the user configured, the first time any export runs.
void startConfiguredLog();

// What ReadScannedData delivered: the digest of its lines (bytesPerLine from before the call).
void recordDelivery(diagnostics::Event& event, const RmspiReadScannedData& record,
                    std::uint32_t bytesPerLine);
std::uint32_t deliveryLineBytes();

template <typename Record>
void recordCall(const char* name, const Record* record) {
    diagnostics::Event event("call");
    event.text("name", name);
    if (record == nullptr)
        event.number("null", 1);
    else
        recordFields(event, *record, true);
    event.submit();
}

// Runs an export's body as guardExport does; with a session log running, records the call
// and its outcome and writes the log out on the host's thread.
template <typename Record, typename Body>
std::int32_t loggedExport(const char* name, Record* record, Body&& body) noexcept {
    startConfiguredLog();
    if (!diagnostics::logging()) return guardExport(std::forward<Body>(body));
    std::uint32_t lineBytes = 0;
    try {
        if constexpr (std::is_same_v<Record, RmspiReadScannedData>) lineBytes = deliveryLineBytes();
        recordCall(name, record);
    } catch (...) {
        // The log could not be fed (memory): the call runs as without one.
    }
    const std::int32_t result = guardExport(std::forward<Body>(body));
    try {
        diagnostics::Event event("return");
        event.text("name", name).signedNumber("result", result);
        if (record != nullptr) {
            recordFields(event, *record, false);
            if constexpr (std::is_same_v<Record, RmspiReadScannedData>)
                recordDelivery(event, *record, lineBytes);
        }
        event.submit();
        diagnostics::drain();
    } catch (...) {
    }
    return result;
}

}  // namespace rmspi::api
