// The query exports and one-shot commands: version, device info, gamma info, status, keys, power, carriage home.
#include <charconv>
#include <cstdint>

#include "api/call_log.h"
#include "state/operation_result.h"
#include "state/scanner_state.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "rmspi.h"

namespace rmspi::api {

namespace {

constexpr std::uint8_t kVersionMajor = 2;
constexpr std::uint8_t kVersionMinor = 4;
constexpr std::uint8_t kCodePower = 16;
constexpr std::uint8_t kCodeCarriageHome = 18;
constexpr std::uint8_t kCodeCarriageHomeFinish = 36;
constexpr std::uint8_t kCodeDeviceInfo = 115;
constexpr std::uint32_t kPowerRequest = 1;
// The power command needs a moment before the scanner takes the next one.
constexpr std::uint32_t kPowerPauseMs = 50;
// The version text starts after 32 bytes that stay zero.
constexpr std::size_t kVersionTextOffset = 32;
constexpr std::uint8_t kGammaBits = 8;

// A user command with deviceReply as its 64 argument bytes and as its reply buffer.
bool sendWithDeviceReply(std::uint8_t code) {
    auto& area = scanner.session.deviceReply;
    return protocol::ProcessCommandSendUserCommand(scanner.session.target(), code, area, area);
}

// Writes the decimal form of `value` and a terminating zero at `offset` of the text block.
void writeDecimal(std::size_t offset, std::uint8_t value) {
    auto& text = scanner.session.deviceInfoText;
    char* const first = reinterpret_cast<char*>(text.data() + offset);
    char* const last = reinterpret_cast<char*>(text.data() + text.size());
    const auto written = std::to_chars(first, last - 1, value);
    *written.ptr = '\0';
}

// The version text: each value written one byte after the previous one, so that a value of
// ten or more keeps only its first digit unless it comes last (the form hosts have shown).
void buildVersionText() {
    const auto& reply = scanner.session.deviceReply;  // reply byte n sits at deviceReply[n - 1]
    writeDecimal(kVersionTextOffset + 0, reply[2]);
    writeDecimal(kVersionTextOffset + 1, reply[1]);
    writeDecimal(kVersionTextOffset + 2, reply[4]);
    writeDecimal(kVersionTextOffset + 3, reply[3]);
}

}  // namespace

}  // namespace rmspi::api

using rmspi::scanner;
using rmspi::api::loggedExport;

extern "C" RMSPI_API std::int32_t RMSPI_CALL GetVersionInfo(RmspiVersionInfo* record) {
    return loggedExport("GetVersionInfo", record, [record]() -> std::int32_t {
        if (record == nullptr) return 0;
        record->major = rmspi::api::kVersionMajor;
        record->minor = rmspi::api::kVersionMinor;
        return 1;
    });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL GetDeviceInfo(RmspiDeviceInfo* record) {
    return loggedExport("GetDeviceInfo", record, [record]() -> std::int32_t {
        if (record == nullptr) return 0;
        // A failed query keeps the earlier reply; the text is built from whatever is there.
        rmspi::api::sendWithDeviceReply(rmspi::api::kCodeDeviceInfo);
        rmspi::api::buildVersionText();
        record->status = StatusOk;
        record->word2 = 2;
        record->word4 = 0;
        record->word6 = 0;
        record->textLength = static_cast<std::uint16_t>(scanner.session.deviceInfoText.size());
        record->text = scanner.session.deviceInfoText.data();
        const std::uint8_t bytes[8] = {0, 0, 1, 8, 8, 0, 0, 0};
        for (int i = 0; i < 8; ++i) record->bytes[i] = bytes[i];
        return 1;
    });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL GetGammaInfo(RmspiGammaInfo* record) {
    return loggedExport("GetGammaInfo", record, [record]() -> std::int32_t {
        if (record == nullptr) return 0;
        record->status = StatusOk;
        // The colour mode is read, but every mode has the same gamma depth.
        [[maybe_unused]] const std::uint16_t mode = record->colourMode;
        record->bitsIn = rmspi::api::kGammaBits;
        record->bitsOut = rmspi::api::kGammaBits;
        return 1;
    });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL GetDeviceStatus(RmspiDeviceStatus* record) {
    return loggedExport("GetDeviceStatus", record, [record]() -> std::int32_t {
        if (record == nullptr) return 0;
        record->status = scanner.session.deviceHandle == rmspi::usb::kInvalidHandle
                             ? static_cast<std::uint16_t>(StatusNotOpen)
                             : static_cast<std::uint16_t>(StatusOk);
        for (auto& byte : record->reserved) byte = 0;
        return 1;
    });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL GetKeyStatus(RmspiKeyStatus* record) {
    return loggedExport("GetKeyStatus", record, [record]() -> std::int32_t {
        if (record == nullptr) return 0;
        record->key = 0;
        return 1;
    });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL PowerControl(RmspiPowerControl* record) {
    return loggedExport("PowerControl", record, [record]() -> std::int32_t {
        if (record == nullptr) return 0;
        if (record->request == rmspi::api::kPowerRequest) {
            rmspi::api::sendWithDeviceReply(rmspi::api::kCodePower);
            rmspi::platform::sleepMs(rmspi::api::kPowerPauseMs);
        }
        record->status = StatusOk;
        return 1;
    });
}

extern "C" RMSPI_API std::int32_t RMSPI_CALL CarriageHome(RmspiStatusRecord* record) {
    return loggedExport("CarriageHome", record, [record]() -> std::int32_t {
        if (record == nullptr) return 0;
        record->status = StatusOk;
        // The second command goes out whatever the first one answered.
        rmspi::OperationResult result(0);
        result.store(rmspi::api::sendWithDeviceReply(rmspi::api::kCodeCarriageHome));
        result.store(rmspi::api::sendWithDeviceReply(rmspi::api::kCodeCarriageHomeFinish));
        return result.value();
    });
}
