/*
 * Shows the source's settings in a modeless dialog and writes the user's choices back. `create`
 * builds the template in memory and passes `this` to `procedure`, which stores it in the window
 * and calls `show` to fill the controls. On Scan, `procedure` has `apply` check and store the
 * values before it tells the source; Cancel and closing the window are reported to the source too.
 * The window stays until `destroy` is called, so the object must outlive it or destroy it, as its
 * destructor does.
 */
#include "settings_dialog.h"

#include <cmath>
#include <cwchar>
#include <string>
#include <vector>

#include "scan_settings.h"
#include "source.h"
#include "units.h"

namespace rmspi::twain {

namespace {

// The positions are the combo box indices that `modeIndex` produces and `apply` decodes, so a
// change of order here has to be made there as well.
constexpr const wchar_t* kModes[] = {L"Black and white", L"Grey", L"Colour", L"Colour 48-bit"};
constexpr const wchar_t* kSources[] = {L"Flatbed", L"Transparency adapter"};
// Shared by the labels, which are never looked up by identifier.
constexpr WORD kStaticId = 0xFFFF;

// Class atoms of the predefined controls in a dialog template.
constexpr WORD kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082, kComboBox = 0x0085;

// A dialog template in memory: the header, then each item aligned on a DWORD.
class Template {
public:
    // The fields follow the order of DLGTEMPLATE: style, extended style, item count, position,
    // size, menu, class and caption. The point size and typeface at the end are there because
    // DS_SETFONT is set; without that style they must be left out.
    Template(const wchar_t* caption, short cx, short cy) {
        const DWORD style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        putDword(style);
        putDword(0);
        // Two DWORDs come first, so this is word 4; `add` raises the count stored there.
        countAt_ = words_.size();
        putWord(0);  // items, counted as they are added
        putWord(0);
        putWord(0);
        putWord(static_cast<WORD>(cx));
        putWord(static_cast<WORD>(cy));
        putWord(0);  // no menu
        putWord(0);  // the dialog class
        putText(caption);
        putWord(8);
        putText(L"MS Shell Dlg");
    }

    void add(WORD atom, WORD id, const wchar_t* text, DWORD style, short x, short y, short cx, short cy) {
        // Words are two bytes, so an odd count means the next item would start off a DWORD
        // boundary, where the system would misread it.
        if (words_.size() % 2 != 0) putWord(0);
        putDword(style | WS_CHILD | WS_VISIBLE);
        putDword(0);
        putWord(static_cast<WORD>(x));
        putWord(static_cast<WORD>(y));
        putWord(static_cast<WORD>(cx));
        putWord(static_cast<WORD>(cy));
        putWord(id);
        // This marker says that a class atom follows instead of a class name.
        putWord(0xFFFF);
        putWord(atom);
        putText(text);
        putWord(0);  // no creation data
        ++words_[countAt_];
    }

    // Points into the vector, so it is valid only while this object lives and no further item is
    // added.
    const DLGTEMPLATE* data() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void putWord(WORD w) { words_.push_back(w); }
    void putDword(DWORD d) {
        // Low word first, the way a DWORD lies in memory on Windows.
        putWord(LOWORD(d));
        putWord(HIWORD(d));
    }
    void putText(const wchar_t* text) {
        for (; *text != L'\0'; ++text) putWord(static_cast<WORD>(*text));
        putWord(0);
    }

    std::vector<WORD> words_;
    std::size_t countAt_ = 0;
};

Template buildTemplate() {
    Template t(L"RMspi", 224, 140);
    // The height given for a drop-down combo box includes its opened list, hence 80 or 90 units
    // for a control that looks one line high.
    const DWORD combo = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
    const DWORD edit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
    t.add(kStatic, kStaticId, L"Mode", SS_LEFT, 7, 9, 60, 8);
    t.add(kComboBox, kModeCombo, L"", combo, 72, 7, 145, 80);
    t.add(kStatic, kStaticId, L"Resolution (dpi)", SS_LEFT, 7, 27, 60, 8);
    t.add(kComboBox, kResolutionCombo, L"", combo, 72, 25, 145, 90);
    t.add(kStatic, kStaticId, L"Source", SS_LEFT, 7, 45, 60, 8);
    t.add(kComboBox, kSourceCombo, L"", combo, 72, 43, 145, 50);
    t.add(kStatic, kStaticId, L"Left", SS_LEFT, 7, 65, 30, 8);
    t.add(kEdit, kLeftEdit, L"", edit, 40, 63, 65, 12);
    t.add(kStatic, kStaticId, L"Top", SS_LEFT, 115, 65, 30, 8);
    t.add(kEdit, kTopEdit, L"", edit, 152, 63, 65, 12);
    t.add(kStatic, kStaticId, L"Right", SS_LEFT, 7, 83, 30, 8);
    t.add(kEdit, kRightEdit, L"", edit, 40, 81, 65, 12);
    t.add(kStatic, kStaticId, L"Bottom", SS_LEFT, 115, 83, 30, 8);
    t.add(kEdit, kBottomEdit, L"", edit, 152, 81, 65, 12);
    t.add(kButton, IDOK, L"Scan", BS_DEFPUSHBUTTON | WS_TABSTOP, 112, 118, 50, 14);
    t.add(kButton, IDCANCEL, L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 167, 118, 50, 14);
    return t;
}

// A length as the edits show it: up to three decimals, no trailing zeros.
std::wstring lengthText(double value) {
    wchar_t text[64];
    std::swprintf(text, 64, L"%.3f", value);
    // With three decimals always printed, stripping zeros stops at the point at the latest:
    // "8.500" becomes "8.5", and "10.000" becomes "10." and then "10".
    std::wstring shown(text);
    while (!shown.empty() && shown.back() == L'0') shown.pop_back();
    if (!shown.empty() && shown.back() == L'.') shown.pop_back();
    return shown == L"-0" ? L"0" : shown;
}

// The whole text must be one finite number, with trailing spaces allowed. An empty edit fails
// because nothing was parsed, "8.5x" because of what is left over, and "inf" because it is not
// finite. `value` is overwritten even on failure.
bool readLength(HWND window, int id, double& value) {
    wchar_t text[64] = {};
    GetDlgItemTextW(window, id, text, 64);
    wchar_t* end = nullptr;
    value = std::wcstod(text, &end);
    if (end == text) return false;
    while (*end == L' ') ++end;
    return *end == L'\0' && std::isfinite(value);
}

int modeIndex(const ScanSettings& s) {
    if (s.pixelType == TWPT_BW) return 0;
    if (s.pixelType == TWPT_GRAY) return 1;
    return s.bitDepth == 16 ? 3 : 2;
}

}  // namespace

bool SettingsDialog::create() {
    const Template t = buildTemplate();
    HMODULE self = nullptr;
    // Finds the module this code lives in by an address inside it; a null module name would give
    // the process's executable instead.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SettingsDialog::procedure), &self);
    // WM_INITDIALOG is handled before this call returns, so `procedure` sets `window_` itself for
    // `show` to use.
    window_ = CreateDialogIndirectParamW(self, t.data(), owner_, &SettingsDialog::procedure,
                                         reinterpret_cast<LPARAM>(this));
    if (window_ == nullptr) return false;
    // Needed because the template's style lacks WS_VISIBLE.
    ShowWindow(window_, SW_SHOW);
    return true;
}

void SettingsDialog::destroy() {
    if (window_ == nullptr) return;
    // Cleared first, so that messages sent during the destruction find no dialog and are left to
    // default handling.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    window_ = nullptr;
}

bool SettingsDialog::takes(MSG* message) {
    return window_ != nullptr && IsDialogMessageW(window_, message) != FALSE;
}

void SettingsDialog::show() {
    const ScanSettings& s = source_.settings();
    const auto fill = [&](int id, const auto& items, int selected) {
        HWND combo = GetDlgItem(window_, id);
        SendMessageW(combo, CB_RESETCONTENT, 0, 0);
        for (const wchar_t* item : items) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    };
    fill(kModeCombo, kModes, modeIndex(s));
    std::vector<std::wstring> resolutions;
    // The first entry stays selected if the current resolution is not in the list.
    int selected = 0;
    for (std::size_t i = 0; i < host::kResolutions.size(); ++i) {
        resolutions.push_back(std::to_wstring(host::kResolutions[i]));
        if (host::kResolutions[i] == s.resolution) selected = static_cast<int>(i);
    }
    // The pointers are taken only after the last string is in place, because growing `resolutions`
    // may move the strings and their text.
    std::vector<const wchar_t*> names;
    for (const auto& r : resolutions) names.push_back(r.c_str());
    fill(kResolutionCombo, names, selected);
    fill(kSourceCombo, kSources, s.lightPath == TWLP_TRANSMISSIVE ? 1 : 0);
    const auto put = [&](int id, double inches) {
        SetDlgItemTextW(window_, id, lengthText(fromInches(inches, s.units, s.resolution)).c_str());
    };
    put(kLeftEdit, s.frame.left);
    put(kTopEdit, s.frame.top);
    put(kRightEdit, s.frame.right);
    put(kBottomEdit, s.frame.bottom);
}

bool SettingsDialog::apply() {
    // All changes go into a copy that is stored at the very end, so every early `false` leaves the
    // source's settings as they were.
    ScanSettings s = source_.settings();
    double edges[4];
    const int ids[4] = {kLeftEdit, kTopEdit, kRightEdit, kBottomEdit};
    for (int i = 0; i < 4; ++i) {
        if (!readLength(window_, ids[i], edges[i])) return false;
        // The edits were shown at the resolution in effect, which a pixel length is in.
        edges[i] = toInches(edges[i], s.units, s.resolution);
    }
    const auto selection = [&](int id) {
        return static_cast<int>(SendDlgItemMessageW(window_, id, CB_GETCURSEL, 0, 0));
    };
    switch (selection(kModeCombo)) {
        case 0: s.pixelType = TWPT_BW; s.bitDepth = 1; break;
        case 1: s.pixelType = TWPT_GRAY; s.bitDepth = 8; break;
        case 3: s.pixelType = TWPT_RGB; s.bitDepth = 16; break;
        // Takes in index 2, 24-bit colour, and also the -1 of a combo box with no selection.
        default: s.pixelType = TWPT_RGB; s.bitDepth = 8; break;
    }
    const int resolution = selection(kResolutionCombo);
    // Must come after the edges are converted: 300 pixels shown at 150 dpi are 2 inches, but would
    // be read as 1 inch once 300 dpi was set.
    if (resolution >= 0 && resolution < static_cast<int>(host::kResolutions.size())) s.resolution = host::kResolutions[resolution];
    s.lightPath = selection(kSourceCombo) == 1 ? TWLP_TRANSMISSIVE : TWLP_REFLECTIVE;
    Frame frame{edges[0], edges[1], edges[2], edges[3]};
    // Clips to the light path just chosen, not the former one. An area from 6 to 8 inches across,
    // valid on the flatbed, shrinks to nothing on the 5 inch wide adapter and is refused below.
    clipFrame(frame, s.lightPath);
    if (!(frame.left < frame.right) || !(frame.top < frame.bottom)) return false;
    s.frame = frame;
    source_.settings() = s;
    return true;
}

INT_PTR CALLBACK SettingsDialog::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
        auto* dialog = reinterpret_cast<SettingsDialog*>(lParam);
        dialog->window_ = window;
        dialog->show();
        return TRUE;
    }
    auto* dialog = reinterpret_cast<SettingsDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages arrive before WM_INITDIALOG has stored the pointer, others after `destroy` has
    // cleared it.
    if (dialog == nullptr) return FALSE;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // If the values are refused the dialog beeps and stays open for correction. Nothing here
        // touches `dialog` again after the source has been told, and the same holds for Cancel.
        if (dialog->apply())
            dialog->source_.scanRequested();
        else
            MessageBeep(MB_ICONWARNING);
        return TRUE;
    }
    if ((message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) || message == WM_CLOSE) {
        dialog->source_.cancelRequested();
        return TRUE;
    }
    return FALSE;
}

}  // namespace rmspi::twain
