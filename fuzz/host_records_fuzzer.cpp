// Fuzz target: the host records of every export, in any order and with any field values,
// against a scanner that answers like a healthy one.
//
// Input: a sequence of calls, each one selector byte (which export; bit 7 set passes a null
// record) followed by the bytes of its record as the host would lay them out. Address fields
// are not taken from the input: the harness supplies what a correct host would (a gamma
// table, a progress routine, a buffer of linesWanted x bytesPerLine bytes), chosen by flag
// bytes of the input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_device.h"
#include "fuzz_support.h"
#include "rmspi.h"
#include "testing/test_hooks.h"

namespace {

using rmspi::fuzz::ByteStream;

// Calls per input and scans per input: enough for any order of the exports, few enough that
// one input stays quick.
constexpr int kMaxCalls = 48;
constexpr int kMaxScans = 2;
// A host buffer is never larger than this; linesWanted is lowered to fit.
constexpr std::size_t kMaxBufferBytes = 4u << 20;

rmspi::fuzz::FuzzDevice& device() {
    static rmspi::fuzz::FuzzDevice instance;
    return instance;
}

// The host's gamma table: it must live until StopScan, so it is the harness's, not a call's.
std::array<std::uint16_t, 768> gammaTable;
std::int32_t cancelAtLines = 0;
// Where ReadScannedData delivers lines (see readScannedData).
std::array<std::uint8_t, kMaxBufferBytes> hostBuffer;

std::int32_t progress(std::int32_t linesDelivered) {
    return cancelAtLines != 0 && linesDelivered >= cancelAtLines ? 0 : 1;
}

template <typename Record>
Record take(ByteStream& in) {
    Record record{};
    std::uint8_t bytes[sizeof(Record)] = {};
    in.take(bytes, sizeof bytes);
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

template <typename Record, typename Call>
void callWith(Record record, bool null, Call call) {
    (void)call(null ? nullptr : &record);
}

void readScannedData(ByteStream& in, bool null) {
    RmspiReadScannedData record{};
    record.status = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
    record.colourOrder = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
    record.linesWanted = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
    if (null) {
        (void)ReadScannedData(nullptr);
        return;
    }
    // A correct host sizes its buffer from GetParameters.
    RmspiScanGeometry geometry{};
    (void)GetParameters(&geometry);
    const std::size_t line = geometry.bytesPerLine;
    if (line > 0 && static_cast<std::size_t>(record.linesWanted) * line > kMaxBufferBytes)
        record.linesWanted = static_cast<std::uint16_t>(kMaxBufferBytes / line);
    // The buffer ends where the harness's block ends, so a line written past it lands in the
    // block's redzone; one block for every call spares a fresh, page-faulted allocation of up
    // to 4 MB per call, which was the larger part of an execution.
    const std::size_t bytes = static_cast<std::size_t>(record.linesWanted) * line;
    record.buffer = bytes == 0 ? nullptr : hostBuffer.data() + hostBuffer.size() - bytes;
    (void)ReadScannedData(&record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rmspi::fuzz::useBuildEnvironment();
    rmspi::testing::setKernelDriver(&device());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    device().reset(ByteStream{}, ByteStream{});
    // Every execution starts with the scanner open and idle; the input may close it.
    (void)_Open();
    ByteStream in(data, size);
    int scans = 0;
    for (int call = 0; call < kMaxCalls && !in.empty(); ++call) {
        const std::uint8_t selector = in.byte();
        const bool null = (selector & 0x80) != 0;
        switch ((selector & 0x7F) % 15) {
        case 0: (void)_Open(); break;
        case 1: (void)_Close(); break;
        case 2: callWith(take<RmspiVersionInfo>(in), null, GetVersionInfo); break;
        case 3: callWith(take<RmspiDeviceInfo>(in), null, GetDeviceInfo); break;
        case 4: callWith(take<RmspiGammaInfo>(in), null, GetGammaInfo); break;
        case 5: callWith(take<RmspiDeviceStatus>(in), null, GetDeviceStatus); break;
        case 6: callWith(take<RmspiKeyStatus>(in), null, GetKeyStatus); break;
        case 7: callWith(take<RmspiPowerControl>(in), null, PowerControl); break;
        case 8: callWith(take<RmspiStatusRecord>(in), null, CarriageHome); break;
        case 9: {
            auto record = take<RmspiScanParameters>(in);
            const std::uint8_t gamma = in.byte();
            record.gammaTable = nullptr;
            if (gamma & 1) {
                for (std::size_t i = 0; i < gammaTable.size(); ++i)
                    gammaTable[i] = static_cast<std::uint16_t>((i & 0xFF) ^ (gamma >> 1) * i);
                record.gammaTable = gammaTable.data();
            }
            callWith(record, null, SetParameters);
            break;
        }
        case 10: callWith(take<RmspiScanGeometry>(in), null, GetParameters); break;
        case 11: {
            auto record = take<RmspiStartScan>(in);
            const std::uint8_t routine = in.byte();
            record.progress = (routine & 1) ? progress : nullptr;
            cancelAtLines = routine >> 1;
            if (scans++ < kMaxScans) callWith(record, null, StartScan);
            break;
        }
        case 12: readScannedData(in, null); break;
        case 13: callWith(take<RmspiStatusRecord>(in), null, StopScan); break;
        case 14: {
            const auto request = take<std::int32_t>(in);
            std::array<std::uint8_t, 8> value{};
            in.take(value.data(), value.size());
            (void)TestEntry(request, null ? nullptr : value.data());
            break;
        }
        }
    }
    rmspi::fuzz::endScan();
    return 0;
}
