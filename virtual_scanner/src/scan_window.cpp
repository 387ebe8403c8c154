// Checks scan windows and selects the pixels and lines a scan delivers.
#include "scan_window.h"

#include <cstring>

namespace vscan {

namespace {

// Pixels of one packet of a raw line as the sensor clocks it out.
constexpr std::size_t kPacketPixels = 64;

std::uint16_t le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

void putLe16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

ScanWindow ScanWindow::fromRequest(const std::uint8_t* r) {
    ScanWindow w;
    w.yOrigin = le16(r + 2);
    w.spannedLines = le16(r + 4);
    w.xOrigin = le16(r + 6);
    w.sensorPixels = le16(r + 8);
    w.format = le16(r + 10);
    w.xResolution = le16(r + 12);
    w.packets = le16(r + 14);
    w.lineBytes = le16(r + 16);
    w.rawLines = le16(r + 18);
    w.flags20 = r[20];
    w.flags21 = r[21];
    w.yResolution = le16(r + 22);
    w.tail = le16(r + 24);
    return w;
}

std::array<std::uint8_t, 64> ScanWindow::toRequest() const {
    std::array<std::uint8_t, 64> r{};
    r[0] = 32;
    r[1] = 1;
    putLe16(&r[2], yOrigin);
    putLe16(&r[4], spannedLines);
    putLe16(&r[6], xOrigin);
    putLe16(&r[8], sensorPixels);
    putLe16(&r[10], format);
    putLe16(&r[12], xResolution);
    putLe16(&r[14], packets);
    putLe16(&r[16], lineBytes);
    putLe16(&r[18], rawLines);
    r[20] = flags20;
    r[21] = flags21;
    putLe16(&r[22], yResolution);
    putLe16(&r[24], tail);
    return r;
}

std::vector<std::uint32_t> selectedPixelOffsets(std::uint32_t xResolution, std::uint32_t linePixels,
                                                std::uint32_t* span) {
    std::vector<std::uint32_t> offsets;
    offsets.reserve(linePixels);
    std::uint32_t accumulator = kBaseResolution - xResolution;
    std::uint32_t p = 0;
    while (offsets.size() < linePixels) {
        accumulator += xResolution;
        ++p;
        if (accumulator >= static_cast<std::uint32_t>(kBaseResolution)) {
            accumulator -= kBaseResolution;
            offsets.push_back(p - 1);
        } else if (offsets.size() + 1 == linePixels) {
            offsets.push_back(p - 1);
        }
    }
    if (span != nullptr) *span = p;
    return offsets;
}

std::string windowProblem(const ScanWindow& w) {
    const int code = w.colourCode();
    if (code != 2 && code != 4) {
        // Appended piece by piece: GCC 12 warns falsely about "literal" + std::string&& here.
        std::string problem = "colour code ";
        problem += std::to_string(code);
        problem += " is neither 2 nor 4";
        return problem;
    }
    // 8 bits per sample: bit 7 set, bits 3, 4 and 6 clear.
    if ((w.format & 0xD8) != 0x80) return "sample format is not 8 bits";
    if (w.xResolution < 1 || w.xResolution > kBaseResolution) return "x resolution outside 1..600";
    if (w.yResolution < 1 || w.yResolution > kBaseResolution) return "y resolution outside 1..600";
    if (w.lineBytes < 1 || w.lineBytes > kSensorPixels) return "line bytes outside 1..5184";
    const std::uint32_t m = static_cast<std::uint32_t>(w.colours());
    if (w.packets != (w.lineBytes * m) / 64) return "packets disagree with line bytes";
    if (w.rawLines % m != 0) return "raw line count is not a multiple of the colours";
    std::uint32_t span = 0;
    const std::vector<std::uint32_t> offsets = selectedPixelOffsets(w.xResolution, w.lineBytes, &span);
    if (w.sensorPixels != span) return "sensor pixels disagree with line pixels and x resolution";
    // The sensor clocks a line out in packets of 64 pixels: the last packet may run on past
    // the sensor's last pixel (those pixels read 0), as it does when a window that ends at
    // the sensor's edge is padded to whole packets; any earlier pixel past it is refused.
    const std::size_t lastPacket = offsets.size() > kPacketPixels ? offsets.size() - kPacketPixels : 0;
    for (std::size_t i = 0; i < lastPacket; ++i)
        if (w.xOrigin + offsets[i] >= static_cast<std::uint32_t>(kSensorPixels))
            return "window reaches past the sensor's last pixel";
    if (w.spannedLines == 0 || w.rawLines == 0) return "window has no lines";
    if (static_cast<std::uint32_t>(w.yOrigin) + w.spannedLines > static_cast<std::uint32_t>(kBedLines))
        return "window reaches past the end of the bed";
    return {};
}

}  // namespace vscan
