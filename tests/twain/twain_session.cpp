/*
 * Plays the application's side of TWAIN for the tests. Session loads the source manager, opens it
 * with a parent window of its own and sends its requests through managerCall, which also fetches
 * the condition code after a failure. The flags opened_, sourceOpen_ and enabled_ record how far
 * the session has got; they choose where a call is addressed and what the destructor undoes. The
 * usual order is openOurSource, setCapability, enable, pumpUntil a transfer is ready, the
 * transfer, pendingTransfers, disable and closeSource.
 */
#include "twain_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace twaintest {

namespace {

// The source's identity as it reports it: its product name is the library's.
constexpr char kOurProduct[] = "RMspi";

// The 0 for other types makes capability() read no items from an enumeration of them, as the
// stride between items is unknown.
std::size_t itemSize(TW_UINT16 type) {
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    default: return 0;  // frames and strings are not numbers
    }
}

// The numbers are copied out with memcpy because an item inside a container need not be aligned
// for its type. The caller must have made sure that enough bytes are there.
double readItem(const void* at, TW_UINT16 type) {
    const auto* p = static_cast<const std::uint8_t*>(at);
    switch (type) {
    case TWTY_INT8: return static_cast<std::int8_t>(p[0]);
    case TWTY_UINT8: return p[0];
    case TWTY_INT16: {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case TWTY_UINT16:
    case TWTY_BOOL: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case TWTY_INT32: {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case TWTY_UINT32: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case TWTY_FIX32: {
        TW_FIX32 v;
        std::memcpy(&v, p, 4);
        return fromFix32(v);
    }
    default: return 0;
    }
}

// Builds the 32-bit Item field of a TW_ONEVALUE. Whole-number types are rounded, so 149.6 becomes
// 150, and a 16-bit -1 becomes 0x0000ffff. A TW_FIX32 is copied as it lies in memory, Whole first,
// and not converted to a number.
TW_UINT32 encodeItem(double value, TW_UINT16 type) {
    TW_UINT32 item = 0;
    switch (type) {
    case TWTY_FIX32: {
        const TW_FIX32 fix = toFix32(value);
        std::memcpy(&item, &fix, 4);
        break;
    }
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_INT32: {
        const auto v = static_cast<std::int32_t>(std::lround(value));
        std::memcpy(&item, &v, 4);
        // A narrower signed item occupies the low bytes; its sign bits above it are not read.
        if (type != TWTY_INT32) item &= type == TWTY_INT8 ? 0xffu : 0xffffu;
        break;
    }
    default: item = static_cast<TW_UINT32>(std::lround(value)); break;
    }
    return item;
}

LRESULT CALLBACK parentProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcA(window, message, w, l);
}

}  // namespace

// Scales to 65536ths and splits the result: 1.5 becomes 98304, so Whole 1 and Frac 0x8000. For
// -0.5 the shift rounds down, giving Whole -1 and Frac 0x8000, which fromFix32 reads back as -1 +
// 0.5. The value must fit a signed 16-bit whole part.
TW_FIX32 toFix32(double value) {
    const auto scaled = static_cast<std::int32_t>(std::lround(value * 65536.0));
    TW_FIX32 fix;
    fix.Whole = static_cast<TW_INT16>(scaled >> 16);
    fix.Frac = static_cast<TW_UINT16>(scaled & 0xffff);
    return fix;
}

double fromFix32(TW_FIX32 value) { return value.Whole + value.Frac / 65536.0; }

// Does not throw: a step that fails leaves its reason in what_ and opened_ false, so callers check
// opened() before anything else. What was acquired up to then is released by the destructor.
Session::Session(bool messageOnlyParent) {
    application_.Id = 0;
    application_.Version.MajorNum = 1;
    application_.Version.MinorNum = 0;
    application_.Version.Language = TWLG_ENGLISH;
    application_.Version.Country = TWCY_USA;
    std::strcpy(application_.Version.Info, "1.0");
    application_.ProtocolMajor = TWON_PROTOCOLMAJOR;
    application_.ProtocolMinor = TWON_PROTOCOLMINOR;
    application_.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(application_.Manufacturer, "RMspi tests");
    std::strcpy(application_.ProductFamily, "TWAIN application");
    std::strcpy(application_.ProductName, "twain_app_test");

    module_ = LoadLibraryA("twain_32.dll");
    if (module_ == nullptr) {
        what_ = "cannot load twain_32.dll (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    entry_ = reinterpret_cast<DSMENTRYPROC>(
        reinterpret_cast<void (*)()>(GetProcAddress(module_, "DSM_Entry")));
    if (entry_ == nullptr) {
        what_ = "twain_32.dll has no DSM_Entry";
        return;
    }
    // The manager posts to the parent as to any window of the application's thread.
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = parentProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "RMspiTwainTestParent";
    RegisterClassA(&windowClass);  // a second session finds it registered
    // The message-only window has no style or size and is a child of HWND_MESSAGE. The ordinary
    // one lacks WS_VISIBLE, so it does not appear on the screen either.
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "twain test",
                              messageOnlyParent ? 0 : WS_OVERLAPPEDWINDOW, 0, 0,
                              messageOnlyParent ? 0 : 320, messageOnlyParent ? 0 : 200,
                              messageOnlyParent ? HWND_MESSAGE : nullptr, nullptr,
                              windowClass.hInstance, nullptr);
    if (window_ == nullptr) {
        what_ = "cannot create the parent window (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    // The manager takes the address of a window handle, not the handle itself.
    HWND parent = window_;
    const Outcome open = managerCall(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent);
    if (open.rc != TWRC_SUCCESS) {
        what_ = "MSG_OPENDSM answered " + std::to_string(open.rc) + ", condition " +
                std::to_string(open.cc);
        return;
    }
    opened_ = true;
}

// Undoes the constructor's steps in reverse. The window has to outlast MSG_CLOSEDSM, which names
// it, and the library goes last because entry_ points into it.
Session::~Session() {
    if (enabled_) disable();
    if (sourceOpen_) closeSource();
    if (opened_) {
        HWND parent = window_;
        managerCall(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent);
    }
    if (window_ != nullptr) DestroyWindow(window_);
    if (module_ != nullptr) FreeLibrary(module_);
}

Outcome Session::managerCall(pTW_IDENTITY destination, TW_UINT32 group, TW_UINT16 dat,
                             TW_UINT16 msg, TW_MEMREF data) {
    Outcome outcome;
    if (entry_ == nullptr) return outcome;
    outcome.rc = entry_(&application_, destination, group, dat, msg, data);
    // The condition code belongs to the latest operation, so it is asked for at once and from the
    // same destination, before another call can replace it. Other return codes leave cc at its
    // default.
    if (outcome.rc == TWRC_FAILURE || outcome.rc == TWRC_CHECKSTATUS) {
        TW_STATUS status{};
        entry_(&application_, destination, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        outcome.cc = status.ConditionCode;
    }
    return outcome;
}

// With no source open the destination is null, which addresses the manager itself.
Outcome Session::call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return managerCall(sourceOpen_ ? &source_ : nullptr, group, dat, msg, data);
}

TW_UINT16 Session::status() {
    TW_STATUS status{};
    // Preset so that a missing entry point, or a call that fills nothing in, can be told from
    // TWCC_SUCCESS, which is 0.
    status.ConditionCode = 0xffff;
    if (entry_ != nullptr)
        entry_(&application_, sourceOpen_ ? &source_ : nullptr, DG_CONTROL, DAT_STATUS, MSG_GET,
               &status);
    return status.ConditionCode;
}

std::vector<TW_IDENTITY> Session::sources() {
    std::vector<TW_IDENTITY> found;
    TW_IDENTITY identity{};
    TW_UINT16 msg = MSG_GETFIRST;
    // A manager that never ends its list must not hold the test: no machine has this many.
    for (int i = 0; i < 64; ++i, msg = MSG_GETNEXT) {
        // Each round starts from a blank identity, so nothing of the previous source carries over.
        // Any answer but success ends the list, whether it is the end of the list or a failure.
        identity = TW_IDENTITY{};
        if (managerCall(nullptr, DG_CONTROL, DAT_IDENTITY, msg, &identity).rc != TWRC_SUCCESS)
            break;
        found.push_back(identity);
    }
    return found;
}

Outcome Session::openSource(const TW_IDENTITY& identity) {
    // The manager completes the identity it is given, its Id included, so the member is passed and
    // later serves as the destination, not the caller's copy.
    source_ = identity;
    const Outcome outcome = managerCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_);
    sourceOpen_ = outcome.rc == TWRC_SUCCESS;
    return outcome;
}

Outcome Session::closeSource() {
    // TWAIN closes a source only once it is disabled. If the close fails, sourceOpen_ stays set
    // and the destructor tries again.
    if (enabled_) disable();
    const Outcome outcome = managerCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
    if (outcome.rc == TWRC_SUCCESS) sourceOpen_ = false;
    return outcome;
}

// The container belongs to the application on a set, so it is freed here whatever the source
// answered. It is unlocked before the call so that the source can lock it itself.
Outcome Session::setCapability(TW_UINT16 cap, TW_UINT16 itemType, double value) {
    TW_CAPABILITY capability{};
    capability.Cap = cap;
    capability.ConType = TWON_ONEVALUE;
    capability.hContainer = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    if (capability.hContainer == nullptr) return Outcome{TWRC_FAILURE, TWCC_LOWMEMORY};
    auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(capability.hContainer));
    one->ItemType = itemType;
    one->Item = encodeItem(value, itemType);
    GlobalUnlock(capability.hContainer);
    const Outcome outcome = call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    GlobalFree(capability.hContainer);
    return outcome;
}

// The source allocates the container of an answer and the application frees it. The don't-care
// type lets the source pick the kind of container. The outcome, when asked for, is filled in even
// if no capability is returned.
std::optional<Capability> Session::capability(TW_UINT16 cap, TW_UINT16 msg, Outcome* outcome) {
    TW_CAPABILITY capability{};
    capability.Cap = cap;
    capability.ConType = TWON_DONTCARE16;
    const Outcome answer = call(DG_CONTROL, DAT_CAPABILITY, msg, &capability);
    if (outcome != nullptr) *outcome = answer;
    if (answer.rc != TWRC_SUCCESS || capability.hContainer == nullptr) return std::nullopt;
    Capability result;
    result.conType = capability.ConType;
    const void* container = GlobalLock(capability.hContainer);
    bool known = container != nullptr;
    if (known && capability.ConType == TWON_ONEVALUE) {
        const auto* one = static_cast<const TW_ONEVALUE*>(container);
        result.itemType = one->ItemType;
        result.current = result.defaultValue = readItem(&one->Item, one->ItemType);
        result.items = {result.current};
    } else if (known && capability.ConType == TWON_ENUMERATION) {
        const auto* list = static_cast<const TW_ENUMERATION*>(container);
        result.itemType = list->ItemType;
        const std::size_t size = itemSize(list->ItemType);
        // Items lie packed one after another: the fourth of a TWTY_FIX32 list starts at byte 12.
        for (TW_UINT32 i = 0; size != 0 && i < list->NumItems; ++i)
            result.items.push_back(readItem(list->ItemList + i * size, list->ItemType));
        // An index outside the items read leaves the field at its default instead of reading past
        // the list.
        if (list->CurrentIndex < result.items.size()) result.current = result.items[list->CurrentIndex];
        if (list->DefaultIndex < result.items.size())
            result.defaultValue = result.items[list->DefaultIndex];
    } else if (known && capability.ConType == TWON_RANGE) {
        const auto* range = static_cast<const TW_RANGE*>(container);
        result.itemType = range->ItemType;
        // A range is not expanded: items holds its two ends, so 75 to 600 gives {75, 600}, with
        // the step kept apart.
        result.items = {readItem(&range->MinValue, range->ItemType),
                        readItem(&range->MaxValue, range->ItemType)};
        result.step = readItem(&range->StepSize, range->ItemType);
        result.current = readItem(&range->CurrentValue, range->ItemType);
        result.defaultValue = readItem(&range->DefaultValue, range->ItemType);
    } else {
        // Arrays and other containers end here. They are still unlocked and freed below before
        // nothing is returned.
        known = false;
    }
    if (container != nullptr) GlobalUnlock(capability.hContainer);
    GlobalFree(capability.hContainer);
    if (!known) return std::nullopt;
    return result;
}

Outcome Session::enable(bool showUI) {
    TW_USERINTERFACE ui{};
    ui.ShowUI = showUI ? TRUE : FALSE;
    ui.ModalUI = FALSE;
    ui.hParent = window_;
    const Outcome outcome = call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    // TWRC_CHECKSTATUS also means enabled: the source could not follow the ShowUI request but is
    // running, and must be disabled later.
    enabled_ = outcome.rc == TWRC_SUCCESS || outcome.rc == TWRC_CHECKSTATUS;
    return outcome;
}

Outcome Session::disable() {
    TW_USERINTERFACE ui{};
    ui.hParent = window_;
    const Outcome outcome = call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    // A refused disable keeps the flag, so closeSource and the destructor ask again.
    if (outcome.rc == TWRC_SUCCESS) enabled_ = false;
    return outcome;
}

// Returns the first wanted message the source raises, or MSG_NULL when time runs out, the signal
// fires or the wait fails; the caller cannot tell these three apart. An empty list simply pumps
// for the given time. A message from the source that is not in the list is dropped, so callers
// name each one they need to notice.
TW_UINT16 Session::pumpUntil(std::initializer_list<TW_UINT16> wanted,
                             std::chrono::milliseconds limit, HANDLE signal) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TW_EVENT event{};
            event.pEvent = &message;
            event.TWMessage = MSG_NULL;
            // The source sees each message before it is dispatched. One it answers with
            // TWRC_DSEVENT has been handled and must not be dispatched a second time.
            const TW_UINT16 rc = call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event).rc;
            if (rc != TWRC_DSEVENT) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            if (std::find(wanted.begin(), wanted.end(), event.TWMessage) != wanted.end())
                return event.TWMessage;
        }
        // The deadline is looked at once the queue is empty, so messages already waiting are
        // handled even with a limit of zero.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return MSG_NULL;
        // MWMO_INPUTAVAILABLE wakes the wait for input that is already queued, which would
        // otherwise be slept through until something new came.
        const DWORD woke = MsgWaitForMultipleObjectsEx(signal != nullptr ? 1 : 0, &signal,
                                                       static_cast<DWORD>(left.count()),
                                                       QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        // Without a signal, WAIT_OBJECT_0 means that input arrived, hence the null test; with one,
        // input is reported as WAIT_OBJECT_0 + 1.
        if (signal != nullptr && woke == WAIT_OBJECT_0) return MSG_NULL;
        if (woke == WAIT_FAILED) return MSG_NULL;
    }
}

Outcome Session::imageInfo(TW_IMAGEINFO& info) {
    info = TW_IMAGEINFO{};
    return call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
}

// Gathers the strips into one image. A bufferSize of 0 takes the source's preferred size, and a
// stopAfter of 0 takes the whole image. Stopping early returns that strip's TWRC_SUCCESS and
// leaves the rows not yet delivered at zero; the caller still has to end or reset the transfer
// with pendingTransfers.
Outcome Session::memoryTransfer(Image& image, std::uint32_t bufferSize, std::size_t stopAfter) {
    image = Image{};
    Outcome outcome = imageInfo(image.info);
    if (outcome.rc != TWRC_SUCCESS) return outcome;
    TW_SETUPMEMXFER setup{};
    outcome = call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
    if (outcome.rc != TWRC_SUCCESS) return outcome;
    const std::uint32_t size = bufferSize != 0 ? bufferSize : setup.Preferred;
    std::vector<std::uint8_t> buffer(size);
    const std::size_t rows = image.info.ImageLength > 0 ? image.info.ImageLength : 0;
    // Every strip holds a row at least: more strips than rows means the source is stuck.
    for (std::size_t strip = 0; strip <= rows; ++strip) {
        TW_IMAGEMEMXFER transfer{};
        transfer.Compression = TWON_DONTCARE16;
        transfer.BytesPerRow = transfer.Columns = transfer.Rows = TWON_DONTCARE32;
        transfer.XOffset = transfer.YOffset = transfer.BytesWritten = TWON_DONTCARE32;
        // The memory is the application's and given as a plain pointer, not a handle. The same
        // buffer serves each strip, so its contents are copied out before the next call.
        transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        transfer.Memory.Length = size;
        transfer.Memory.TheMem = buffer.data();
        outcome = call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer);
        if (outcome.rc != TWRC_SUCCESS && outcome.rc != TWRC_XFERDONE) return outcome;
        // The first strip fixes the row length for the whole image, and a later strip with another
        // one is refused below.
        if (image.rowBytes == 0) {
            image.rowBytes = transfer.BytesPerRow;
            image.bytes.assign(std::size_t{image.rowBytes} * rows, 0);
        }
        // A strip goes where its YOffset says: offset 16 with rows of 300 bytes starts at byte
        // 4800.
        const std::size_t at = std::size_t{transfer.YOffset} * image.rowBytes;
        const std::size_t count = std::min<std::size_t>(
            transfer.BytesWritten, std::size_t{transfer.Rows} * transfer.BytesPerRow);
        // Tested before the copy, so that it neither writes past the image nor reads past the
        // buffer.
        if (transfer.BytesPerRow != image.rowBytes || at + count > image.bytes.size() ||
            count > size)
            return Outcome{TWRC_FAILURE, TWCC_BUMMER};  // a strip outside the image
        std::memcpy(image.bytes.data() + at, buffer.data(), count);
        ++image.strips;
        // Comes before the stopAfter test, so a last strip that is also the stopping one reports
        // TWRC_XFERDONE.
        if (outcome.rc == TWRC_XFERDONE) return outcome;
        if (stopAfter != 0 && image.strips == stopAfter) return outcome;
    }
    return Outcome{TWRC_FAILURE, TWCC_BUMMER};
}

Outcome Session::nativeTransfer(Image& image) {
    image = Image{};
    Outcome outcome = imageInfo(image.info);
    if (outcome.rc != TWRC_SUCCESS) return outcome;
    TW_HANDLE handle = nullptr;
    outcome = call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
    // The handle passes to the application, which frees it even when it cannot be locked.
    // GlobalSize may exceed the size the source asked for, so bytes can run on past the DIB.
    if (handle != nullptr) {
        const SIZE_T size = GlobalSize(handle);
        const void* bits = GlobalLock(handle);
        if (bits != nullptr) {
            const auto* start = static_cast<const std::uint8_t*>(bits);
            image.bytes.assign(start, start + size);
            GlobalUnlock(handle);
        }
        GlobalFree(handle);
    }
    return outcome;
}

Outcome Session::pendingTransfers(TW_UINT16 msg, TW_UINT16& pending) {
    TW_PENDINGXFERS transfers{};
    const Outcome outcome = call(DG_CONTROL, DAT_PENDINGXFERS, msg, &transfers);
    // The number of transfers still waiting, which is 0 after the last image. If the call fails
    // this is no real count, so the outcome is checked first.
    pending = transfers.Count;
    return outcome;
}

std::optional<TW_IDENTITY> findOurSource(Session& session) {
    // The name must match exactly, case included; the first match wins.
    for (const TW_IDENTITY& identity : session.sources())
        if (std::strcmp(identity.ProductName, kOurProduct) == 0) return identity;
    return std::nullopt;
}

::testing::AssertionResult openOurSource(Session& session) {
    if (!session.opened()) return ::testing::AssertionFailure() << session.what();
    const auto identity = findOurSource(session);
    if (!identity) return ::testing::AssertionFailure() << "the manager lists no source of ours";
    const Outcome open = session.openSource(*identity);
    if (open.rc != TWRC_SUCCESS)
        return ::testing::AssertionFailure() << "MSG_OPENDS: rc " << open.rc << ", condition " << open.cc;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult accepted(const char* what, const Outcome& outcome) {
    // TWRC_XFERDONE and TWRC_CHECKSTATUS count as failures here, so a transfer's return code is
    // compared directly instead.
    if (outcome.rc == TWRC_SUCCESS) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": rc " << outcome.rc << ", condition " << outcome.cc;
}

}  // namespace twaintest
