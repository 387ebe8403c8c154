// The SANE backend loaded in-process scanning an ideal page: every mode and depth against the page, parameters before, during and after a scan, gamma, the adapter, and a frontend's misuse mid-scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sane/sane_backend_support.h"

namespace {

using namespace rmspi::test;

// A small window keeps every scan short: 100 x 60 host units (1/3 x 1/5 inch).
constexpr int kWidthUnits = 100;
constexpr int kHeightUnits = 60;

// Each test gets its own open session from SetUp, and the helpers below all work on the one
// `handle` in it. State carried over from an earlier scan therefore arises only within a single
// test, which the tests on endings, cancels and repeated starts rely on.
class SaneScan : public ::testing::Test, public SaneSession {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(openWith(idealPageConfig())); }

    // The struct starts zeroed and the status is checked with EXPECT, as ASSERT cannot be used in
    // a function that returns a value. A failed call is therefore reported here, and the caller
    // goes on with whatever p holds.
    SANE_Parameters parameters() {
        SANE_Parameters p{};
        EXPECT_EQ(sane.getParameters(handle, &p), SANE_STATUS_GOOD);
        return p;
    }

    // Starts a scan and reads it to the end, `chunk` bytes asked at a time.
    std::vector<std::uint8_t> scanToEnd(int chunk, SANE_Parameters& p) {
        std::vector<std::uint8_t> image;
        EXPECT_EQ(sane.start(handle), SANE_STATUS_GOOD);
        // Taken between sane_start and the first read, so p describes the running scan. Callers
        // compare it with the parameters announced before the start, or size the expected image by
        // it.
        p = parameters();
        EXPECT_EQ(readAll(image, chunk), SANE_STATUS_EOF);
        return image;
    }
};

// SANE_Parameters is a plain C struct without a comparison operator. Checking it field by field
// also names the field that differs.
void expectSameParameters(const SANE_Parameters& a, const SANE_Parameters& b) {
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.last_frame, b.last_frame);
    EXPECT_EQ(a.bytes_per_line, b.bytes_per_line);
    EXPECT_EQ(a.pixels_per_line, b.pixels_per_line);
    EXPECT_EQ(a.lines, b.lines);
    EXPECT_EQ(a.depth, b.depth);
}

// `bitsPerPixel` counts all channels together, while `scan.depth` is bits per sample: 16-bit color
// has depth 16 but 48 bits per pixel. `frame` is the format the backend must announce for the
// mode.
struct ModeCase {
    const char* name;
    ExpectedScan scan;
    SANE_Frame frame;
    int bitsPerPixel;
};

// GoogleTest finds this overload by argument type and prints the case's name in messages, instead
// of dumping the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class SaneScanMode : public SaneScan, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SaneScanMode, DeliversThePageInTheAnnouncedFrame) {
    const ModeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(configure(c.scan, kWidthUnits, kHeightUnits));
    // Asked before sane_start, so this is the backend's forecast from the options alone. The
    // checks below hold it to the arithmetic, and the scan is then held to it.
    const SANE_Parameters before = parameters();
    EXPECT_EQ(before.format, c.frame);
    EXPECT_EQ(before.depth, c.scan.depth);
    EXPECT_EQ(before.last_frame, SANE_TRUE);
    // Host units are 1/300 inch, so 60 units give 30 lines at 150 dpi and 120 lines at 600 dpi.
    EXPECT_EQ(before.lines, kHeightUnits * c.scan.resolution / 300);
    // Integer division drops a partial pixel: 100 units at 50 dpi are 5000 / 300, which gives 16
    // pixels.
    const int pixels = kWidthUnits * c.scan.resolution / 300;
    // Lineart lines are whole bytes: the library scans on to the next multiple of 8 pixels.
    EXPECT_EQ(before.pixels_per_line, c.scan.mode == std::string("Lineart") ? (pixels + 7) / 8 * 8 : pixels);
    // Lineart at 150 dpi has 50 pixels, widened to 56, hence 7 bytes per line. 16-bit color at 50
    // dpi has 16 pixels of 48 bits, hence 96 bytes.
    EXPECT_EQ(before.bytes_per_line, before.pixels_per_line * c.bitsPerPixel / 8);

    SANE_Parameters during{};
    // An odd chunk size makes reads straddle lines and samples.
    const std::vector<std::uint8_t> image = scanToEnd(1001, during);
    expectSameParameters(during, before);
    EXPECT_EQ(firstDifference(image, expectedImage(c.scan, before), before.bytes_per_line), "");
    // End of file stays the answer, and the parameters stay those of the image.
    SANE_Byte byte = 0;
    // Starts at -1 so that the check for 0 below proves that the read wrote the length even though
    // it answered end of file.
    SANE_Int length = -1;
    EXPECT_EQ(sane.read(handle, &byte, 1, &length), SANE_STATUS_EOF);
    EXPECT_EQ(length, 0);
    expectSameParameters(parameters(), before);
}

// Builds the expected scan with a window that starts away from the origin, at 40, 30. A scan that
// ignored the offset would deliver another part of the page. Tests that need another window
// overwrite `left` and `top` afterwards.
ExpectedScan scanOf(const char* mode, int depth, int resolution, int threshold = 128) {
    ExpectedScan s;
    s.mode = mode;
    s.depth = depth;
    s.resolution = resolution;
    s.left = 40;
    s.top = 30;
    s.threshold = threshold;
    return s;
}

// The lambda turns each case's name into part of the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, SaneScanMode,
    ::testing::Values(ModeCase{"Lineart150", scanOf("Lineart", 1, 150, 100), SANE_FRAME_GRAY, 1},
                      ModeCase{"Lineart600", scanOf("Lineart", 1, 600, 200), SANE_FRAME_GRAY, 1},
                      ModeCase{"Gray75", scanOf("Gray", 8, 75), SANE_FRAME_GRAY, 8},
                      ModeCase{"Gray300", scanOf("Gray", 8, 300), SANE_FRAME_GRAY, 8},
                      ModeCase{"Color150", scanOf("Color", 8, 150), SANE_FRAME_RGB, 24},
                      ModeCase{"Color16at50", scanOf("Color", 16, 50), SANE_FRAME_RGB, 48},
                      ModeCase{"Color16at600", scanOf("Color", 16, 600), SANE_FRAME_RGB, 48}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(SaneScan, CustomGammaCurvesReachTheImage) {
    // Each curve leaves its own mark: `inverse` turns 0 into 255, `half` turns 200 into 100, and
    // `steps` keeps four levels, so 130 becomes 128. Bands that swapped curves would show in the
    // comparison.
    std::vector<int> inverse(256), half(256), steps(256), identity(256);
    for (int i = 0; i < 256; ++i) {
        inverse[i] = 255 - i;
        half[i] = i / 2;
        steps[i] = i / 64 * 64;
        identity[i] = i;
    }
    // The curve is copied into SANE_Word storage because the option call takes a writable, untyped
    // buffer. That buffer lives only until the call returns.
    const auto setVector = [this](const char* name, const std::vector<int>& curve) {
        std::vector<SANE_Word> words(curve.begin(), curve.end());
        return sane.controlOption(handle, optionIndex(name), SANE_ACTION_SET_VALUE, words.data(), nullptr);
    };
    ASSERT_EQ(setWord("custom-gamma", SANE_TRUE), SANE_STATUS_GOOD);

    ExpectedScan gray = scanOf("Gray", 8, 150);
    // The expected scan holds a pointer to the curve, not a copy, so the vectors must outlive each
    // expectedImage call that uses them.
    gray.grayGamma = &inverse;
    ASSERT_NO_FATAL_FAILURE(configure(gray, kWidthUnits, kHeightUnits));
    ASSERT_EQ(setVector("gamma-vector", inverse), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    std::vector<std::uint8_t> image = scanToEnd(4096, p);
    EXPECT_EQ(firstDifference(image, expectedImage(gray, p), p.bytes_per_line), "");

    // In color each band has its own curve; the gray one plays no part.
    ExpectedScan colour = scanOf("Color", 8, 150);
    colour.colourGamma[0] = &half;
    // Green is never set in this test. Expecting the identity here checks that an untouched band
    // passes its values through unchanged while red and blue are altered.
    colour.colourGamma[1] = &identity;
    colour.colourGamma[2] = &steps;
    ASSERT_NO_FATAL_FAILURE(configure(colour, kWidthUnits, kHeightUnits));
    ASSERT_EQ(setVector("gamma-vector-r", half), SANE_STATUS_GOOD);
    ASSERT_EQ(setVector("gamma-vector-b", steps), SANE_STATUS_GOOD);
    image = scanToEnd(4096, p);
    EXPECT_EQ(firstDifference(image, expectedImage(colour, p), p.bytes_per_line), "");
}

// A scan whose depth leaves the gamma options inactive gives the plain page, whatever
// curves were set while they were active.
struct InactiveGammaCase {
    const char* name;
    bool preview;
    ExpectedScan scan;  // what the scan must give
};

void PrintTo(const InactiveGammaCase& c, std::ostream* out) { *out << c.name; }

// Same session as SaneScan, run once for each depth case.
class SaneScanInactiveGamma : public SaneScan, public ::testing::WithParamInterface<InactiveGammaCase> {};

TEST_P(SaneScanInactiveGamma, CurvesSetEarlierDoNotReachTheImage) {
    const InactiveGammaCase& c = GetParam();
    // Curves far from the identity, so that the image would clearly differ if either one were
    // applied.
    std::vector<SANE_Word> inverse(256), half(256);
    for (int i = 0; i < 256; ++i) {
        inverse[i] = 255 - i;
        half[i] = i / 2;
    }
    // The curves must be set before `configure` asks for 16 bits, since that depth makes the gamma
    // options inactive.
    ASSERT_EQ(setWord("custom-gamma", SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_EQ(sane.controlOption(handle, optionIndex("gamma-vector-r"), SANE_ACTION_SET_VALUE, inverse.data(), nullptr),
              SANE_STATUS_GOOD);
    ASSERT_EQ(sane.controlOption(handle, optionIndex("gamma-vector-g"), SANE_ACTION_SET_VALUE, half.data(), nullptr),
              SANE_STATUS_GOOD);
    // The options ask for 16 bits at 150 dpi; a preview takes 8 bits at 75 dpi of them.
    ExpectedScan asked = c.scan;
    // `asked` is what the options say and `c.scan` is what must come out. They are equal for the
    // plain case and differ in depth and resolution for the preview.
    asked.depth = 16;
    asked.resolution = 150;
    ASSERT_NO_FATAL_FAILURE(configure(asked, kWidthUnits, kHeightUnits));
    ASSERT_EQ(setWord("preview", c.preview ? SANE_TRUE : SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    const std::vector<std::uint8_t> image = scanToEnd(4096, p);
    // For the preview this is 8 although the depth option still says 16. The curves must stay out
    // of this 8-bit image too.
    EXPECT_EQ(p.depth, c.scan.depth);
    EXPECT_EQ(firstDifference(image, expectedImage(c.scan, p), p.bytes_per_line), "");
}

INSTANTIATE_TEST_SUITE_P(
    Depths, SaneScanInactiveGamma,
    ::testing::Values(InactiveGammaCase{"Color16", false, scanOf("Color", 16, 150)},
                      InactiveGammaCase{"Color16Preview", true, scanOf("Color", 8, 75)}),
    [](const ::testing::TestParamInfo<InactiveGammaCase>& info) { return std::string(info.param.name); });

TEST_F(SaneScan, TransparencyAdapterWindowIsTakenFromTheFilm) {
    ASSERT_EQ(setString("source", "Transparency Adapter"), SANE_STATUS_GOOD);
    // At 300 dpi one host unit is one pixel, so the checks on width and line count below compare
    // directly with the window's 100 x 60 units.
    ExpectedScan s = scanOf("Gray", 8, 300);
    s.left = 150;
    s.top = 200;
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kHeightUnits));
    SANE_Parameters p{};
    const std::vector<std::uint8_t> image = scanToEnd(777, p);
    EXPECT_EQ(p.pixels_per_line, kWidthUnits);
    EXPECT_EQ(p.lines, kHeightUnits);
    EXPECT_EQ(firstDifference(image, expectedImage(s, p), p.bytes_per_line), "");
}

TEST_F(SaneScan, ZeroLengthReadsTakeNothing) {
    const ExpectedScan s = scanOf("Gray", 8, 150);
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kHeightUnits));
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    const SANE_Parameters p = parameters();
    std::vector<std::uint8_t> image;
    SANE_Byte byte = 0;
    SANE_Int length = -1;
    // Before any data is taken, a zero-length read during a scan answers GOOD, not end of file.
    EXPECT_EQ(sane.read(handle, &byte, 0, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(length, 0);
    // Halfway: a zero-length read between two reads loses no byte.
    std::vector<SANE_Byte> first(static_cast<std::size_t>(p.bytes_per_line) * 3 + 5);
    // Three lines of 50 bytes plus 5 make 155 bytes, so this read stops inside the fourth line and
    // the next one must resume there.
    ASSERT_EQ(sane.read(handle, first.data(), static_cast<SANE_Int>(first.size()), &length), SANE_STATUS_GOOD);
    // Only `length` bytes are kept, since a read may deliver fewer than it was asked for.
    image.assign(first.begin(), first.begin() + length);
    // With a length of 0 the buffer is not needed, so a null pointer must be accepted.
    EXPECT_EQ(sane.read(handle, nullptr, 0, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(length, 0);
    // readAll adds to what `image` already holds, so the result is the whole page only if no byte
    // was lost or repeated around the empty read.
    EXPECT_EQ(readAll(image, 4096), SANE_STATUS_EOF);
    EXPECT_EQ(firstDifference(image, expectedImage(s, p), p.bytes_per_line), "");
    // Once the page is used up, even a zero-length read answers end of file instead of GOOD.
    EXPECT_EQ(sane.read(handle, &byte, 0, &length), SANE_STATUS_EOF);
}

TEST_F(SaneScan, SecondStartDuringAScanIsBusyAndTheScanGoesOn) {
    const ExpectedScan s = scanOf("Color", 8, 150);
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kHeightUnits));
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    const SANE_Parameters p = parameters();
    std::vector<std::uint8_t> image;
    std::vector<SANE_Byte> part(static_cast<std::size_t>(p.bytes_per_line));
    SANE_Int length = 0;
    // One line is taken first, so that the refused calls below fall in the middle of a delivery.
    ASSERT_EQ(sane.read(handle, part.data(), p.bytes_per_line, &length), SANE_STATUS_GOOD);
    image.assign(part.begin(), part.begin() + length);

    EXPECT_EQ(sane.start(handle), SANE_STATUS_DEVICE_BUSY);
    // Options are fixed while lines are delivered; reading them is fine.
    SANE_Int info = -1;
    EXPECT_EQ(setWord("resolution", 300, &info), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(setString("mode", "Gray"), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(sane.controlOption(handle, optionIndex("tl-x"), SANE_ACTION_SET_AUTO, nullptr, nullptr),
              SANE_STATUS_DEVICE_BUSY);
    // The refused change must leave no trace: the old value is still there, and so are the
    // parameters of the running scan.
    EXPECT_EQ(getWord("resolution"), 150);
    expectSameParameters(parameters(), p);

    EXPECT_EQ(readAll(image, 5000), SANE_STATUS_EOF);
    EXPECT_EQ(firstDifference(image, expectedImage(s, p), p.bytes_per_line), "");
    // Reaching the end of file is enough to unlock the options; no sane_cancel is needed.
    EXPECT_EQ(setWord("resolution", 300), SANE_STATUS_GOOD);
}

TEST_F(SaneScan, NextPageStartsWithoutCancelAfterTheEnd) {
    // A frontend scanning page after page calls sane_start again after end of file.
    const ExpectedScan s = scanOf("Gray", 8, 75);
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kHeightUnits));
    SANE_Parameters p{};
    const std::vector<std::uint8_t> first = scanToEnd(4096, p);
    const std::vector<std::uint8_t> second = scanToEnd(4096, p);
    EXPECT_EQ(firstDifference(second, expectedImage(s, p), p.bytes_per_line), "");
    // Checking the second page alone would not show a faulty first one, so the two are also
    // compared with each other.
    EXPECT_EQ(first, second);
    sane.cancel(handle);
    SANE_Byte byte = 0;
    SANE_Int length = -1;
    // A cancel replaces the lasting end of file: the same read would have answered EOF just before
    // it.
    EXPECT_EQ(sane.read(handle, &byte, 1, &length), SANE_STATUS_CANCELLED);
}

// How a frontend leaves a scan before it changes the options for the next one.
enum class Ending { EndOfFile, LastByteWithoutEndOfFile, CancelAfterEndOfFile, CancelMidScan };

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class SaneScanEnding : public SaneScan, public ::testing::WithParamInterface<EndingCase> {
protected:
    // Starts a scan and leaves it as `ending` says.
    void scanAndLeave(Ending ending) {
        ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
        const SANE_Parameters p = parameters();
        // The cast comes first so that the product is computed in size_t.
        const std::size_t frame = static_cast<std::size_t>(p.bytes_per_line) * p.lines;
        std::vector<SANE_Byte> buffer(frame);
        std::size_t taken = 0;
        // The frame is 50 bytes by 30 lines, 1500 bytes, so a cancel in mid-scan comes after 750
        // of them.
        const std::size_t wanted = ending == Ending::CancelMidScan ? frame / 2 : frame;
        // A read may return less than asked, so the loop goes on until the wanted count is
        // reached. Each read here must answer GOOD, including the one that takes the frame's last
        // byte.
        while (taken < wanted) {
            SANE_Int length = 0;
            ASSERT_EQ(sane.read(handle, buffer.data() + taken, static_cast<SANE_Int>(wanted - taken), &length),
                      SANE_STATUS_GOOD);
            taken += static_cast<std::size_t>(length);
        }
        // End of file is seen only by a further read after the last byte. LastByteWithoutEndOfFile
        // skips both this read and the cancel, leaving a frame that is fully delivered but never
        // reported as ended.
        if (ending == Ending::EndOfFile || ending == Ending::CancelAfterEndOfFile) {
            SANE_Int length = -1;
            ASSERT_EQ(sane.read(handle, buffer.data(), 1, &length), SANE_STATUS_EOF);
        }
        if (ending == Ending::CancelAfterEndOfFile || ending == Ending::CancelMidScan) sane.cancel(handle);
    }
};

TEST_P(SaneScanEnding, ParametersFollowTheOptionsForTheNextScan) {
    const ExpectedScan first = scanOf("Gray", 8, 150);
    ASSERT_NO_FATAL_FAILURE(configure(first, kWidthUnits, kHeightUnits));
    ASSERT_NO_FATAL_FAILURE(scanAndLeave(GetParam().ending));

    // Another mode, resolution and window: every field of the frame changes.
    const ExpectedScan next = scanOf("Color", 8, 300);
    constexpr int kNextWidth = 70, kNextHeight = 40;
    SANE_Int info = 0;
    // Set on its own before `configure` in order to see `info`: going from 150 to 300 dpi must
    // tell the frontend to fetch the parameters again, however the last scan was left.
    ASSERT_EQ(setWord("resolution", next.resolution, &info), SANE_STATUS_GOOD);
    EXPECT_NE(info & SANE_INFO_RELOAD_PARAMS, 0);
    ASSERT_NO_FATAL_FAILURE(configure(next, kNextWidth, kNextHeight));
    const SANE_Parameters announced = parameters();
    EXPECT_EQ(announced.format, SANE_FRAME_RGB);
    // 70 units at 300 dpi give 70 pixels, 210 bytes per line and 40 lines, against 50 pixels, 50
    // bytes and 30 lines in the first scan. Parameters kept from that scan would fail here.
    EXPECT_EQ(announced.pixels_per_line, kNextWidth * next.resolution / 300);
    EXPECT_EQ(announced.bytes_per_line, 3 * announced.pixels_per_line);
    EXPECT_EQ(announced.lines, kNextHeight * next.resolution / 300);

    SANE_Parameters delivered{};
    const std::vector<std::uint8_t> image = scanToEnd(1001, delivered);
    expectSameParameters(delivered, announced);
    EXPECT_EQ(firstDifference(image, expectedImage(next, announced), announced.bytes_per_line), "");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SaneScanEnding,
    ::testing::Values(EndingCase{"EndOfFile", Ending::EndOfFile},
                      EndingCase{"LastByteWithoutEndOfFile", Ending::LastByteWithoutEndOfFile},
                      EndingCase{"CancelAfterEndOfFile", Ending::CancelAfterEndOfFile},
                      EndingCase{"CancelMidScan", Ending::CancelMidScan}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST_F(SaneScan, ClosingMidScanStopsItAndTheDeviceOpensAgain) {
    // A line is 100 pixels of 6 bytes, so the 100 bytes read below end inside the first of 60
    // lines and most of the frame is still due at the close.
    ASSERT_NO_FATAL_FAILURE(configure(scanOf("Color", 16, 300), kWidthUnits, kHeightUnits));
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    SANE_Byte bytes[100];
    SANE_Int length = 0;
    ASSERT_EQ(sane.read(handle, bytes, sizeof bytes, &length), SANE_STATUS_GOOD);
    sane.close(handle);
    // The closed handle must not be used again, so it is cleared before the next open fills it.
    handle = nullptr;

    ASSERT_EQ(sane.open("", &handle), SANE_STATUS_GOOD);
    const ExpectedScan s = scanOf("Gray", 8, 75);
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kHeightUnits));
    SANE_Parameters p{};
    const std::vector<std::uint8_t> image = scanToEnd(4096, p);
    EXPECT_EQ(firstDifference(image, expectedImage(s, p), p.bytes_per_line), "");
}

TEST_F(SaneScan, LeavingMidScanWithTheDeviceOpenReleasesEverything) {
    // At 600 dpi a lineart line is 200 pixels, or 25 bytes, so the 10 bytes read below leave the
    // scan inside its first line.
    ASSERT_NO_FATAL_FAILURE(configure(scanOf("Lineart", 1, 600), kWidthUnits, kHeightUnits));
    ASSERT_EQ(sane.start(handle), SANE_STATUS_GOOD);
    SANE_Byte bytes[10];
    SANE_Int length = 0;
    ASSERT_EQ(sane.read(handle, bytes, sizeof bytes, &length), SANE_STATUS_GOOD);
    // sane_exit closes what is open and unloads the library; a new session scans again.
    sane.exit();
    handle = nullptr;
    // After sane_exit the backend must be initialised again before any other call.
    ASSERT_EQ(sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(sane.open("0", &handle), SANE_STATUS_GOOD);
    const ExpectedScan s = scanOf("Gray", 8, 75);
    ASSERT_NO_FATAL_FAILURE(configure(s, kWidthUnits, kHeightUnits));
    SANE_Parameters p{};
    const std::vector<std::uint8_t> image = scanToEnd(4096, p);
    EXPECT_EQ(firstDifference(image, expectedImage(s, p), p.bytes_per_line), "");
}

TEST_F(SaneScan, EmptyWindowIsRefusedAtStart) {
    // Both edges end up at 10, a window of no width. The options accept it and sane_getParameters
    // still answers GOOD with zero sizes; only sane_start refuses.
    ASSERT_EQ(setWord("br-x", SANE_FIX(10.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("tl-x", SANE_FIX(10.0)), SANE_STATUS_GOOD);
    const SANE_Parameters p = parameters();
    EXPECT_EQ(p.pixels_per_line, 0);
    EXPECT_EQ(p.bytes_per_line, 0);
    EXPECT_EQ(sane.start(handle), SANE_STATUS_INVAL);
    SANE_Byte byte = 0;
    SANE_Int length = -1;
    // No scan was started, so the read answers INVAL, not the CANCELLED that follows a cancel.
    EXPECT_EQ(sane.read(handle, &byte, 1, &length), SANE_STATUS_INVAL);
    // Edges given the wrong way round make the same window as the right way.
    ASSERT_EQ(setWord("tl-x", SANE_FIX(20.0)), SANE_STATUS_GOOD);
    // Here tl-x is 20 and br-x still 10. The next two lines set 10 and 20, the same edges in the
    // usual order, for comparison.
    const SANE_Parameters swapped = parameters();
    ASSERT_EQ(setWord("tl-x", SANE_FIX(10.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord("br-x", SANE_FIX(20.0)), SANE_STATUS_GOOD);
    expectSameParameters(swapped, parameters());
    // Two empty windows would also compare equal, so the width must be shown to be above zero.
    EXPECT_GT(swapped.pixels_per_line, 0);
}

}  // namespace
