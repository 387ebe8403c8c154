// The TWAIN source driven headless through Wine's source manager as an application drives
// it: capabilities negotiated, the source enabled without its dialog, its messages pumped
// until it has an image, the image transferred through memory or as a DIB and compared byte
// for byte with the library's own scan of the same window; failures, refusals and a cancel.
#include <windows.h>

#include <twain.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "library_scan.h"
#include "twain_layout.h"
#include "twain_session.h"

namespace {

using namespace twaintest;
using namespace std::chrono_literals;

// The source has its image ready well within this after it is enabled (a calibration and a
// scan); a source that never says so fails the test.
constexpr auto kReadyLimit = 120s;

void useScanner(const char* configuration) {
    SetEnvironmentVariableA("RMSPI_VIRTUAL_SCANNER", configuration);
}

struct Frame {
    double left, top, right, bottom;
};

struct Acquisition {
    const char* name;
    TW_UINT16 pixelType;
    TW_UINT16 bitDepth;
    std::uint16_t libraryMode;
    int bitsPerPixel;
    double resolution;
    TW_UINT16 lightPath;
    TW_UINT16 units;
    Frame frame;  // in `units`
    TW_UINT16 mechanism;
};

void PrintTo(const Acquisition& a, std::ostream* out) { *out << a.name; }

// A frame edge in 1/300 inch, the library's unit.
std::uint16_t libraryUnits(double value, TW_UINT16 units, double resolution) {
    const double inches = units == TWUN_INCHES        ? value
                          : units == TWUN_CENTIMETERS ? value / 2.54
                                                      : value / resolution;
    return static_cast<std::uint16_t>(std::lround(inches * 300.0));
}

LibraryRequest requestFor(const Acquisition& a) {
    LibraryRequest request;
    request.left = libraryUnits(a.frame.left, a.units, a.resolution);
    request.top = libraryUnits(a.frame.top, a.units, a.resolution);
    request.right = libraryUnits(a.frame.right, a.units, a.resolution);
    request.bottom = libraryUnits(a.frame.bottom, a.units, a.resolution);
    request.resolution = static_cast<std::uint16_t>(a.resolution);
    request.mode = a.libraryMode;
    request.threshold = 128;
    request.source = a.lightPath == TWLP_TRANSMISSIVE ? 1 : 0;
    return request;
}

// Negotiates the acquisition's settings: what it transfers, how, from which light path, at
// which resolution and over which frame.
::testing::AssertionResult negotiate(Session& session, const Acquisition& a) {
    if (auto ok = accepted("ICAP_XFERMECH", session.setCapability(ICAP_XFERMECH, TWTY_UINT16, a.mechanism)); !ok)
        return ok;
    if (auto ok = accepted("ICAP_PIXELTYPE", session.setCapability(ICAP_PIXELTYPE, TWTY_UINT16, a.pixelType)); !ok)
        return ok;
    if (auto ok = accepted("ICAP_BITDEPTH", session.setCapability(ICAP_BITDEPTH, TWTY_UINT16, a.bitDepth)); !ok)
        return ok;
    if (a.pixelType == TWPT_BW)
        if (auto ok = accepted("ICAP_THRESHOLD", session.setCapability(ICAP_THRESHOLD, TWTY_FIX32, 128)); !ok)
            return ok;
    if (auto ok = accepted("ICAP_LIGHTPATH", session.setCapability(ICAP_LIGHTPATH, TWTY_UINT16, a.lightPath)); !ok)
        return ok;
    if (auto ok = accepted("ICAP_UNITS", session.setCapability(ICAP_UNITS, TWTY_UINT16, a.units)); !ok)
        return ok;
    for (TW_UINT16 cap : {ICAP_XRESOLUTION, ICAP_YRESOLUTION})
        if (auto ok = accepted("resolution", session.setCapability(cap, TWTY_FIX32, a.resolution)); !ok)
            return ok;
    TW_IMAGELAYOUT layout{};
    layout.Frame.Left = toFix32(a.frame.left);
    layout.Frame.Top = toFix32(a.frame.top);
    layout.Frame.Right = toFix32(a.frame.right);
    layout.Frame.Bottom = toFix32(a.frame.bottom);
    layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = TWON_DONTCARE32;
    if (auto ok = accepted("DAT_IMAGELAYOUT", session.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout)); !ok)
        return ok;
    return ::testing::AssertionSuccess();
}

// Enables the source without its dialog, waits for its image, transfers it and ends the
// transfer; the source is left enabled with nothing pending.
::testing::AssertionResult transfer(Session& session, TW_UINT16 mechanism, Image& image) {
    if (auto ok = accepted("MSG_ENABLEDS", session.enable(false)); !ok) return ok;
    const TW_UINT16 message = session.pumpUntil({MSG_XFERREADY, MSG_CLOSEDSREQ}, kReadyLimit);
    if (message != MSG_XFERREADY)
        return ::testing::AssertionFailure()
               << "the source sent " << message << " instead of MSG_XFERREADY (0 is none in time)"
               << ", condition " << session.status();
    const Outcome moved = mechanism == TWSX_MEMORY ? session.memoryTransfer(image) : session.nativeTransfer(image);
    if (moved.rc != TWRC_XFERDONE)
        return ::testing::AssertionFailure() << "the transfer answered " << moved.rc << ", condition " << moved.cc;
    TW_UINT16 pending = 0xffff;
    if (auto ok = accepted("MSG_ENDXFER", session.pendingTransfers(MSG_ENDXFER, pending)); !ok) return ok;
    if (pending != 0) return ::testing::AssertionFailure() << pending << " transfers still pending";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult matches(const Image& image, TW_UINT16 mechanism, const LibraryImage& library) {
    return mechanism == TWSX_MEMORY ? memoryMatchesLibrary(image, library) : nativeMatchesLibrary(image, library);
}

class TwainAcquisition : public ::testing::TestWithParam<Acquisition> {};

TEST_P(TwainAcquisition, DeliversTheLibrarysImage) {
    const Acquisition& a = GetParam();
    useScanner("page=chart;ta_page=chart");
    // The library's scan first, in a library loaded and unloaded again: the source then loads
    // it afresh and its scan starts from the same device state.
    const LibraryImage library = scanWithLibrary(requestFor(a));
    ASSERT_TRUE(library.failure.empty()) << library.failure;

    Session session;
    ASSERT_TRUE(openOurSource(session));
    ASSERT_TRUE(negotiate(session, a));
    const auto started = std::chrono::steady_clock::now();
    Image image;
    ASSERT_TRUE(transfer(session, a.mechanism, image));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(image.info.PixelType, a.pixelType);
    EXPECT_EQ(image.info.BitsPerPixel, a.bitsPerPixel);
    EXPECT_EQ(image.info.SamplesPerPixel, a.pixelType == TWPT_RGB ? 3 : 1);
    EXPECT_EQ(image.info.Compression, TWCP_NONE);
    EXPECT_FALSE(image.info.Planar);
    EXPECT_EQ(fromFix32(image.info.XResolution), library.geometry.resolutionX);
    EXPECT_EQ(fromFix32(image.info.YResolution), library.geometry.resolutionY);
    EXPECT_TRUE(matches(image, a.mechanism, library));
    std::printf("[ timing   ] %s: %u lines of %u bytes; TWAIN %s transfer %.3f s (enable to end), "
                "the library's own scan %.3f s\n",
                a.name, library.geometry.imageLines, library.geometry.bytesPerLine,
                a.mechanism == TWSX_MEMORY ? "memory" : "native", took.count(), library.elapsed.count());
    EXPECT_TRUE(accepted("MSG_DISABLEDS", session.disable()));
    EXPECT_TRUE(accepted("MSG_CLOSEDS", session.closeSource()));
}

// Frames chosen on whole 1/300-inch steps whatever the unit (and, in centimetres, with the
// nearest TW_FIX32 at or above the exact value), so that no rounding rule of the source's can
// move an edge.
INSTANTIATE_TEST_SUITE_P(
    Settings, TwainAcquisition,
    ::testing::Values(
        Acquisition{"BlackAndWhiteMemoryInches", TWPT_BW, 1, RmspiModeLineart, 1, 300, TWLP_REFLECTIVE, TWUN_INCHES, {1, 1, 3, 2}, TWSX_MEMORY},
        Acquisition{"BlackAndWhiteNativeInches", TWPT_BW, 1, RmspiModeLineart, 1, 300, TWLP_REFLECTIVE, TWUN_INCHES, {1, 1, 3, 2}, TWSX_NATIVE},
        Acquisition{"GreyMemoryCentimetres", TWPT_GRAY, 8, RmspiModeGrey8, 8, 150, TWLP_REFLECTIVE, TWUN_CENTIMETERS, {1.016, 3.048, 8.128, 10.16}, TWSX_MEMORY},
        Acquisition{"GreyNativeCentimetres", TWPT_GRAY, 8, RmspiModeGrey8, 8, 150, TWLP_REFLECTIVE, TWUN_CENTIMETERS, {1.016, 3.048, 8.128, 10.16}, TWSX_NATIVE},
        Acquisition{"ColourMemoryPixels", TWPT_RGB, 8, RmspiModeColour24, 24, 150, TWLP_REFLECTIVE, TWUN_PIXELS, {60, 90, 300, 240}, TWSX_MEMORY},
        Acquisition{"ColourNativePixels", TWPT_RGB, 8, RmspiModeColour24, 24, 75, TWLP_REFLECTIVE, TWUN_PIXELS, {30, 45, 150, 120}, TWSX_NATIVE},
        Acquisition{"Colour48MemoryInches", TWPT_RGB, 16, RmspiModeColour48, 48, 150, TWLP_REFLECTIVE, TWUN_INCHES, {1, 2, 3, 3}, TWSX_MEMORY},
        Acquisition{"Colour48NativeInches", TWPT_RGB, 16, RmspiModeColour48, 48, 150, TWLP_REFLECTIVE, TWUN_INCHES, {1, 2, 3, 3}, TWSX_NATIVE},
        Acquisition{"AdapterColourMemoryInches", TWPT_RGB, 8, RmspiModeColour24, 24, 150, TWLP_TRANSMISSIVE, TWUN_INCHES, {0.5, 0.5, 2.5, 1.5}, TWSX_MEMORY},
        Acquisition{"AdapterGreyNativeCentimetres", TWPT_GRAY, 8, RmspiModeGrey8, 8, 300, TWLP_TRANSMISSIVE, TWUN_CENTIMETERS, {1.016, 1.016, 5.08, 3.048}, TWSX_NATIVE}),
    [](const ::testing::TestParamInfo<Acquisition>& info) { return std::string(info.param.name); });

}  // namespace
