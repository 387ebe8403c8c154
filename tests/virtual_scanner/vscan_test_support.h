// Helpers of the virtual scanner's tests: driver calls, exchanges, windows and expected data.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb/kernel_driver.h"
#include "virtual_scanner/firmware_image.h"
#include "virtual_scanner/virtual_scanner.h"

namespace vscan::test {

using rmspi::usb::DeviceHandle;
using rmspi::usb::kInvalidHandle;
using Block = std::array<std::uint8_t, 64>;

inline rmspi::usb::KernelDriver& driver() { return rmspi::usb::kernelDriver(); }

inline constexpr std::uint32_t kWrite[3] = {0x228040, 0x228048, 0x228050};
inline constexpr std::uint32_t kRead[3] = {0x228044, 0x22804C, 0x228054};
inline constexpr std::uint32_t kFirmwareCode = 0x228024;

inline DeviceHandle openPipe(std::uint32_t member = 0) {
    return driver().open(vscan::pipePath(member), true);
}

// A request of `code` with byte 1 = 1 and the given parameter bytes from byte 2 on.
inline Block request(std::uint8_t code, std::initializer_list<std::uint8_t> params = {}) {
    Block b{};
    b[0] = code;
    b[1] = 1;
    std::size_t i = 2;
    for (auto p : params) b[i++] = p;
    return b;
}

inline Block repeatedGroup(std::uint8_t code) {
    Block b{};
    for (int g = 0; g < 8; ++g) {
        b[8 * g] = code;
        b[8 * g + 1] = 1;
    }
    return b;
}

// One write+read pair; nothing when either call fails.
inline std::optional<Block> exchange(DeviceHandle h, int channel, const Block& req) {
    std::uint32_t returned = 99;
    if (!driver().ioControl(h, kWrite[channel], req.data(), 64, nullptr, 0, &returned)) return std::nullopt;
    EXPECT_EQ(returned, 0u);
    Block reply{};
    if (!driver().ioControl(h, kRead[channel], nullptr, 0, reply.data(), 64, &returned)) return std::nullopt;
    EXPECT_EQ(returned, 64u);
    return reply;
}

// Status byte of a channel-0 command (-1 when the exchange failed).
inline int command(DeviceHandle h, const Block& req) {
    auto reply = exchange(h, 0, req);
    return reply ? (*reply)[0] : -1;
}

// As the library's exchange does: sends the request again while the reply is busy.
inline int commandPast(DeviceHandle h, const Block& req, int limit = 1000) {
    int status = 1;
    for (int i = 0; status == 1 && i < limit; ++i) status = command(h, req);
    return status;
}

// The project's image padded to a multiple of 64 with `padding` bytes.
inline std::vector<std::uint8_t> paddedImage(std::uint8_t padding = 0xAA) {
    auto image = vscan::firmware::buildImage();
    image.resize((image.size() + 63) / 64 * 64, padding);
    return image;
}

inline bool transferImage(DeviceHandle h, const std::vector<std::uint8_t>& image) {
    std::uint32_t returned = 0;
    return driver().ioControl(h, kFirmwareCode, image.data(), static_cast<std::uint32_t>(image.size()),
                              nullptr, 0, &returned);
}

inline void loadFirmware(DeviceHandle h) {
    ASSERT_TRUE(transferImage(h, paddedImage()));
    ASSERT_EQ(command(h, request(105)), 0);
}

// Offsets from the x origin of the `linePixels` pixels selected at `xRes`, and the sensor
// pixels they span, following the library's line-selection rules (written out independently).
inline std::vector<std::uint32_t> pixelOffsets(std::uint32_t linePixels, std::uint32_t xRes,
                                               std::uint32_t* span = nullptr) {
    std::vector<std::uint32_t> offsets;
    std::uint32_t acc = 600 - xRes, p = 0;
    while (offsets.size() < linePixels) {
        acc += xRes;
        ++p;
        if (acc >= 600) {
            acc -= 600;
            offsets.push_back(p - 1);
        } else if (offsets.size() == linePixels - 1) {
            offsets.push_back(p - 1);
        }
    }
    if (span != nullptr) *span = p;
    return offsets;
}

// The line-pixel count of a window `width` pixels wide at `xRes`.
inline std::uint32_t linePixelsFor(std::uint32_t width, std::uint32_t xRes) {
    const std::uint32_t w = (width + 3) / 4 * 4;
    std::uint32_t acc = 600 - xRes, count = 0;
    for (std::uint32_t i = 0; i < w; ++i) {
        acc += xRes;
        if (acc >= 600) {
            ++count;
            acc -= 600;
        } else if (i == w - 1) {
            ++count;
        }
    }
    if (count % 2) ++count;
    return (count + 63) / 64 * 64;
}

// Motor lines selected from `yOrigin` at `yRes`, `count` of them.
inline std::vector<int> selectedLines(int yOrigin, std::uint32_t yRes, std::size_t count) {
    std::vector<int> lines;
    std::uint32_t acc = 600 - yRes;
    for (int j = 0; lines.size() < count; ++j) {
        acc += yRes;
        if (acc >= 600) {
            acc -= 600;
            lines.push_back(yOrigin + j);
        }
    }
    return lines;
}

// A consistent window: `width` x `height` in 600-dpi units from (x, y), `lines` lines delivered.
inline vscan::ScanWindow makeWindow(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                                    std::uint16_t xRes, std::uint16_t yRes, int colourCode, std::uint16_t lines) {
    const std::uint32_t linePixels = linePixelsFor(width, xRes);
    std::uint32_t span = 0;
    pixelOffsets(linePixels, xRes, &span);
    const std::uint16_t m = colourCode == 4 ? 3 : 1;
    vscan::ScanWindow w;
    w.yOrigin = y;
    w.spannedLines = height;
    w.xOrigin = x;
    w.sensorPixels = static_cast<std::uint16_t>(span);
    w.format = static_cast<std::uint16_t>(colourCode | 0x80 | 4 << 11 | 1 << 14);
    w.xResolution = xRes;
    w.packets = static_cast<std::uint16_t>(linePixels * m / 64);
    w.lineBytes = static_cast<std::uint16_t>(linePixels);
    w.rawLines = static_cast<std::uint16_t>(lines * m);
    w.yResolution = yRes;
    return w;
}

inline Block windowBlock(const vscan::ScanWindow& w) {
    Block b{};
    auto r = w.toRequest();
    std::copy(r.begin(), r.end(), b.begin());
    return b;
}

// The raw stream an ideal scanner delivers for a window, computed from the bed model: the
// adapter's view when `adapterView`, else the glass.
inline std::vector<std::uint8_t> expectedStream(const vscan::ScanWindow& w, bool adapterView = false) {
    const int m = w.colours();
    const auto offsets = pixelOffsets(w.lineBytes, w.xResolution);
    const auto lines = selectedLines(w.yOrigin, w.yResolution, w.rawLines / m);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(w.rawLines) * w.lineBytes);
    for (int line : lines) {
        for (int k = 0; k < m; ++k) {
            const auto colour = m == 3 ? static_cast<vscan::Colour>(2 - k) : vscan::Colour::Green;
            for (auto off : offsets)
                out.push_back(vscan::idealRaw(colour, static_cast<int>(w.xOrigin + off), line, !w.dark(),
                                              adapterView));
        }
    }
    return out;
}

// Starts a read and waits for it (bounded: a hang fails the test instead of blocking it).
struct ReadResult {
    bool completed = false;
    bool succeeded = false;
    std::uint32_t transferred = 0;
};
inline ReadResult readOnce(DeviceHandle h, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t timeoutMs = 10000) {
    rmspi::usb::OverlappedRead read;
    ReadResult r;
    if (!driver().startRead(h, buffer, length, read)) return r;
    if (!read.event.wait(timeoutMs)) driver().cancelRead(h, read);
    r.completed = read.completed.load() != 0;
    r.succeeded = driver().overlappedResult(h, read, &r.transferred, true);
    return r;
}

// Reads `total` bytes in reads of `chunk`; stops at the first read that fails or comes short.
inline std::vector<std::uint8_t> readStream(DeviceHandle h, std::size_t total, std::uint32_t chunk) {
    std::vector<std::uint8_t> out(total);
    std::size_t done = 0;
    while (done < total) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, total - done));
        auto r = readOnce(h, out.data() + done, n);
        if (!r.succeeded) break;
        done += r.transferred;
        if (r.transferred != n) break;
    }
    out.resize(done);
    return out;
}

// Programs a window and starts it, waiting until the carriage is ready.
inline void startScan(DeviceHandle h, const vscan::ScanWindow& w) {
    ASSERT_EQ(command(h, windowBlock(w)), 0);
    ASSERT_EQ(command(h, request(67)), 0);
    int status = 1;
    for (int i = 0; i < 100 && status == 1; ++i) status = command(h, request(53));
    ASSERT_EQ(status, 0);
}

}  // namespace vscan::test
