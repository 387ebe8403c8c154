// RMspi.ds loaded and called as the manager calls it (DS_Entry with the application's
// identity), without a manager: identity, open and close, capability negotiation, the
// states' refusals, and images by memory and native transfer compared with the same scans
// made through RMspi.dll's exports.
#include "twain_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rmspi.h"
#include "support/test_support.h"

namespace {

using namespace rmspi;

// Keeps the program's path up to and including its last backslash and appends the name, so
// C:\t\tests.exe gives C:\t\RMspi.ds. Given a full path, LoadLibraryA takes that file instead of
// searching for one of that name. Without a backslash, find_last_of gives npos, npos + 1 wraps to
// 0 and the bare name is left.
std::string besideProgram(const char* name) {
    char path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string program(path, length);
    return program.substr(0, program.find_last_of('\\') + 1) + name;
}

// Whole is signed and Frac is an unsigned count of 65536ths added to it, so -1.5 is held as Whole
// -2 and Frac 0x8000.
double fix(TW_FIX32 value) { return value.Whole + value.Frac / 65536.0; }
TW_FIX32 toFix(double value) {
    const long scaled = std::lround(value * 65536.0);
    TW_FIX32 f{};
    f.Whole = static_cast<TW_INT16>(scaled >> 16);
    f.Frac = static_cast<TW_UINT16>(scaled & 0xFFFF);
    return f;
}

// The source as an application reaches it.
class DataSource {
public:
    // Loads the module and finds its entry point, but sends no operation: the source stays in
    // state 3 until open(). A failure throws nothing and leaves entry_ null, so a test asserts
    // loaded() before it goes through call().
    DataSource() {
        module_ = LoadLibraryA(besideProgram("RMspi.ds").c_str());
        if (module_ != nullptr)
            entry_ = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "DS_Entry")));
        // The two Ids stand for those a manager would hand out. They differ from each other and
        // from zero, so a test can tell whether the source leaves the Id it was given alone.
        application_.Id = 7;
        application_.ProtocolMajor = 1;
        application_.ProtocolMinor = 9;
        application_.SupportedGroups = DG_CONTROL | DG_IMAGE;
        std::strcpy(application_.ProductName, "test application");
        source_.Id = 9;
    }
    ~DataSource() {
        if (module_ == nullptr) return;
        // Back to state 3 whatever the test left, so that the library is closed.
        TW_PENDINGXFERS pending{};
        // The order follows the states downwards: dropping the pending images leads from 6 to 5,
        // disabling to 4, closing to 3. Disabling or closing first would be refused while an image
        // is ready, as the ReadyDisable and ReadyClose cases show. The return codes are ignored,
        // since a test that ended in a lower state gets a refusal for the steps it does not need.
        call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
        TW_USERINTERFACE ui{};
        call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
        // Comes last, because entry_ points into the module and the three calls above still run
        // through it.
        FreeLibrary(module_);
    }
    // A copy would close the same source and free the same module a second time in its destructor.
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    // One check covers both failures: a module that did not load leaves entry_ null just as a
    // missing DS_Entry does.
    bool loaded() const { return entry_ != nullptr; }
    // The one way into the source. It passes the application's identity as the origin on each
    // call, and the data pointer has to fit the triplet, since nothing here checks its type.
    TW_UINT16 call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message, void* data) {
        return entry_(&application_, group, dat, message, data);
    }
    // Reading the condition also clears it: a second read after one failure gives TWCC_SUCCESS.
    // Read it once, straight after the call in question. The reads streamed into ASSERT messages
    // do no harm, because gtest evaluates them only when the assertion has failed.
    TW_UINT16 condition() {
        TW_STATUS status{};
        call(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        return status.ConditionCode;
    }
    // Hands over source_ itself, so the source writes its identity into it; tests look at
    // ProductName and Id there afterwards.
    TW_UINT16 open() { return call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_); }
    TW_UINT16 close() { return call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_); }

    TW_UINT16 setOne(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
        TW_CAPABILITY capability{};
        capability.Cap = cap;
        capability.ConType = TWON_ONEVALUE;
        // The application owns the container of a set: it allocates it, fills it under the lock,
        // unlocks it before the call and frees it afterwards whatever the result. GHND makes it
        // movable, hence GlobalLock to reach it, and zeroed.
        capability.hContainer = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
        auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(capability.hContainer));
        one->ItemType = type;
        one->Item = value;
        GlobalUnlock(capability.hContainer);
        const TW_UINT16 rc = call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
        GlobalFree(capability.hContainer);
        return rc;
    }
    // Item is a plain 32-bit field, so the two halves of the fixed-point number are copied in as
    // they lie in memory. On little-endian Windows 300 becomes 0x0000012C, with Whole in the low
    // half. Converting the number to an integer instead would give the source other bits.
    TW_UINT16 setFix(TW_UINT16 cap, double value) {
        const TW_FIX32 f = toFix(value);
        TW_UINT32 bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        return setOne(cap, TWTY_FIX32, bits);
    }
    // The current value as a number (MSG_GETCURRENT or another get answering a one-value).
    double current(TW_UINT16 cap, TW_UINT16 message = MSG_GETCURRENT) {
        TW_CAPABILITY capability{};
        capability.Cap = cap;
        // NAN marks a failed get. It equals nothing and is near nothing, so the EXPECT_EQ or
        // EXPECT_NEAR around the call fails instead of passing on a made-up value.
        if (call(DG_CONTROL, DAT_CAPABILITY, message, &capability) != TWRC_SUCCESS) return NAN;
        if (capability.ConType != TWON_ONEVALUE) {
            // After a successful get the container belongs to the application, whatever its kind,
            // so it is freed on this path too.
            GlobalFree(capability.hContainer);
            return NAN;
        }
        const auto* one = static_cast<const TW_ONEVALUE*>(GlobalLock(capability.hContainer));
        double value = 0;
        // ItemType decides how the 32 bits of Item are read. Fixed-point values are copied back
        // bit by bit, the reverse of setFix.
        if (one->ItemType == TWTY_FIX32) {
            TW_FIX32 f{};
            std::memcpy(&f, &one->Item, sizeof f);
            value = fix(f);
        } else if (one->ItemType == TWTY_INT16) {
            // The cast brings back the sign: the default transfer count of -1 has 0xFFFF in the
            // low half, which the branch below would report as 65535.
            value = static_cast<TW_INT16>(one->Item & 0xFFFF);
        } else {
            // The other types read here, such as TWTY_UINT16 and TWTY_BOOL, are 16 bits wide, so
            // the upper half of Item is dropped.
            value = one->Item & 0xFFFF;
        }
        GlobalUnlock(capability.hContainer);
        GlobalFree(capability.hContainer);
        return value;
    }
    // The edges are in whatever ICAP_UNITS is at the time of the call. The layout is local, so a
    // caller sees from the return code that the frame was cut, but not to what; a test that wants
    // the edges taken calls MSG_SET with its own layout.
    TW_UINT16 setFrame(double left, double top, double right, double bottom) {
        TW_IMAGELAYOUT layout{};
        layout.Frame = {toFix(left), toFix(top), toFix(right), toFix(bottom)};
        return call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
    }
    // Enabled without the dialog: the source says its image is ready on the next event.
    TW_UINT16 enable(bool showUi = false) {
        TW_USERINTERFACE ui{};
        ui.ShowUI = showUi ? TRUE : FALSE;
        return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    }
    TW_UINT16 nextMessage() {
        // An empty window message serves as the event: what counts is the answer in TWMessage. It
        // starts out zero, which is MSG_NULL, so a source with nothing to tell reads as MSG_NULL.
        // The return code is not looked at.
        MSG message{};
        TW_EVENT event{};
        event.pEvent = &message;
        call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        return event.TWMessage;
    }

    TW_IDENTITY source_{};

private:
    HMODULE module_ = nullptr;
    DSENTRYPROC entry_ = nullptr;
    TW_IDENTITY application_{};
};

class TwainSource : public ::testing::Test {
protected:
    // Runs before each test body, hence before a DataSource is made there. Setting it anew each
    // time also undoes the unsetEnvironment of the test without a scanner, so the order of the
    // tests does not matter.
    void SetUp() override { test::setEnvironment("RMSPI_VIRTUAL_SCANNER", "page=chart;ta_page=chart"); }
};

// MSG_GET on the identity has to work in state 3, since there is no open() here. The Id is set to
// 12 beforehand to show that the source fills in the rest and leaves the Id as it found it.
TEST_F(TwainSource, TellsItsIdentityWithoutBeingOpened) {
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    TW_IDENTITY identity{};
    identity.Id = 12;
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity), TWRC_SUCCESS);
    EXPECT_STREQ(identity.ProductName, "RMspi");
    EXPECT_EQ(identity.Id, 12u);
    EXPECT_EQ(identity.ProtocolMajor, 1);
    EXPECT_NE(identity.SupportedGroups & DG_IMAGE, 0u);
}

// Walks 3, 4, 3, 4. The second open fails although it comes from the same application, and the
// second close fails because the source is already back in state 3. The last read shows that the
// source is usable after reopening and starts in colour.
TEST_F(TwainSource, OpensClosesAndOpensAgainOneApplicationAtATime) {
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    EXPECT_STREQ(ds.source_.ProductName, "RMspi");
    EXPECT_EQ(ds.source_.Id, 9u);
    EXPECT_EQ(ds.open(), TWRC_FAILURE);
    EXPECT_EQ(ds.condition(), TWCC_MAXCONNECTIONS);
    EXPECT_EQ(ds.close(), TWRC_SUCCESS);
    EXPECT_EQ(ds.close(), TWRC_FAILURE);
    EXPECT_EQ(ds.condition(), TWCC_SEQERROR);
    ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    EXPECT_EQ(ds.current(ICAP_PIXELTYPE), TWPT_RGB);
}

TEST_F(TwainSource, WithoutAScannerOpenFailsWithTheDeviceOffline) {
    // Done before the DataSource exists, so that neither loading the module nor opening the source
    // can still see the setting.
    test::unsetEnvironment("RMSPI_VIRTUAL_SCANNER");
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    EXPECT_EQ(ds.open(), TWRC_FAILURE);
    EXPECT_EQ(ds.condition(), TWCC_CHECKDEVICEONLINE);
    // The failure is told once.
    EXPECT_EQ(ds.condition(), TWCC_SUCCESS);
}

// ---- the states ------------------------------------------------------------------------

struct Refusal {
    const char* name;
    int state;  // 3 closed, 4 open, 6 ready
    TW_UINT32 group;
    TW_UINT16 dat;
    TW_UINT16 message;
};

// gtest finds this by argument-dependent lookup and prints the case's name in its messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class TwainSourceStates : public TwainSource, public ::testing::WithParamInterface<Refusal> {};

// Brings the source up to the state of the case, sends the one operation and expects TWRC_FAILURE
// with TWCC_SEQERROR. The steps build on each other: state 6 goes through the open of state 4
// first, and state 3 skips both.
TEST_P(TwainSourceStates, RefuseAnOperationOutOfSequence) {
    const Refusal& r = GetParam();
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    if (r.state >= 4) {
        ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    }
    if (r.state >= 6) {
        ASSERT_EQ(ds.enable(), TWRC_SUCCESS);
        ASSERT_EQ(ds.nextMessage(), MSG_XFERREADY);
    }
    // Room for any of the structures the operations take.
    alignas(8) unsigned char data[512] = {};
    // Names a capability the source supports, so that a refusal can come from the state and not
    // from an unknown capability.
    if (r.dat == DAT_CAPABILITY) reinterpret_cast<TW_CAPABILITY*>(data)->Cap = ICAP_PIXELTYPE;
    EXPECT_EQ(ds.call(r.group, r.dat, r.message, data), TWRC_FAILURE);
    EXPECT_EQ(ds.condition(), TWCC_SEQERROR);
    // The source still works after the refusal.
    if (r.state >= 4) {
        // Holds in state 6 as well: reading a capability is allowed while an image is ready,
        // though setting or resetting one is refused.
        EXPECT_EQ(ds.current(ICAP_PIXELTYPE), TWPT_RGB);
    }
}

// The last argument makes the case's name part of the test's name. gtest wants such names unique
// and made of letters and digits, so a new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P(
    Operations, TwainSourceStates,
    ::testing::Values(
        Refusal{"ClosedCapability", 3, DG_CONTROL, DAT_CAPABILITY, MSG_GET},
        Refusal{"ClosedEnable", 3, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
        Refusal{"ClosedMemoryTransfer", 3, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
        Refusal{"OpenImageInfo", 4, DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
        Refusal{"OpenMemoryTransfer", 4, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
        Refusal{"OpenNativeTransfer", 4, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET},
        Refusal{"OpenEvent", 4, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT},
        Refusal{"OpenDisable", 4, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
        Refusal{"OpenEndTransfer", 4, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},
        Refusal{"ReadyCapabilitySet", 6, DG_CONTROL, DAT_CAPABILITY, MSG_SET},
        Refusal{"ReadyCapabilityReset", 6, DG_CONTROL, DAT_CAPABILITY, MSG_RESET},
        Refusal{"ReadyLayoutSet", 6, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET},
        Refusal{"ReadyEnable", 6, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
        Refusal{"ReadyDisable", 6, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
        Refusal{"ReadyClose", 6, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS},
        // The transfer mechanism is native by default: a memory transfer is out of sequence.
        Refusal{"ReadyMemoryTransferWhenNative", 6, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// ---- capabilities ----------------------------------------------------------------------

struct Setting {
    TW_UINT16 cap;
    // Also picks the route in apply(): TWTY_FIX32 goes through setFix, the other types as a whole
    // number through setOne.
    TW_UINT16 type;
    double value;
};

struct CapabilityCase {
    const char* name;
    std::vector<Setting> before;  // set first, each succeeding
    Setting set;
    TW_UINT16 returnCode;
    // TWRC_CHECKSTATUS goes with TWCC_SUCCESS here: the value was adjusted, not refused.
    TW_UINT16 condition;
    // May differ from the capability set, to catch an effect on another one: setting the X
    // resolution to 300 is checked by reading the Y resolution.
    TW_UINT16 readCap;  // read back after the set
    double readValue;
};

void PrintTo(const CapabilityCase& c, std::ostream* out) { *out << c.name; }

class TwainSourceCapabilities : public TwainSource, public ::testing::WithParamInterface<CapabilityCase> {};

// The whole-number route converts to a signed integer first, because converting a negative double
// straight to an unsigned type is undefined. A value of -1 then becomes 0xFFFFFFFF, whose low 16
// bits are again -1 as TWTY_INT16.
TW_UINT16 apply(DataSource& ds, const Setting& s) {
    if (s.type == TWTY_FIX32) return ds.setFix(s.cap, s.value);
    return ds.setOne(s.cap, s.type, static_cast<TW_UINT32>(static_cast<TW_INT32>(s.value)));
}

TEST_P(TwainSourceCapabilities, NegotiateAsOffered) {
    const CapabilityCase& c = GetParam();
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    for (const Setting& s : c.before) ASSERT_EQ(apply(ds, s), TWRC_SUCCESS) << s.cap;
    EXPECT_EQ(apply(ds, c.set), c.returnCode);
    EXPECT_EQ(ds.condition(), c.condition);
    // The tolerance is one step of a TW_FIX32. Some of the expected values, 21.59 for one, have no
    // exact fixed-point form and come back rounded.
    EXPECT_NEAR(ds.current(c.readCap), c.readValue, 1.0 / 65536);
}

// Expected sizes follow from the area: 8.5 inches are 21.59 cm, and a height of 3510 pixels at 300
// dpi is 11.7 inches. A resolution that is not offered moves to one that is, 200 to 150 and 10 to
// 50, and answers TWRC_CHECKSTATUS, while zero is refused. In the refused sets that read back
// their own capability, the value read is the one from before.
INSTANTIATE_TEST_SUITE_P(
    Values, TwainSourceCapabilities,
    ::testing::Values(
        CapabilityCase{"PixelTypeGrey", {}, {ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_PIXELTYPE, TWPT_GRAY},
        CapabilityCase{"PixelTypeGreyTakesItsDepth", {}, {ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_BITDEPTH, 1},
        CapabilityCase{"PixelTypePalette", {}, {ICAP_PIXELTYPE, TWTY_UINT16, TWPT_PALETTE}, TWRC_FAILURE, TWCC_BADVALUE, ICAP_PIXELTYPE, TWPT_RGB},
        CapabilityCase{"Colour16", {}, {ICAP_BITDEPTH, TWTY_UINT16, 16}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_BITDEPTH, 16},
        CapabilityCase{"Grey16", {{ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY}}, {ICAP_BITDEPTH, TWTY_UINT16, 16}, TWRC_FAILURE, TWCC_BADVALUE, ICAP_BITDEPTH, 8},
        CapabilityCase{"Colour16BackToGrey", {{ICAP_BITDEPTH, TWTY_UINT16, 16}}, {ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_BITDEPTH, 8},
        CapabilityCase{"XResolution300SetsY", {}, {ICAP_XRESOLUTION, TWTY_FIX32, 300}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_YRESOLUTION, 300},
        CapabilityCase{"Resolution200TakenDown", {}, {ICAP_YRESOLUTION, TWTY_FIX32, 200}, TWRC_CHECKSTATUS, TWCC_SUCCESS, ICAP_XRESOLUTION, 150},
        CapabilityCase{"Resolution10TakenUp", {}, {ICAP_XRESOLUTION, TWTY_UINT16, 10}, TWRC_CHECKSTATUS, TWCC_SUCCESS, ICAP_XRESOLUTION, 50},
        CapabilityCase{"ResolutionZero", {}, {ICAP_XRESOLUTION, TWTY_FIX32, 0}, TWRC_FAILURE, TWCC_BADVALUE, ICAP_XRESOLUTION, 150},
        CapabilityCase{"UnitsCentimetres", {}, {ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_PHYSICALWIDTH, 21.59},
        CapabilityCase{"UnitsPixels", {{ICAP_XRESOLUTION, TWTY_FIX32, 300}}, {ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_PHYSICALHEIGHT, 3510},
        CapabilityCase{"UnitsPoints", {}, {ICAP_UNITS, TWTY_UINT16, TWUN_POINTS}, TWRC_FAILURE, TWCC_BADVALUE, ICAP_UNITS, TWUN_INCHES},
        CapabilityCase{"FlatbedWidth", {}, {ICAP_LIGHTPATH, TWTY_UINT16, TWLP_REFLECTIVE}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_PHYSICALWIDTH, 8.5},
        CapabilityCase{"AdapterWidth", {}, {ICAP_LIGHTPATH, TWTY_UINT16, TWLP_TRANSMISSIVE}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_PHYSICALWIDTH, 5},
        CapabilityCase{"AdapterHeight", {}, {ICAP_LIGHTPATH, TWTY_UINT16, TWLP_TRANSMISSIVE}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_PHYSICALHEIGHT, 9},
        CapabilityCase{"LightPathUnknown", {}, {ICAP_LIGHTPATH, TWTY_UINT16, 2}, TWRC_FAILURE, TWCC_BADVALUE, ICAP_LIGHTPATH, TWLP_REFLECTIVE},
        CapabilityCase{"Threshold", {}, {ICAP_THRESHOLD, TWTY_FIX32, 100}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_THRESHOLD, 100},
        CapabilityCase{"ThresholdTooHigh", {}, {ICAP_THRESHOLD, TWTY_FIX32, 256}, TWRC_FAILURE, TWCC_BADVALUE, ICAP_THRESHOLD, 128},
        CapabilityCase{"XferMechMemory", {}, {ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY}, TWRC_SUCCESS, TWCC_SUCCESS, ICAP_XFERMECH, TWSX_MEMORY},
        CapabilityCase{"XferMechFile", {}, {ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE}, TWRC_FAILURE, TWCC_BADVALUE, ICAP_XFERMECH, TWSX_NATIVE},
        CapabilityCase{"XferCountTwo", {}, {CAP_XFERCOUNT, TWTY_INT16, 2}, TWRC_SUCCESS, TWCC_SUCCESS, CAP_XFERCOUNT, 2},
        CapabilityCase{"XferCountZero", {}, {CAP_XFERCOUNT, TWTY_INT16, 0}, TWRC_FAILURE, TWCC_BADVALUE, CAP_XFERCOUNT, -1},
        CapabilityCase{"IndicatorsOff", {}, {CAP_INDICATORS, TWTY_BOOL, 0}, TWRC_SUCCESS, TWCC_SUCCESS, CAP_INDICATORS, 0},
        CapabilityCase{"PhysicalWidthReadOnly", {}, {ICAP_PHYSICALWIDTH, TWTY_FIX32, 4}, TWRC_FAILURE, TWCC_CAPBADOPERATION, ICAP_PHYSICALWIDTH, 8.5},
        CapabilityCase{"UiControllableReadOnly", {}, {CAP_UICONTROLLABLE, TWTY_BOOL, 0}, TWRC_FAILURE, TWCC_CAPBADOPERATION, CAP_UICONTROLLABLE, 1},
        CapabilityCase{"Unsupported", {}, {ICAP_BRIGHTNESS, TWTY_FIX32, 0}, TWRC_FAILURE, TWCC_CAPUNSUPPORTED, ICAP_PIXELTYPE, TWPT_RGB}),
    [](const ::testing::TestParamInfo<CapabilityCase>& info) { return std::string(info.param.name); });

TEST_F(TwainSource, CapabilityGetsTellTheOfferedValuesAndResetRestoresTheDefault) {
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    // Moves the current value off the default, so that the two indexes below differ and the reset
    // at the end has something to undo.
    ASSERT_EQ(ds.setFix(ICAP_XRESOLUTION, 600), TWRC_SUCCESS);

    TW_CAPABILITY capability{};
    capability.Cap = ICAP_XRESOLUTION;
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability), TWRC_SUCCESS);
    ASSERT_EQ(capability.ConType, TWON_ENUMERATION);
    auto* list = static_cast<TW_ENUMERATION*>(GlobalLock(capability.hContainer));
    ASSERT_EQ(list->ItemType, TWTY_FIX32);
    std::vector<double> offered;
    for (TW_UINT32 i = 0; i < list->NumItems; ++i) {
        TW_FIX32 f{};
        // ItemList is declared as bytes, so item i begins at i * 4, and memcpy reads it without
        // relying on its alignment.
        std::memcpy(&f, list->ItemList + i * 4, 4);
        offered.push_back(fix(f));
    }
    EXPECT_EQ(offered, (std::vector<double>{50, 75, 150, 300, 600}));
    // Both are positions in the list just read: index 4 is the 600 set above, index 2 the default
    // of 150.
    EXPECT_EQ(list->CurrentIndex, 4u);
    EXPECT_EQ(list->DefaultIndex, 2u);
    GlobalUnlock(capability.hContainer);
    GlobalFree(capability.hContainer);

    capability = {};
    capability.Cap = CAP_SUPPORTEDCAPS;
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability), TWRC_SUCCESS);
    ASSERT_EQ(capability.ConType, TWON_ARRAY);
    auto* array = static_cast<TW_ARRAY*>(GlobalLock(capability.hContainer));
    std::vector<TW_UINT16> caps(array->NumItems);
    // The items of this array are 16-bit capability numbers, hence two bytes apiece.
    std::memcpy(caps.data(), array->ItemList, caps.size() * 2);
    GlobalUnlock(capability.hContainer);
    GlobalFree(capability.hContainer);
    // Asks that these capabilities be present and allows others, so adding one to the source does
    // not break the test.
    for (TW_UINT16 cap : {ICAP_XFERMECH, ICAP_PIXELTYPE, ICAP_BITDEPTH, ICAP_XRESOLUTION, ICAP_YRESOLUTION,
                          ICAP_UNITS, ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_LIGHTPATH, ICAP_THRESHOLD,
                          CAP_XFERCOUNT, CAP_INDICATORS, CAP_UICONTROLLABLE, CAP_SUPPORTEDCAPS})
        EXPECT_NE(std::find(caps.begin(), caps.end(), cap), caps.end()) << cap;

    // The current value is still 600 here, so an answer of 150 has to come from the default.
    EXPECT_EQ(ds.current(ICAP_XRESOLUTION, MSG_GETDEFAULT), 150);
    capability = {};
    capability.Cap = ICAP_XRESOLUTION;
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &capability), TWRC_SUCCESS);
    // A reset answers with a container too, and the application has to free it like that of a get.
    GlobalFree(capability.hContainer);
    EXPECT_EQ(ds.current(ICAP_XRESOLUTION), 150);
}

TEST_F(TwainSource, ImageLayoutIsTheFrameInTheCurrentUnitsCutToTheArea) {
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    // The frame goes in as centimetres and is read in inches, so it has to be converted when the
    // units change: 1 cm reads as about 0.3937 and 12 cm as about 4.7244. The tolerance of 1e-4
    // leaves room for fixed-point rounding on the way.
    ASSERT_EQ(ds.setOne(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), TWRC_SUCCESS);
    ASSERT_EQ(ds.setFrame(1, 2, 10, 12), TWRC_SUCCESS);
    ASSERT_EQ(ds.setOne(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES), TWRC_SUCCESS);
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    EXPECT_NEAR(fix(layout.Frame.Left), 1 / 2.54, 1e-4);
    EXPECT_NEAR(fix(layout.Frame.Bottom), 12 / 2.54, 1e-4);
    // Past the adapter's film: cut, and the application reads back what was taken.
    ASSERT_EQ(ds.setOne(ICAP_LIGHTPATH, TWTY_UINT16, TWLP_TRANSMISSIVE), TWRC_SUCCESS);
    layout.Frame = {toFix(1), toFix(1), toFix(7), toFix(8)};
    // Calls the source directly, not through setFrame, because the edges taken are written back
    // into this layout. The film area is 5 by 9 inches: the right edge comes down from 7 to 5,
    // while the bottom edge of 8 fits and stays.
    EXPECT_EQ(ds.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_CHECKSTATUS);
    EXPECT_NEAR(fix(layout.Frame.Right), 5, 1e-4);
    EXPECT_NEAR(fix(layout.Frame.Bottom), 8, 1e-4);
    // The left edge lies to the right of the right edge. Such a frame is refused outright, not
    // cut.
    EXPECT_EQ(ds.setFrame(3, 1, 2, 4), TWRC_FAILURE);
    EXPECT_EQ(ds.condition(), TWCC_BADVALUE);
    // The default frame is the whole area of the current light path, so with the adapter chosen it
    // ends at 5 and 9 inches.
    ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, &layout), TWRC_SUCCESS);
    EXPECT_NEAR(fix(layout.Frame.Right), 5, 1e-4);
    EXPECT_NEAR(fix(layout.Frame.Bottom), 9, 1e-4);
}

// ---- images ----------------------------------------------------------------------------

struct ImageCase {
    const char* name;
    TW_UINT16 pixelType;
    // Bits per sample, not per pixel: colour at 8 makes 24 bits per pixel, at 16 it makes 48.
    TW_UINT16 bitDepth;
    TW_UINT16 resolution;
    TW_UINT16 lightPath;
    double left, top, right, bottom;  // inches
    double threshold;
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

struct DirectScan {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bytesPerLine = 0;
    std::uint32_t lines = 0;
};

// Turns the pixel type and depth of a case into the library's mode. The depth matters for colour
// alone; lineart and grey return before it is looked at.
std::uint16_t modeOf(const ImageCase& c) {
    if (c.pixelType == TWPT_BW) return RmspiModeLineart;
    if (c.pixelType == TWPT_GRAY) return RmspiModeGrey8;
    return c.bitDepth == 16 ? RmspiModeColour48 : RmspiModeColour24;
}

// The same window scanned through RMspi.dll's exports, as a host scans it.
DirectScan scanDirectly(const ImageCase& c, std::uint16_t colourOrder) {
    DirectScan scan;
    HMODULE library = LoadLibraryA(besideProgram("RMspi.dll").c_str());
    EXPECT_NE(library, nullptr);
    // An empty scan goes back, and the caller's comparisons then fail. The checks in this function
    // are EXPECTs because gtest's ASSERT macros need a function returning void.
    if (library == nullptr) return scan;
    const auto get = [&](const char* name) { return reinterpret_cast<void (*)()>(GetProcAddress(library, name)); };
    // Taking the pointer types from the declarations in rmspi.h keeps signature and calling
    // convention in step with the header, while the addresses come from the library loaded above.
    const auto open = reinterpret_cast<decltype(&::_Open)>(get("_Open"));
    const auto close = reinterpret_cast<decltype(&::_Close)>(get("_Close"));
    const auto setParameters = reinterpret_cast<decltype(&::SetParameters)>(get("SetParameters"));
    const auto getParameters = reinterpret_cast<decltype(&::GetParameters)>(get("GetParameters"));
    const auto startScan = reinterpret_cast<decltype(&::StartScan)>(get("StartScan"));
    const auto readScannedData = reinterpret_cast<decltype(&::ReadScannedData)>(get("ReadScannedData"));
    const auto stopScan = reinterpret_cast<decltype(&::StopScan)>(get("StopScan"));
    EXPECT_NE(open(), 0);
    RmspiScanParameters parameters{};
    // The window is in 300ths of an inch whatever the scan's resolution, so a left edge of 0.4
    // inches is 120 even in the 75 dpi case.
    parameters.left = static_cast<std::uint16_t>(std::lround(c.left * 300));
    parameters.top = static_cast<std::uint16_t>(std::lround(c.top * 300));
    parameters.right = static_cast<std::uint16_t>(std::lround(c.right * 300));
    parameters.bottom = static_cast<std::uint16_t>(std::lround(c.bottom * 300));
    parameters.resolution = c.resolution;
    parameters.colourMode = modeOf(c);
    parameters.threshold = static_cast<std::uint16_t>(c.threshold);
    parameters.source = c.lightPath == TWLP_TRANSMISSIVE ? 1 : 0;
    EXPECT_NE(setParameters(&parameters), 0);
    RmspiScanGeometry geometry{};
    // Asked after SetParameters, since the geometry belongs to the window and mode just set. It
    // sizes the buffer that the single read below fills with the whole image.
    getParameters(&geometry);
    scan.bytesPerLine = geometry.bytesPerLine;
    scan.lines = geometry.imageLines;
    scan.bytes.resize(std::size_t{scan.bytesPerLine} * scan.lines);
    RmspiStartScan start{};
    EXPECT_NE(startScan(&start), 0) << start.status;
    RmspiReadScannedData read{};
    read.colourOrder = colourOrder;
    // A 16-bit count, so one read covers at most 65535 lines. The tallest case, 11.7 inches at 75
    // dpi, is below 900.
    read.linesWanted = static_cast<std::uint16_t>(scan.lines);
    read.buffer = scan.bytes.data();
    EXPECT_NE(readScannedData(&read), 0);
    EXPECT_EQ(read.linesDelivered, scan.lines);
    RmspiStatusRecord stop{};
    stopScan(&stop);
    close();
    FreeLibrary(library);
    return scan;
}

// Leads from state 3 to an image ready in state 6. The order counts: the depth follows the pixel
// type, because 16 bits are refused in grey and changing the type can change the depth; the frame
// follows the light path, because it is cut to that path's area. The units stay at their default
// of inches. A failed ASSERT ends this function only and the calling test goes on, with the
// failure recorded.
void configure(DataSource& ds, const ImageCase& c, TW_UINT16 mechanism) {
    ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    ASSERT_EQ(ds.setOne(ICAP_XFERMECH, TWTY_UINT16, mechanism), TWRC_SUCCESS);
    ASSERT_EQ(ds.setOne(ICAP_PIXELTYPE, TWTY_UINT16, c.pixelType), TWRC_SUCCESS);
    ASSERT_EQ(ds.setOne(ICAP_BITDEPTH, TWTY_UINT16, c.bitDepth), TWRC_SUCCESS);
    ASSERT_EQ(ds.setFix(ICAP_XRESOLUTION, c.resolution), TWRC_SUCCESS);
    ASSERT_EQ(ds.setOne(ICAP_LIGHTPATH, TWTY_UINT16, c.lightPath), TWRC_SUCCESS);
    ASSERT_EQ(ds.setFix(ICAP_THRESHOLD, c.threshold), TWRC_SUCCESS);
    ASSERT_EQ(ds.setFrame(c.left, c.top, c.right, c.bottom), TWRC_SUCCESS);
    ASSERT_EQ(ds.enable(), TWRC_SUCCESS);
    ASSERT_EQ(ds.nextMessage(), MSG_XFERREADY);
}

// One case for each mode, plus one through the adapter. The tests of a broken-off transfer and of
// a strip that is too small take kImages[1], the grey case, by position, so keep it second.
const ImageCase kImages[] = {
    {"Lineart300", TWPT_BW, 1, 300, TWLP_REFLECTIVE, 0.4, 0.8, 3.5, 2.4, 100},
    {"Grey150", TWPT_GRAY, 8, 150, TWLP_REFLECTIVE, 0.4, 0.8, 4.3, 3.1, 128},
    {"Colour75", TWPT_RGB, 8, 75, TWLP_REFLECTIVE, 0, 0, 8.5, 11.7, 128},
    {"Colour48", TWPT_RGB, 16, 300, TWLP_REFLECTIVE, 0.4, 0.8, 2.4, 2.0, 128},
    {"AdapterColour150", TWPT_RGB, 8, 150, TWLP_TRANSMISSIVE, 0.2, 0.2, 2.4, 1.6, 128},
};

class TwainSourceImages : public TwainSource, public ::testing::WithParamInterface<ImageCase> {};

// Collects the strips into one image and compares it byte for byte with the library's own scan.
// The inner block ends the DataSource before that scan begins, so the two do not use the scanner
// at the same time.
TEST_P(TwainSourceImages, ByMemoryInStripsEqualTheLibrarysScan) {
    const ImageCase& c = GetParam();
    std::vector<std::uint8_t> image;
    TW_IMAGEINFO info{};
    {
        DataSource ds;
        ASSERT_TRUE(ds.loaded());
        configure(ds, c, TWSX_MEMORY);
        ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS) << ds.condition();
        TW_SETUPMEMXFER setup{};
        ASSERT_EQ(ds.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
        // Strips of a few lines, in a buffer a little larger than whole lines need.
        std::vector<std::uint8_t> strip(setup.MinBufSize * 7 + 3);
        TW_UINT16 rc = TWRC_SUCCESS;
        std::uint32_t expectedOffset = 0;
        // TWRC_SUCCESS means more rows follow and TWRC_XFERDONE comes with the last strip. The
        // result is tested only after the strip has been appended, so the final rows are not lost.
        while (rc == TWRC_SUCCESS) {
            TW_IMAGEMEMXFER transfer{};
            // The strip is the application's own memory, handed over as a plain pointer and not as
            // a handle, and reused for the next call once its bytes are copied out.
            transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
            transfer.Memory.Length = static_cast<TW_UINT32>(strip.size());
            transfer.Memory.TheMem = strip.data();
            rc = ds.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer);
            ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << ds.condition();
            EXPECT_EQ(transfer.YOffset, expectedOffset);
            EXPECT_EQ(transfer.BytesPerRow, setup.MinBufSize);
            // Strips hold whole rows: of a buffer for seven lines and three bytes, the odd bytes
            // stay unused. The last strip may have fewer rows, so just BytesWritten bytes are
            // appended below.
            EXPECT_EQ(transfer.BytesWritten, transfer.Rows * transfer.BytesPerRow);
            expectedOffset += transfer.Rows;
            image.insert(image.end(), strip.begin(), strip.begin() + transfer.BytesWritten);
        }
        TW_PENDINGXFERS pending{};
        ASSERT_EQ(ds.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
        EXPECT_EQ(pending.Count, 0);
    }
    const DirectScan direct = scanDirectly(c, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(info.ImageLength), direct.lines);
    const unsigned bits = c.pixelType == TWPT_BW ? 1 : c.pixelType == TWPT_GRAY ? 8 : c.bitDepth * 3;
    // Works the width back from the line length: 600 colour pixels at 16 bits take 3600 bytes, and
    // 3600 * 8 / 48 is 600 again. For lineart this makes the width a multiple of 8.
    EXPECT_EQ(static_cast<std::uint32_t>(info.ImageWidth), direct.bytesPerLine * 8 / bits);
    EXPECT_EQ(info.BitsPerPixel, static_cast<TW_INT16>(bits));
    EXPECT_EQ(info.SamplesPerPixel, c.pixelType == TWPT_RGB ? 3 : 1);
    EXPECT_EQ(info.BitsPerSample[0], static_cast<TW_INT16>(c.pixelType == TWPT_RGB ? c.bitDepth : bits));
    EXPECT_EQ(info.PixelType, static_cast<TW_INT16>(c.pixelType));
    EXPECT_NEAR(fix(info.XResolution), c.resolution, 1e-9);
    ASSERT_EQ(image.size(), direct.bytes.size());
    EXPECT_TRUE(image == direct.bytes);
}

// Checks the bitmap's header, palette and rows against a direct scan of the same window. The
// source is taken down to state 3 by hand before that scan; the bitmap's handle belongs to the
// application by then and outlives the close.
TEST_P(TwainSourceImages, ByNativeTransferAreTheLibrarysScanAsABitmap) {
    const ImageCase& c = GetParam();
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    configure(ds, c, TWSX_NATIVE);
    TW_HANDLE bitmap = nullptr;
    const TW_UINT16 rc = ds.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &bitmap);
    if (c.bitDepth == 16) {
        // A DIB has no 16-bit samples: refused before anything is scanned.
        EXPECT_EQ(rc, TWRC_FAILURE);
        EXPECT_EQ(ds.condition(), TWCC_BADVALUE);
        return;
    }
    ASSERT_EQ(rc, TWRC_XFERDONE) << ds.condition();
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    TW_USERINTERFACE ui{};
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_EQ(ds.close(), TWRC_SUCCESS);

    const DirectScan direct = scanDirectly(c, 1);  // blue, green, red as a DIB holds them
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(bitmap));
    ASSERT_NE(bytes, nullptr);
    // The memory holds a packed DIB: the header, then the palette, then the rows, with no file
    // header in front.
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(bytes);
    const unsigned bits = c.pixelType == TWPT_BW ? 1 : c.pixelType == TWPT_GRAY ? 8 : 24;
    EXPECT_EQ(header->biBitCount, bits);
    EXPECT_EQ(static_cast<std::uint32_t>(header->biHeight), direct.lines);
    EXPECT_EQ(static_cast<std::uint32_t>(header->biWidth), direct.bytesPerLine * 8 / bits);
    // Two entries for lineart, 256 for grey, none for 24-bit colour. The count also fixes where
    // the rows begin, further down.
    const unsigned entries = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    EXPECT_EQ(header->biClrUsed, entries);
    const auto* palette = reinterpret_cast<const RGBQUAD*>(bytes + sizeof(BITMAPINFOHEADER));
    for (unsigned i = 0; i < entries; ++i) {
        // The palette is a plain grey ramp: index 1 of a 1-bit image is 255, and an 8-bit index
        // stands for its own level.
        const unsigned level = bits == 1 ? i * 255 : i;
        EXPECT_EQ(palette[i].rgbRed, level);
        EXPECT_EQ(palette[i].rgbBlue, level);
    }
    // DIB rows are padded to a multiple of four bytes, which the library's lines are not: 585
    // bytes become 588.
    const std::size_t stride = (direct.bytesPerLine + 3) / 4 * 4;
    const std::uint8_t* rows = bytes + sizeof(BITMAPINFOHEADER) + entries * sizeof(RGBQUAD);
    // Has to hold before the rows are read, or the comparison could run past the end of the block.
    ASSERT_GE(GlobalSize(bitmap), sizeof(BITMAPINFOHEADER) + entries * sizeof(RGBQUAD) + stride * direct.lines);
    std::size_t differing = 0;
    for (std::uint32_t line = 0; line < direct.lines; ++line)
        if (std::memcmp(rows + stride * (direct.lines - 1 - line), direct.bytes.data() + std::size_t{line} * direct.bytesPerLine,
                        direct.bytesPerLine) != 0)
            ++differing;
    EXPECT_EQ(differing, 0u);
    GlobalUnlock(bitmap);
    GlobalFree(bitmap);
}

INSTANTIATE_TEST_SUITE_P(Scans, TwainSourceImages, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// Takes five lines of an image, ends the transfer there, then enables again and reads a full image
// in one call. Lines left over from the broken-off scan would show as a wrong offset or row count
// in the second image.
TEST_F(TwainSource, EndingATransferMidImageStopsTheScanAndTheNextImageIsWhole) {
    const ImageCase c = kImages[1];
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    ASSERT_EQ(ds.setOne(CAP_XFERCOUNT, TWTY_INT16, 2), TWRC_FAILURE);  // not open yet
    configure(ds, c, TWSX_MEMORY);
    TW_SETUPMEMXFER setup{};
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
    std::vector<std::uint8_t> strip(setup.MinBufSize * 5);
    TW_IMAGEMEMXFER transfer{};
    transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    transfer.Memory.Length = static_cast<TW_UINT32>(strip.size());
    transfer.Memory.TheMem = strip.data();
    // TWRC_SUCCESS, not TWRC_XFERDONE: the case has about 345 lines, so five are far from the end.
    ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_SUCCESS) << ds.condition();
    EXPECT_EQ(transfer.Rows, 5u);
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 0);
    // Back in state 5: a transfer is out of sequence, the source can be disabled and used again.
    EXPECT_EQ(ds.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_FAILURE);
    EXPECT_EQ(ds.condition(), TWCC_SEQERROR);
    TW_USERINTERFACE ui{};
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    // No setting is repeated: the source was disabled but not closed, and the memory mechanism
    // still holds, or the transfer below would be out of sequence.
    ASSERT_EQ(ds.enable(), TWRC_SUCCESS);
    ASSERT_EQ(ds.nextMessage(), MSG_XFERREADY);
    // Room for 2000 lines against about 345 in the image, so a single call delivers it whole and
    // answers TWRC_XFERDONE at once.
    std::vector<std::uint8_t> whole(std::size_t{setup.MinBufSize} * 2000);
    // The earlier calls wrote to this structure; clearing it makes sure that the offset and row
    // count checked below come from the new transfer.
    transfer = {};
    transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    transfer.Memory.Length = static_cast<TW_UINT32>(whole.size());
    transfer.Memory.TheMem = whole.data();
    ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_XFERDONE) << ds.condition();
    EXPECT_EQ(transfer.YOffset, 0u);
    TW_IMAGEINFO info{};
    ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(transfer.Rows, static_cast<TW_UINT32>(info.ImageLength));
}

// Tries both sides of the limit: one byte short of a line is refused, exactly a line gives one
// row. The second call starts at offset 0, so the refusal cost no lines and did not end the
// transfer.
TEST_F(TwainSource, AStripSmallerThanALineIsRefused) {
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    configure(ds, kImages[1], TWSX_MEMORY);
    TW_SETUPMEMXFER setup{};
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
    std::vector<std::uint8_t> strip(setup.MinBufSize);
    TW_IMAGEMEMXFER transfer{};
    transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    // The vector itself has room for the whole line; only the length told to the source is short.
    transfer.Memory.Length = setup.MinBufSize - 1;
    transfer.Memory.TheMem = strip.data();
    EXPECT_EQ(ds.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_FAILURE);
    EXPECT_EQ(ds.condition(), TWCC_BADVALUE);
    transfer.Memory.Length = setup.MinBufSize;
    ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_SUCCESS) << ds.condition();
    EXPECT_EQ(transfer.YOffset, 0u);
    EXPECT_EQ(transfer.Rows, 1u);
}

// ---- the dialog ------------------------------------------------------------------------

// A named callback: on 32-bit Windows WNDENUMPROC is __stdcall, which a lambda is not.
BOOL CALLBACK takeDialog(HWND window, LPARAM out) {
    // GetWindowTextW cuts a longer caption to 15 characters and the terminator, which still cannot
    // be mistaken for the five letters looked for.
    wchar_t caption[16] = {};
    GetWindowTextW(window, caption, 16);
    if (std::wstring(caption) != L"RMspi") return TRUE;
    *reinterpret_cast<HWND*>(out) = window;
    // FALSE ends the enumeration at the first match; the TRUE above goes on to the next window.
    return FALSE;
}

// Looks through the windows of the calling thread, so it has to run on the thread that enabled the
// source. Gives null when no window has the caption.
HWND findDialog() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), takeDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

std::wstring text(HWND dialog, int id) {
    wchar_t buffer[64] = {};
    GetDlgItemTextW(dialog, id, buffer, 64);
    return buffer;
}

// Sets values by capability, checks that the dialog shows them, changes some controls, presses the
// buttons by message and checks what the source then reports. The transfer mechanism and the
// centimetres have no control touched here and stay as negotiated.
TEST_F(TwainSource, TheDialogShowsTheSettingsAndScanAppliesItsControls) {
    DataSource ds;
    ASSERT_TRUE(ds.loaded());
    ASSERT_EQ(ds.open(), TWRC_SUCCESS) << ds.condition();
    ASSERT_EQ(ds.setOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
    ASSERT_EQ(ds.setOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW), TWRC_SUCCESS);
    ASSERT_EQ(ds.setFix(ICAP_XRESOLUTION, 300), TWRC_SUCCESS);
    ASSERT_EQ(ds.setOne(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), TWRC_SUCCESS);
    ASSERT_EQ(ds.setFrame(1, 2, 10.5, 12.25), TWRC_SUCCESS);
    ASSERT_EQ(ds.enable(true), TWRC_SUCCESS) << ds.condition();
    const HWND dialog = findDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(SendDlgItemMessageW(dialog, 1001, CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(SendDlgItemMessageW(dialog, 1001, CB_GETCOUNT, 0, 0), 4);
    // The position in the list of offered resolutions, 50, 75, 150, 300 and 600: index 3 is 300,
    // and the index 2 selected later is 150.
    EXPECT_EQ(SendDlgItemMessageW(dialog, 1002, CB_GETCURSEL, 0, 0), 3);
    EXPECT_EQ(SendDlgItemMessageW(dialog, 1003, CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(text(dialog, 1004), L"1");
    EXPECT_EQ(text(dialog, 1005), L"2");
    // The fields show the frame in the current units, here centimetres, without trailing zeros.
    // Both fractions are exact in fixed point, so the text can be compared exactly.
    EXPECT_EQ(text(dialog, 1006), L"10.5");
    EXPECT_EQ(text(dialog, 1007), L"12.25");
    // With the dialog shown, enabling does not make an image ready; that waits for the Scan
    // button.
    EXPECT_EQ(ds.nextMessage(), MSG_NULL);

    SendDlgItemMessageW(dialog, 1001, CB_SETCURSEL, 1, 0);  // grey
    SendDlgItemMessageW(dialog, 1002, CB_SETCURSEL, 2, 0);  // 150 dpi
    SetDlgItemTextW(dialog, 1006, L"5.08");
    // SendMessageW returns once the dialog has handled the click, so the next event can be asked
    // about at once without pumping messages.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_EQ(ds.nextMessage(), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    ASSERT_EQ(ds.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS) << ds.condition();
    // Grey and 150 dpi come from the controls and replace the lineart and 300 dpi negotiated
    // before the dialog opened.
    EXPECT_EQ(info.PixelType, TWPT_GRAY);
    EXPECT_NEAR(fix(info.XResolution), 150, 1e-9);
    // (5.08 - 1) cm at 150 dpi.
    EXPECT_NEAR(info.ImageWidth, (5.08 - 1) / 2.54 * 150, 2);

    TW_PENDINGXFERS pending{};
    // Drops the ready image and returns to state 5, with the dialog still there to take the cancel
    // below.
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    // Cancelling does not disable the source by itself. It asks the application to, and the dialog
    // is gone after the application's MSG_DISABLEDS.
    EXPECT_EQ(ds.nextMessage(), MSG_CLOSEDSREQ);
    TW_USERINTERFACE ui{};
    ASSERT_EQ(ds.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(ds.close(), TWRC_SUCCESS);
}

}  // namespace
