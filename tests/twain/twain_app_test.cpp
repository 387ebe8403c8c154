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
        Acquisition{"AdapterColourMemoryInches", TWPT_RGB, 8, RmspiModeColour24, 24, 150, TWLP_TRANSMISSIVE, TWUN_INCHES, {0.5, 0.5, 2.5, 1.5}, TWSX_MEMORY},
        Acquisition{"AdapterGreyNativeCentimetres", TWPT_GRAY, 8, RmspiModeGrey8, 8, 300, TWLP_TRANSMISSIVE, TWUN_CENTIMETERS, {1.016, 1.016, 5.08, 3.048}, TWSX_NATIVE}),
    [](const ::testing::TestParamInfo<Acquisition>& info) { return std::string(info.param.name); });

// Negotiates a settable frame and resolution for the tests below: grey, 150 dpi, inches.
Acquisition greyAt150(TW_UINT16 mechanism, Frame frame) {
    return Acquisition{"grey", TWPT_GRAY, 8, RmspiModeGrey8, 8, 150, TWLP_REFLECTIVE, TWUN_INCHES, frame, mechanism};
}

TEST(TwainTransfer, NativeIsRefusedFor48BitColourWhichNoDibHolds) {
    // A DIB has no 16-bit-per-sample colour form: the native transfer is refused as a bad
    // value, and the application can end the transfer and go on with another mechanism.
    useScanner("page=chart");
    Session session;
    ASSERT_TRUE(openOurSource(session));
    Acquisition a{"Colour48Native", TWPT_RGB, 16, RmspiModeColour48, 48, 150, TWLP_REFLECTIVE, TWUN_INCHES, {1, 2, 3, 3}, TWSX_NATIVE};
    ASSERT_TRUE(negotiate(session, a));
    ASSERT_TRUE(accepted("MSG_ENABLEDS", session.enable(false)));
    ASSERT_EQ(session.pumpUntil({MSG_XFERREADY, MSG_CLOSEDSREQ}, kReadyLimit), MSG_XFERREADY);
    Image image;
    const Outcome native = session.nativeTransfer(image);
    EXPECT_EQ(native.rc, TWRC_FAILURE);
    EXPECT_EQ(native.cc, TWCC_BADVALUE);
    EXPECT_TRUE(image.bytes.empty());
    TW_UINT16 pending = 0xffff;
    EXPECT_TRUE(accepted("MSG_RESET", session.pendingTransfers(MSG_RESET, pending)));
    EXPECT_EQ(pending, 0);
    EXPECT_TRUE(accepted("MSG_DISABLEDS", session.disable()));
    EXPECT_TRUE(accepted("MSG_CLOSEDS", session.closeSource()));
}

TEST(TwainTransfer, ResetMidImageThenASecondAcquisitionDeliversTheWholeImage) {
    // A perfect device: the second scan's image does not depend on the scans before it, so
    // the library's single scan stands for it.
    useScanner("page=chart;ideal=1");
    const Acquisition a = greyAt150(TWSX_MEMORY, {0.5, 0.5, 4, 4});
    const LibraryImage library = scanWithLibrary(requestFor(a));
    ASSERT_TRUE(library.failure.empty()) << library.failure;

    Session session;
    ASSERT_TRUE(openOurSource(session));
    ASSERT_TRUE(negotiate(session, a));
    ASSERT_TRUE(accepted("MSG_ENABLEDS", session.enable(false)));
    ASSERT_EQ(session.pumpUntil({MSG_XFERREADY, MSG_CLOSEDSREQ}, kReadyLimit), MSG_XFERREADY);
    TW_SETUPMEMXFER setup{};
    ASSERT_TRUE(accepted("DAT_SETUPMEMXFER", session.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup)));
    Image part;
    // The smallest strip the source takes: the image is far from done after the first.
    const Outcome first = session.memoryTransfer(part, setup.MinBufSize, 1);
    ASSERT_EQ(first.rc, TWRC_SUCCESS) << "the first strip ended the image";
    TW_UINT16 pending = 0xffff;
    ASSERT_TRUE(accepted("MSG_RESET", session.pendingTransfers(MSG_RESET, pending)));
    EXPECT_EQ(pending, 0);
    // Nothing more of the cancelled image comes.
    TW_IMAGEMEMXFER more{};
    std::vector<std::uint8_t> buffer(setup.MinBufSize);
    more.Memory = {TWMF_APPOWNS | TWMF_POINTER, setup.MinBufSize, buffer.data()};
    const Outcome after = session.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &more);
    EXPECT_EQ(after.rc, TWRC_FAILURE);
    EXPECT_EQ(after.cc, TWCC_SEQERROR);
    ASSERT_TRUE(accepted("MSG_DISABLEDS", session.disable()));

    Image image;
    ASSERT_TRUE(transfer(session, TWSX_MEMORY, image));
    EXPECT_TRUE(memoryMatchesLibrary(image, library));
}

TEST(TwainTransfer, MemoryAndNativeTimedAgainstTheLibrarysOwnScan) {
    // The same window three ways in one process: the library directly, then a memory and a
    // native transfer in one session. A perfect device makes all three the same image.
    useScanner("page=chart;ideal=1");
    const Acquisition memory = greyAt150(TWSX_MEMORY, {0, 0, 8.5, 11});
    const Acquisition native = greyAt150(TWSX_NATIVE, memory.frame);
    const LibraryImage library = scanWithLibrary(requestFor(memory));
    ASSERT_TRUE(library.failure.empty()) << library.failure;
    Session session;
    ASSERT_TRUE(openOurSource(session));
    ASSERT_TRUE(negotiate(session, memory));
    auto started = std::chrono::steady_clock::now();
    Image byMemory;
    ASSERT_TRUE(transfer(session, TWSX_MEMORY, byMemory));
    const std::chrono::duration<double> memoryTook = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(accepted("MSG_DISABLEDS", session.disable()));
    ASSERT_TRUE(negotiate(session, native));
    started = std::chrono::steady_clock::now();
    Image byNative;
    ASSERT_TRUE(transfer(session, TWSX_NATIVE, byNative));
    const std::chrono::duration<double> nativeTook = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(memoryMatchesLibrary(byMemory, library));
    EXPECT_TRUE(nativeMatchesLibrary(byNative, library));
    // The first scan after loading calibrates the front end too: the library's and the
    // memory transfer's scans do, the native transfer's, second in the session, does not.
    std::printf("[ timing   ] %u x %u bytes grey at 150 dpi: library %.3f s, TWAIN memory %.3f s "
                "(%zu strips), TWAIN native %.3f s (second scan of the session)\n",
                library.geometry.bytesPerLine, library.geometry.imageLines, library.elapsed.count(),
                memoryTook.count(), byMemory.strips, nativeTook.count());
}

// Capability values set: taken as they are, taken changed, or refused.
enum class Taken { AsIs, Rounded, Refused };

struct Negotiation {
    const char* name;
    TW_UINT16 cap;
    TW_UINT16 itemType;
    double value;
    Taken taken;
};

void PrintTo(const Negotiation& n, std::ostream* out) { *out << n.name; }

class TwainNegotiation : public ::testing::TestWithParam<Negotiation> {};

TEST_P(TwainNegotiation, SetsRoundsOrRefuses) {
    const Negotiation& n = GetParam();
    useScanner("page=chart");
    // What the library makes of a resolution it does not offer, asked before the source loads it.
    const std::uint16_t snapped = n.cap == ICAP_XRESOLUTION ? librarySnappedResolution(static_cast<std::uint16_t>(n.value)) : 0;
    Session session;
    ASSERT_TRUE(openOurSource(session));
    const auto before = session.capability(n.cap, MSG_GETCURRENT);
    ASSERT_TRUE(before.has_value());
    const Outcome set = session.setCapability(n.cap, n.itemType, n.value);
    const auto after = session.capability(n.cap, MSG_GETCURRENT);
    ASSERT_TRUE(after.has_value());
    switch (n.taken) {
    case Taken::AsIs:
        EXPECT_EQ(set.rc, TWRC_SUCCESS);
        EXPECT_EQ(after->current, n.value);
        break;
    case Taken::Rounded:
        EXPECT_EQ(set.rc, TWRC_CHECKSTATUS);
        ASSERT_NE(snapped, 0);
        EXPECT_EQ(after->current, snapped);
        break;
    case Taken::Refused:
        EXPECT_EQ(set.rc, TWRC_FAILURE);
        EXPECT_EQ(set.cc, TWCC_BADVALUE);
        EXPECT_EQ(after->current, before->current);
        // The status was read once: a second read finds it cleared.
        EXPECT_EQ(session.status(), TWCC_SUCCESS);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, TwainNegotiation,
    ::testing::Values(Negotiation{"PixelTypeGrey", ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY, Taken::AsIs},
                      Negotiation{"PixelTypeUnknown", ICAP_PIXELTYPE, TWTY_UINT16, 99, Taken::Refused},
                      Negotiation{"XResolution300", ICAP_XRESOLUTION, TWTY_FIX32, 300, Taken::AsIs},
                      Negotiation{"XResolution100", ICAP_XRESOLUTION, TWTY_FIX32, 100, Taken::Rounded},
                      Negotiation{"XResolution1000", ICAP_XRESOLUTION, TWTY_FIX32, 1000, Taken::Rounded},
                      Negotiation{"UnitsCentimetres", ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS, Taken::AsIs},
                      Negotiation{"UnitsUnknown", ICAP_UNITS, TWTY_UINT16, 99, Taken::Refused},
                      Negotiation{"LightPathTransmissive", ICAP_LIGHTPATH, TWTY_UINT16, TWLP_TRANSMISSIVE, Taken::AsIs},
                      Negotiation{"LightPathUnknown", ICAP_LIGHTPATH, TWTY_UINT16, 99, Taken::Refused},
                      Negotiation{"TransferMemory", ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY, Taken::AsIs},
                      Negotiation{"TransferUnknown", ICAP_XFERMECH, TWTY_UINT16, 99, Taken::Refused},
                      Negotiation{"ThresholdAboveRange", ICAP_THRESHOLD, TWTY_FIX32, 300, Taken::Refused}),
    [](const ::testing::TestParamInfo<Negotiation>& info) { return std::string(info.param.name); });

TEST(TwainNegotiation, ResetGivesBackTheDefault) {
    useScanner("page=chart");
    Session session;
    ASSERT_TRUE(openOurSource(session));
    for (TW_UINT16 cap : {ICAP_PIXELTYPE, ICAP_XRESOLUTION, ICAP_UNITS, ICAP_LIGHTPATH, ICAP_XFERMECH}) {
        SCOPED_TRACE(cap);
        const auto offered = session.capability(cap, MSG_GET);
        ASSERT_TRUE(offered.has_value());
        ASSERT_GE(offered->items.size(), 2u);
        // Another value than the default, set first.
        const double other = offered->items[0] != offered->defaultValue ? offered->items[0] : offered->items[1];
        ASSERT_TRUE(accepted("MSG_SET", session.setCapability(cap, offered->itemType, other)));
        ASSERT_EQ(session.capability(cap, MSG_GETCURRENT)->current, other);
        const auto reset = session.capability(cap, MSG_RESET);
        ASSERT_TRUE(reset.has_value());
        EXPECT_EQ(reset->current, offered->defaultValue);
        EXPECT_EQ(session.capability(cap, MSG_GETCURRENT)->current, offered->defaultValue);
        EXPECT_EQ(session.capability(cap, MSG_GETDEFAULT)->current, offered->defaultValue);
    }
}

// An acquisition that cannot open the scanner: the source does not open, and the manager's
// status says why the call failed.
void expectNoSource(const char* why) {
    Session session;
    ASSERT_TRUE(session.opened()) << session.what();
    const auto identity = findOurSource(session);
    ASSERT_TRUE(identity.has_value());
    const Outcome open = session.openSource(*identity);
    EXPECT_EQ(open.rc, TWRC_FAILURE) << why;
    EXPECT_NE(open.cc, TWCC_SUCCESS) << why;
    std::printf("[ status   ] %s: MSG_OPENDS answered %u, condition %u\n", why, open.rc, open.cc);
}

TEST(TwainFailure, NoScannerKeepsTheSourceClosed) {
    useScanner("scanners=0");
    expectNoSource("no scanner");
}

TEST(TwainFailure, MissingFirmwareKeepsTheSourceClosed) {
    useScanner("page=chart");
    // The firmware image moved away from where the library reads it, and back at the end.
    char folder[MAX_PATH];
    const UINT length = GetSystemDirectoryA(folder, sizeof folder);
    const std::string image = std::string(folder, length) + "\\drivers\\rmfw.usb";
    const std::string away = image + ".away";
    ASSERT_TRUE(MoveFileExA(image.c_str(), away.c_str(), MOVEFILE_REPLACE_EXISTING));
    struct Restore {
        const std::string& from;
        const std::string& to;
        ~Restore() { MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING); }
    } restore{away, image};
    expectNoSource("firmware missing");
}

// Operations the source's state does not allow: refused with a sequence error, and the
// status says so.
struct Refusal {
    const char* name;
    bool enabled;  // the source enabled and its image ready (state 6), else only open (state 4)
    TW_UINT32 group;
    TW_UINT16 dat;
    TW_UINT16 msg;
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class TwainStates : public ::testing::TestWithParam<Refusal> {};

TEST_P(TwainStates, RefuseOutOfSequence) {
    const Refusal& r = GetParam();
    useScanner("page=chart");
    Session session;
    ASSERT_TRUE(openOurSource(session));
    ASSERT_TRUE(accepted("ICAP_XFERMECH", session.setCapability(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY)));
    if (r.enabled) {
        ASSERT_TRUE(accepted("MSG_ENABLEDS", session.enable(false)));
        ASSERT_EQ(session.pumpUntil({MSG_XFERREADY, MSG_CLOSEDSREQ}, kReadyLimit), MSG_XFERREADY);
    }
    // Room for whatever the triplet writes.
    union {
        TW_IMAGEINFO info;
        TW_IMAGEMEMXFER memory;
        TW_PENDINGXFERS pending;
        TW_USERINTERFACE ui;
        TW_CAPABILITY capability;
        TW_HANDLE handle;
    } data{};
    if (r.dat == DAT_CAPABILITY) {
        data.capability.Cap = ICAP_PIXELTYPE;
        data.capability.ConType = TWON_ONEVALUE;
        data.capability.hContainer = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
        auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(data.capability.hContainer));
        one->ItemType = TWTY_UINT16;
        one->Item = TWPT_GRAY;
        GlobalUnlock(data.capability.hContainer);
    }
    if (r.dat == DAT_USERINTERFACE) data.ui.hParent = session.window();
    const Outcome outcome = session.call(r.group, r.dat, r.msg, &data);
    if (r.dat == DAT_CAPABILITY) GlobalFree(data.capability.hContainer);
    EXPECT_EQ(outcome.rc, TWRC_FAILURE);
    EXPECT_EQ(outcome.cc, TWCC_SEQERROR);
    if (r.enabled) {
        TW_UINT16 pending = 0;
        EXPECT_TRUE(accepted("MSG_RESET", session.pendingTransfers(MSG_RESET, pending)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Triplets, TwainStates,
    ::testing::Values(Refusal{"ImageInfoBeforeEnabling", false, DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
                      Refusal{"MemoryTransferBeforeEnabling", false, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
                      Refusal{"NativeTransferBeforeEnabling", false, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET},
                      Refusal{"EndTransferBeforeEnabling", false, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},
                      Refusal{"DisableBeforeEnabling", false, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
                      Refusal{"CapabilitySetWhileReady", true, DG_CONTROL, DAT_CAPABILITY, MSG_SET},
                      Refusal{"EnableTwice", true, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
                      Refusal{"NativeWhileMemoryNegotiated", true, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
