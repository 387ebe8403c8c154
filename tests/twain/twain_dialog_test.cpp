// The source's own dialog, driven as a user would through its controls (run with a display,
// under Xvfb): its lists, a scan of the values set in it compared with the library's scan of
// the same window, and its Cancel, which asks the application to close the source.
#include <windows.h>

#include <twain.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library_scan.h"
#include "twain_layout.h"
#include "twain_session.h"

namespace {

using namespace twaintest;
using namespace std::chrono_literals;

constexpr auto kDialogLimit = 30s;
constexpr auto kReadyLimit = 120s;
constexpr auto kScreenshotLimit = 60s;

enum Control : int {
    kModeCombo = 1001,
    kResolutionCombo = 1002,
    kSourceCombo = 1003,
    kLeftEdit = 1004,
    kTopEdit = 1005,
    kRightEdit = 1006,
    kBottomEdit = 1007,
};

BOOL CALLBACK takeDialog(HWND window, LPARAM found) {
    char caption[64] = {};
    GetWindowTextA(window, caption, sizeof caption);
    if (std::string(caption) != "RMspi") return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// The source's dialog among this thread's windows, the messages pumped until it is there.
HWND waitForDialog(Session& session) {
    const auto deadline = std::chrono::steady_clock::now() + kDialogLimit;
    for (;;) {
        HWND found = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), takeDialog, reinterpret_cast<LPARAM>(&found));
        if (found != nullptr || std::chrono::steady_clock::now() >= deadline) return found;
        session.pumpUntil({}, 100ms);
    }
}

std::vector<std::string> items(HWND combo) {
    std::vector<std::string> texts;
    const auto count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const auto length = SendMessageA(combo, CB_GETLBTEXTLEN, i, 0);
        std::string text(static_cast<std::size_t>(length < 0 ? 0 : length) + 1, '\0');
        SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        text.resize(std::strlen(text.c_str()));
        texts.push_back(text);
    }
    return texts;
}

// Selects the item `text` as a user would: the selection, then the notification the dialog
// acts on.
::testing::AssertionResult choose(HWND dialog, int id, const std::string& text) {
    HWND combo = GetDlgItem(dialog, id);
    const auto index = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                    reinterpret_cast<LPARAM>(text.c_str()));
    if (index == CB_ERR) return ::testing::AssertionFailure() << "no item '" << text << "' in " << id;
    SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    return ::testing::AssertionSuccess();
}

void type(HWND dialog, int id, const char* text) {
    SendMessageA(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// With RMSPI_TWAIN_SHOT_DIR set (by tools/run_twain_checks.sh), says the dialog is up by a
// file "ready" there and pumps the messages (the dialog keeps painting) until the screenshot's
// taker leaves "taken" beside it.
::testing::AssertionResult screenshot(Session& session) {
    const char* folder = std::getenv("RMSPI_TWAIN_SHOT_DIR");
    if (folder == nullptr || *folder == '\0') return ::testing::AssertionSuccess();
    const std::string taken = std::string(folder) + "\\taken";
    DeleteFileA(taken.c_str());
    HANDLE change = FindFirstChangeNotificationA(folder, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    if (change == INVALID_HANDLE_VALUE)
        return ::testing::AssertionFailure() << "cannot watch " << folder;
    HANDLE ready = CreateFileA((std::string(folder) + "\\ready").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    const auto deadline = std::chrono::steady_clock::now() + kScreenshotLimit;
    bool done = false;
    while (!(done = GetFileAttributesA(taken.c_str()) != INVALID_FILE_ATTRIBUTES) &&
           std::chrono::steady_clock::now() < deadline) {
        // The watch wakes the pump at a change in the folder; a second at most between looks.
        session.pumpUntil({}, 1s, change);
        FindNextChangeNotification(change);
    }
    FindCloseChangeNotification(change);
    if (!done) return ::testing::AssertionFailure() << "no screenshot was taken in time";
    return ::testing::AssertionSuccess();
}

TEST(TwainDialog, ScansTheValuesSetInIt) {
    SetEnvironmentVariableA("RMSPI_VIRTUAL_SCANNER", "page=chart");
    // Grey at 150 dpi, 1 to 3 inches across and 1 to 2.5 down, on the flatbed.
    LibraryRequest request;
    request.left = 300;
    request.top = 300;
    request.right = 900;
    request.bottom = 750;
    request.resolution = 150;
    request.mode = RmspiModeGrey8;
    const LibraryImage library = scanWithLibrary(request);
    ASSERT_TRUE(library.failure.empty()) << library.failure;

    Session session(false);
    ASSERT_TRUE(openOurSource(session));
    ASSERT_TRUE(accepted("ICAP_UNITS", session.setCapability(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES)));
    ASSERT_TRUE(accepted("ICAP_XFERMECH", session.setCapability(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY)));
    const auto resolutions = session.capability(ICAP_XRESOLUTION);
    ASSERT_TRUE(resolutions.has_value());
    ASSERT_TRUE(accepted("MSG_ENABLEDS", session.enable(true)));
    HWND dialog = waitForDialog(session);
    ASSERT_NE(dialog, nullptr) << "no window captioned RMspi";

    EXPECT_EQ(items(GetDlgItem(dialog, kModeCombo)),
              (std::vector<std::string>{"Black and white", "Grey", "Colour", "Colour 48-bit"}));
    EXPECT_EQ(items(GetDlgItem(dialog, kSourceCombo)),
              (std::vector<std::string>{"Flatbed", "Transparency adapter"}));
    // The resolution list is the one the source negotiates, ascending.
    std::vector<std::string> offered;
    for (double dpi : resolutions->items) offered.push_back(std::to_string(static_cast<int>(dpi)));
    EXPECT_EQ(items(GetDlgItem(dialog, kResolutionCombo)), offered);

    ASSERT_TRUE(choose(dialog, kModeCombo, "Grey"));
    ASSERT_TRUE(choose(dialog, kResolutionCombo, "150"));
    ASSERT_TRUE(choose(dialog, kSourceCombo, "Flatbed"));
    type(dialog, kLeftEdit, "1");
    type(dialog, kTopEdit, "1");
    type(dialog, kRightEdit, "3");
    type(dialog, kBottomEdit, "2.5");
    EXPECT_TRUE(screenshot(session));

    SendMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    ASSERT_EQ(session.pumpUntil({MSG_XFERREADY, MSG_CLOSEDSREQ}, kReadyLimit), MSG_XFERREADY);
    Image image;
    ASSERT_EQ(session.memoryTransfer(image).rc, TWRC_XFERDONE);
    EXPECT_EQ(image.info.PixelType, TWPT_GRAY);
    EXPECT_TRUE(memoryMatchesLibrary(image, library));
    TW_UINT16 pending = 0xffff;
    EXPECT_TRUE(accepted("MSG_ENDXFER", session.pendingTransfers(MSG_ENDXFER, pending)));
    EXPECT_EQ(pending, 0);
    EXPECT_TRUE(accepted("MSG_DISABLEDS", session.disable()));
    EXPECT_TRUE(accepted("MSG_CLOSEDS", session.closeSource()));
}

TEST(TwainDialog, CancelAsksTheApplicationToCloseTheSource) {
    SetEnvironmentVariableA("RMSPI_VIRTUAL_SCANNER", "page=chart");
    Session session(false);
    ASSERT_TRUE(openOurSource(session));
    ASSERT_TRUE(accepted("MSG_ENABLEDS", session.enable(true)));
    HWND dialog = waitForDialog(session);
    ASSERT_NE(dialog, nullptr) << "no window captioned RMspi";
    SendMessageA(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    EXPECT_EQ(session.pumpUntil({MSG_XFERREADY, MSG_CLOSEDSREQ}, kDialogLimit), MSG_CLOSEDSREQ);
    EXPECT_TRUE(accepted("MSG_DISABLEDS", session.disable()));
    // Disabled, the dialog is gone.
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_TRUE(accepted("MSG_CLOSEDS", session.closeSource()));
}

}  // namespace
