// Tests of where a delivery ends, through the exports: reads past a scan's last line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/scan_export_support.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;

constexpr std::uint8_t kUntouched = 0xA5;  // what readScannedData fills the buffer with

// The host lines [first, first + count) of the current scan as the page gives them, in red,
// green, blue order. Computed before a read whose progress routine may change the geometry.
std::vector<std::uint8_t> expectedLines(int first, int count) {
    std::vector<std::uint8_t> bytes;
    const bool colour48 = scanner.colourMode == RmspiModeColour48;
    const WhiteSums sums = colour48 ? expectedWhiteSums() : WhiteSums{};
    for (int h = first; h < first + count; ++h) {
        const std::vector<std::uint8_t> line =
            colour48 ? expectedColour48Line(h, 0, sums) : expectedHostLine(h, 0);
        bytes.insert(bytes.end(), line.begin(), line.end());
    }
    return bytes;
}

// The delivery holds `expected` (whole lines) from its start, and nothing was written after
// the lines it reports.
void expectDeliveredThenUntouched(const Delivery& d, const std::vector<std::uint8_t>& expected,
                                  std::size_t lineBytes) {
    const std::size_t written = d.delivered * lineBytes;
    ASSERT_LE(written, expected.size());
    ASSERT_LE(written, d.bytes.size());
    for (std::size_t b = 0; b < written; ++b)
        ASSERT_EQ(d.bytes[b], expected[b]) << "line " << b / lineBytes << ", byte " << b % lineBytes;
    for (std::size_t b = written; b < d.bytes.size(); ++b)
        ASSERT_EQ(d.bytes[b], kUntouched) << "written past the delivered lines at byte " << b;
}

std::uint32_t promisedLines() {
    RmspiScanGeometry record{};
    EXPECT_EQ(GetParameters(&record), 1);
    return record.imageLines;
}

// ---- Reads past the last line ----

// A scan delivers the lines GetParameters promised and no more, however the host asks for
// them: a call that asks past the last line gets the lines left and status 29 (result 1),
// and every call after the last line gets none and status 29. The device still reads the
// scan's window as before, one line beyond the image, which the host never sees.
TEST(ReadPastTheEnd, DeliversThePromisedLinesAndNoMore) {
    struct Case {
        const char* what;
        std::uint16_t mode;
        std::uint16_t resolution;
        HostWindow window;
        std::uint32_t promised;
        std::vector<std::uint16_t> calls;  // lines asked for, call by call
    };
    const Case cases[] = {
        {"lineart, one call of one line more", RmspiModeLineart, 75, {30, 20, 330, 320}, 75, {76}},
        {"grey, one call of 65535 lines", RmspiModeGrey8, 75, {30, 20, 130, 2360}, 585, {65535}},
        {"colour, several calls across the end", RmspiModeColour24, 300, {}, 150, {100, 100, 100}},
        {"48-bit, exactly the lines, then one more", RmspiModeColour48, 150, {}, 75, {75, 1, 1}},
        {"lineart at 600 dpi, the last line then past it", RmspiModeLineart, 600, {}, 300,
         {299, 2, 5}},
        {"grey, an empty image", RmspiModeGrey8, 300, {30, 20, 330, 20}, 0, {1, 1}},
    };
    writeSettings("");
    ASSERT_NO_FATAL_FAILURE(openIdealScanner());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanRequest request;
        request.mode = c.mode;
        request.resolution = c.resolution;
        request.window = c.window;
        ASSERT_NO_FATAL_FAILURE(setScanParameters(request));
        ASSERT_EQ(promisedLines(), c.promised);
        ASSERT_EQ(startScan().result, 1);
        const std::size_t lineBytes = scanner.bytesPerLine;
        std::uint32_t done = 0;
        for (std::size_t call = 0; call < c.calls.size(); ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            const std::uint16_t wanted = c.calls[call];
            const std::uint32_t left = c.promised - done;
            const auto lines = static_cast<std::uint16_t>(std::min<std::uint32_t>(wanted, left));
            const std::vector<std::uint8_t> expected = expectedLines(static_cast<int>(done), lines);
            const Delivery d = readScannedData(wanted);
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.delivered, lines);
            EXPECT_EQ(d.status, wanted > left ? StatusAcquisitionFailed : StatusOk);
            ASSERT_NO_FATAL_FAILURE(expectDeliveredThenUntouched(d, expected, lineBytes));
            done += d.delivered;
        }
        ASSERT_EQ(stopScan().result, 1);
    }

    // The scan after them starts at its first line.
    ASSERT_NO_FATAL_FAILURE(setScanParameters({}));
    ASSERT_EQ(startScan().result, 1);
    const Delivery d = readScannedData(20);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.status, StatusOk);
    EXPECT_EQ(d.delivered, 20);
    ASSERT_NO_FATAL_FAILURE(expectPageLines(d, 0, 20));
    EXPECT_EQ(stopScan().result, 1);
}

}  // namespace
