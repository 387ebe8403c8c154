// Fuzz target: the scanner's replies and bulk data, while the library opens the scanner,
// asks its device and service information, and runs a small scan.
//
// Input: byte 0 chooses the scan (bits 0-1 the colour mode, bit 2 the transparency adapter,
// bit 3 a service query first), bytes 1-2 (little-endian) the length of the control stream
// that follows them; the rest is the bulk stream (FuzzDevice documents both).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_device.h"
#include "fuzz_support.h"
#include "rmspi.h"
#include "testing/test_hooks.h"

namespace {

using rmspi::fuzz::ByteStream;

constexpr std::uint16_t kModes[4] = {RmspiModeLineart, RmspiModeGrey8, RmspiModeColour24,
                                     RmspiModeColour48};
// Host lines asked of the scan at most: a scan of the small window has fewer.
constexpr std::uint32_t kMaxLines = 64;

rmspi::fuzz::FuzzDevice& device() {
    static rmspi::fuzz::FuzzDevice instance;
    return instance;
}

void scan(std::uint8_t choice) {
    RmspiScanParameters parameters{};
    // A window of 1/10 inch square at 50 dpi: five lines of five pixels.
    parameters.left = 30;
    parameters.top = 30;
    parameters.right = 60;
    parameters.bottom = 60;
    parameters.resolution = 50;
    parameters.colourMode = kModes[choice & 3];
    parameters.threshold = 128;
    parameters.source = (choice & 4) ? 1 : 0;
    if (SetParameters(&parameters) == 0) return;
    RmspiScanGeometry geometry{};
    (void)GetParameters(&geometry);
    RmspiStartScan start{};
    if (StartScan(&start) == 0) return;
    const std::uint32_t imageLines = geometry.imageLines;  // a packed field: copied, not bound
    const std::uint32_t lines = std::min(imageLines, kMaxLines);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(geometry.bytesPerLine) * 2);
    for (std::uint32_t done = 0; done < lines;) {
        RmspiReadScannedData read{};
        read.linesWanted = static_cast<std::uint16_t>(std::min<std::uint32_t>(2, lines - done));
        read.buffer = buffer.data();
        if (ReadScannedData(&read) == 0 || read.linesDelivered == 0) break;
        done += read.linesDelivered;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rmspi::fuzz::useBuildEnvironment();
    rmspi::testing::setKernelDriver(&device());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t choice = data[0];
    const std::size_t controlLength = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
    device().reset(ByteStream(data + 3, controlLength),
                   ByteStream(data + 3 + controlLength, size - 3 - controlLength));
    if (_Open() != 0) {
        RmspiDeviceInfo info{};
        (void)GetDeviceInfo(&info);
        if (choice & 8) {
            std::uint8_t answer = 0;
            (void)TestEntry(7, &answer);
        }
        scan(choice);
    }
    rmspi::fuzz::endScan();
    return 0;
}
