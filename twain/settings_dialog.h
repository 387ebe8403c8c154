// The source's own modeless dialog: mode, resolution, light path and area, Scan and Cancel.
// Its template is built in memory; its messages arrive through the application's loop.
#ifndef RMSPI_TWAIN_SETTINGS_DIALOG_H
#define RMSPI_TWAIN_SETTINGS_DIALOG_H

#include "twain_api.h"

namespace rmspi::twain {

class Source;

// Control identifiers an application or a test may drive the dialog by.
enum DialogControl : int {
    kModeCombo = 1001,        // "Black and white", "Grey", "Colour", "Colour 48-bit"
    kResolutionCombo = 1002,  // the resolutions in dpi, ascending
    kSourceCombo = 1003,      // "Flatbed", "Transparency adapter"
    kLeftEdit = 1004,         // the area in the current units
    kTopEdit = 1005,
    kRightEdit = 1006,
    kBottomEdit = 1007,
};

class SettingsDialog {
public:
    SettingsDialog(Source& source, HWND owner) : source_(source), owner_(owner) {}
    ~SettingsDialog() { destroy(); }
    SettingsDialog(const SettingsDialog&) = delete;
    SettingsDialog& operator=(const SettingsDialog&) = delete;

    // Creates and shows the dialog with the source's current settings.
    bool create();
    void destroy();
    // True when the message was the dialog's and has been handled.
    bool takes(MSG* message);

private:
    static INT_PTR CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void show();
    // Reads the controls into the source's settings; false (nothing changed) when an area
    // edit does not hold a number or the area is empty.
    bool apply();

    Source& source_;
    HWND owner_;
    HWND window_ = nullptr;
};

}  // namespace rmspi::twain

#endif
