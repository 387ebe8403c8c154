// Shared by the scan-export tests: a settings file of the test's own, the scan exports called as a host calls them, and what StartScan sent as the trace shows it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/settings.h"
#include "testing/test_hooks.h"
#include "pipeline/raw_scan_support.h"
#include "rmspi.h"
#include "support/test_support.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::test {

// Gives this test process a settings file of its own holding `keys` ("KEY=VALUE" lines) in
// section VKK. Calling it again edits the file in place, as a user edits it between scans.
inline void writeSettings(const std::string& keys) {
    const std::string path = writeScratchFile("settings/vkrm.ini", "[VKK]\n" + keys);
    rmspi::testing::setSettingsFilePath(path);
}

// Writes a page (one pixel per 1/600 inch, red, green, blue) as a binary PNM in the scratch
// folder and returns its path; `value(colour, x, y)` gives each sample.
template <typename Value>
std::string writePage(const std::string& name, int width, int height, Value value) {
    const std::string header =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.reserve(bytes.size() + 3u * static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) bytes.push_back(value(c, x, y));
    return writeScratchFile(name, bytes);
}

// What SetParameters is asked for; the defaults are a flatbed colour scan of the default window.
struct ScanRequest {
    std::uint16_t mode = RmspiModeColour24;
    std::uint16_t resolution = 300;
    HostWindow window{};
    std::uint8_t source = 0;  // 1 or 2: the transparency adapter
    std::uint8_t windowFlag = 0;
    std::uint16_t threshold = 128;
    const std::uint16_t* gamma = nullptr;
};

// The SetParameters record that asks for `request`.
inline RmspiScanParameters parametersRecord(const ScanRequest& request) {
    RmspiScanParameters record{};
    record.left = request.window.left;
    record.top = request.window.top;
    record.right = request.window.right;
    record.bottom = request.window.bottom;
    record.resolution = request.resolution;
    record.colourMode = request.mode;
    record.threshold = request.threshold;
    record.windowFlag = request.windowFlag;
    record.source = request.source;
    record.gammaTable = request.gamma;
    return record;
}

inline void setScanParameters(const ScanRequest& request) {
    RmspiScanParameters record = parametersRecord(request);
    ASSERT_NE(SetParameters(&record), 0);
    ASSERT_EQ(record.status, StatusOk);
}

// An export's result and the status word it left in its record.
struct Outcome {
    std::int32_t result = -1;
    std::uint16_t status = 0xFFFF;
};

inline Outcome startScan(RmspiProgressRoutine progress = nullptr) {
    RmspiStartScan record{};
    record.status = 0xFFFF;
    record.progress = progress;
    Outcome o;
    o.result = StartScan(&record);
    o.status = record.status;
    return o;
}

inline Outcome stopScan() {
    RmspiStatusRecord record{0xFFFF};
    Outcome o;
    o.result = StopScan(&record);
    o.status = record.status;
    return o;
}

// ReadScannedData as a host calls it, into a buffer one byte longer than asked for.
inline Delivery readScannedData(std::uint16_t lines, std::uint16_t colourOrder = 0) {
    Delivery d;
    d.bytes.assign(static_cast<std::size_t>(lines) * currentPlan().bytesPerLine + 1, 0xA5);
    RmspiReadScannedData record{};
    record.status = 0xFFFF;
    record.colourOrder = colourOrder;
    record.linesWanted = lines;
    record.linesDelivered = 0xFFFF;
    record.buffer = d.bytes.data();
    d.result = ReadScannedData(&record);
    d.status = record.status;
    d.delivered = record.linesDelivered;
    return d;
}

// One command on the scanner's command channel, as the trace recorded it.
struct Command {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> request;
    vscan::ScanWindow window() const { return vscan::ScanWindow::fromRequest(request.data()); }
};

// The scanner commands of a trace in order, busy replies left out.
inline std::vector<Command> scannerCommands(const std::string& trace) {
    std::vector<Command> commands;
    for (const TraceLine& line : pipeTraffic(trace)) {
        if (line[0] != "ctl" || line.size() != 4 || line[1] != "0" || line[3] == "fail") continue;
        Command c;
        c.request = hexBytes(line[2]);
        c.code = c.request.at(0);
        commands.push_back(std::move(c));
    }
    return commands;
}

inline std::vector<Command> commandsSince(const std::string& trace, std::size_t mark) {
    std::vector<Command> all = scannerCommands(trace);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

// Every scan window sent, in order.
inline std::vector<vscan::ScanWindow> windowsOf(const std::vector<Command>& commands) {
    std::vector<vscan::ScanWindow> windows;
    for (const Command& c : commands)
        if (c.code == 32) windows.push_back(c.window());
    return windows;
}

// What a scan window was sent for. Front-end calibration captures take 2 lines of the
// whole sensor at 600 dpi; the 48-bit preparation takes 128, 64 or 32 lines at 600 dpi
// without the scan's tail word, and no shading flag (the adapter's lamp flag may be set); the
// scan itself carries the tail word 16.
inline std::string windowKind(const vscan::ScanWindow& w) {
    if (w.tail == 16) return "scan";
    if (w.spannedLines == 2 && w.xOrigin == 0 && w.xResolution == 600)
        return "fe@" + std::to_string(w.yOrigin);
    const bool passLength = w.spannedLines == 128 || w.spannedLines == 64 || w.spannedLines == 32;
    if (passLength && w.yResolution == 600 && (w.flags20 & 5) == 0 && !w.dark())
        return "prep";
    return w.dark() ? "dark" : "white";
}

// The commands as StartScan orchestrates them: one token per calibration capture (its
// window's kind; the exposure, front end, start, ready and end of the capture itself are
// left out, and a run of front-end captures at one position is one token), every other
// command by its code, with the windows of the preparation and the scan by their kind.
inline std::vector<std::string> scanScript(const std::vector<Command>& commands) {
    std::vector<std::string> script;
    bool inCapture = false;
    for (const Command& c : commands) {
        if (c.code == 32) {
            const std::string kind = windowKind(c.window());
            inCapture = kind != "scan" && kind != "prep";
            const bool repeatedFrontEnd = kind.rfind("fe@", 0) == 0 && !script.empty() &&
                                          script.back() == kind;
            if (!repeatedFrontEnd) script.push_back(kind);
            continue;
        }
        if (inCapture) {
            if (c.code == 66) inCapture = false;  // the capture's own end
            if (c.code != 116) continue;
            inCapture = false;
        }
        script.push_back(std::to_string(c.code));
    }
    return script;
}

// The script up to and including the scan's start command: what follows belongs to the
// acquisition thread (its ready wait) and to StopScan.
inline std::vector<std::string> untilScanStart(std::vector<std::string> script) {
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] != "scan") continue;
        for (std::size_t j = i + 1; j < script.size(); ++j) {
            if (script[j] == "67") {
                script.resize(j + 1);
                return script;
            }
        }
    }
    return script;
}

inline std::size_t countOf(const std::vector<std::string>& script, const std::string& token) {
    return static_cast<std::size_t>(std::count(script.begin(), script.end(), token));
}

// The white sums of the host pixels as the 48-bit preparation measures them on an ideal
// scanner, at the scan's own pixels.
using WhiteSums = std::vector<std::array<std::uint32_t, 3>>;
// The 48-bit white sums: 256 readings of the strip lines from kStartY, in passes of the
// longest of 128, 64 and 32 lines that ends before the document (TOPADD); per pixel 256 times
// the mean of the readings ranked 51 to 204.
inline WhiteSums expectedWhiteSums() {
    int passLines = 128;
    while (passLines > 32 && passLines > static_cast<int>(currentRun()->topAdd) - currentRun()->kStartY)
        passLines /= 2;
    const bool adapter = currentPlan().useTransparencyAdapter != 0;
    WhiteSums sums(currentPlan().pixelsPerLine);
    for (int j = 0; j < currentPlan().pixelsPerLine; ++j)
        for (int c = 0; c < 3; ++c) {
            std::vector<std::uint32_t> readings;
            for (int k = 0; k < 256; ++k)
                readings.push_back(vscan::idealRaw(static_cast<vscan::Colour>(c), sensorPixelOf(j),
                                                   currentRun()->kStartY + k % passLines, true, adapter));
            std::sort(readings.begin(), readings.end());
            std::uint64_t trimmed = 0;
            for (int k = 51; k <= 204; ++k) trimmed += readings[static_cast<std::size_t>(k)];
            sums[j][c] = static_cast<std::uint32_t>(trimmed * 256 / 154);
        }
    return sums;
}

// A 16-bit sample: the value's share of its pixel's mean white, clipped at 1, in single
// precision, times 65535 truncated.
inline std::uint16_t expectedSample48(std::uint32_t value, std::uint32_t whiteSum) {
    float share = static_cast<float>(value * 256) / static_cast<float>(whiteSum);
    if (share > 1.0f) share = 1.0f;
    return static_cast<std::uint16_t>(static_cast<double>(share) * 65535.0);
}

inline std::vector<std::uint8_t> expectedColour48Line(int h, std::uint16_t colourOrder,
                                               const WhiteSums& sums) {
    std::vector<std::uint8_t> line(currentPlan().bytesPerLine, 0);
    const bool rgb = colourOrder == 0;
    for (int j = 0; j < currentPlan().pixelsPerLine; ++j) {
        for (const vscan::Colour colour : {vscan::Colour::Red, vscan::Colour::Green, vscan::Colour::Blue}) {
            const int c = static_cast<int>(colour);
            const int position = rgb ? c : 2 - c;
            const std::uint16_t sample = expectedSample48(expectedRaw(colour, j, h), sums[j][c]);
            line[6 * j + 2 * position] = static_cast<std::uint8_t>(sample & 0xFF);
            line[6 * j + 2 * position + 1] = static_cast<std::uint8_t>(sample >> 8);
        }
    }
    return line;
}

// Host lines [first, first + count) of a delivery against the page, in any mode.
inline void expectPageLines(const Delivery& d, int first, int count, std::uint16_t colourOrder = 0) {
    if (currentPlan().colourMode != RmspiModeColour48) {
        expectLinesMatchPage(d, first, count, colourOrder);
        return;
    }
    const WhiteSums sums = expectedWhiteSums();
    const std::size_t lineBytes = currentPlan().bytesPerLine;
    for (int i = 0; i < count; ++i) {
        const std::vector<std::uint8_t> expected = expectedColour48Line(first + i, colourOrder, sums);
        const std::uint8_t* got = d.bytes.data() + static_cast<std::size_t>(i) * lineBytes;
        for (std::size_t b = 0; b < lineBytes; ++b)
            ASSERT_EQ(got[b], expected[b]) << "host line " << first + i << ", byte " << b;
    }
}

}  // namespace rmspi::test
