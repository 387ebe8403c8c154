// The records' fields in the session log.
#include "api/call_log.h"

#include "calibration/settings.h"
#include "state/scanner_state.h"

namespace rmspi::api {

namespace {
// The record carries the gamma table as a bare pointer with no length, so its size is fixed here:
// three sections of 256 entries, 768 in all, or 1536 bytes of 16-bit values in the log.
constexpr std::size_t kGammaEntries = 768;
// The one text length at which the device text is logged; it serves both as the test and as the
// number of bytes read.
constexpr std::size_t kDeviceTextBytes = 96;
}  // namespace

void startConfiguredLog() { diagnostics::startAsConfigured(calibration::SettingsFilePath, calibration::kSettingsSection); }

// Keeps a call without a record within the same overload set; its event gains no fields.
void recordFields(diagnostics::Event&, const NoRecord&, bool) {}

// The pointer is logged only as present (1) or null (0), so neither its address nor what it points
// to reaches the log.
void recordFields(diagnostics::Event& event, const TestEntryCall& record, bool) {
    event.signedNumber("request", record.request).number("data", record.data ? 1 : 0);
}

void recordFields(diagnostics::Event& event, const RmspiVersionInfo& record, bool) {
    event.number("status", record.status).number("major", record.major).number("minor", record.minor);
}

// On the way in only the status is logged: the other fields, the text pointer among them, are left
// unread until the call has returned.
void recordFields(diagnostics::Event& event, const RmspiDeviceInfo& record, bool incoming) {
    if (incoming) {
        event.number("status", record.status);
        return;
    }
    event.number("status", record.status)
        .number("word2", record.word2)
        .number("word4", record.word4)
        .number("word6", record.word6)
        .number("textLength", record.textLength)
        .bytes("bytes", record.bytes, sizeof record.bytes);
    // The pointer is followed only when the record states exactly the expected length. With 95 or
    // 97 the log shows textLength but no text.
    if (record.text != nullptr && record.textLength == kDeviceTextBytes) event.bytes("text", record.text, kDeviceTextBytes);
}

void recordFields(diagnostics::Event& event, const RmspiGammaInfo& record, bool) {
    event.number("status", record.status)
        .number("colourMode", record.colourMode)
        .number("bitsIn", record.bitsIn)
        .number("bitsOut", record.bitsOut);
}

void recordFields(diagnostics::Event& event, const RmspiDeviceStatus& record, bool) {
    event.number("status", record.status).bytes("reserved", record.reserved, sizeof record.reserved);
}

void recordFields(diagnostics::Event& event, const RmspiKeyStatus& record, bool) {
    event.number("key", record.key);
}

void recordFields(diagnostics::Event& event, const RmspiPowerControl& record, bool) {
    event.number("status", record.status).number("request", record.request);
}

void recordFields(diagnostics::Event& event, const RmspiStatusRecord& record, bool) {
    event.number("status", record.status);
}

void recordFields(diagnostics::Event& event, const RmspiScanParameters& record, bool incoming) {
    event.number("status", record.status)
        .number("left", record.left)
        .number("top", record.top)
        .number("right", record.right)
        .number("bottom", record.bottom)
        .number("resolution", record.resolution)
        .number("colourMode", record.colourMode)
        .number("threshold", record.threshold)
        .number("windowFlag", record.windowFlag)
        .number("source", record.source);
    // The host's table, which the call reads (and the log holds once).
    if (incoming && record.gammaTable != nullptr)
        event.bytes("gamma", record.gammaTable, kGammaEntries * sizeof(std::uint16_t));
}

void recordFields(diagnostics::Event& event, const RmspiScanGeometry& record, bool) {
    event.number("status", record.status)
        .number("resolutionX", record.resolutionX)
        .number("resolutionY", record.resolutionY)
        .number("bytesPerLine", record.bytesPerLine)
        .number("imageLines", record.imageLines);
}

void recordFields(diagnostics::Event& event, const RmspiStartScan& record, bool) {
    event.number("status", record.status).number("progress", record.progress != nullptr ? 1 : 0);
}

// The record holds no line size, so the buffer cannot be measured from it alone; recordDelivery
// adds the lines with a size supplied by its caller.
void recordFields(diagnostics::Event& event, const RmspiReadScannedData& record, bool) {
    event.number("status", record.status)
        .number("colourOrder", record.colourOrder)
        .number("linesWanted", record.linesWanted)
        .number("linesDelivered", record.linesDelivered);
}

std::uint32_t deliveryLineBytes() {
    // The lines a delivery writes are those of the run it reads (made from a plan that a later
    // SetParameters may have replaced since).
    if (const std::shared_ptr<ScanRun> run = scanner.currentRun()) return run->plan().bytesPerLine;
    // Without a run the current plan decides; with neither, the answer is 0 and recordDelivery
    // digests no bytes.
    const std::shared_ptr<const ScanPlan> plan = scanner.currentPlan();
    return plan ? plan->bytesPerLine : 0;
}

// Logs a digest in place of the image, so 64 lines of 3825 bytes, 244800 in all, become one
// number. bytesPerLine must be the size the lines were written with: a larger one would read past
// them. A null buffer adds no field, not even lineBytes.
void recordDelivery(diagnostics::Event& event, const RmspiReadScannedData& record,
                    std::uint32_t bytesPerLine) {
    if (record.buffer == nullptr) return;
    const std::size_t bytes = std::size_t{record.linesDelivered} * bytesPerLine;
    event.number("lineBytes", bytesPerLine).hexNumber("lines", diagnostics::digest(record.buffer, bytes));
}

}  // namespace rmspi::api
