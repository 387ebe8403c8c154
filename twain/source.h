// One open of the data source: its TWAIN state (4 to 7), its settings and its scan. The
// module may be loaded and unloaded many times while the manager lists sources; nothing
// here outlives the open.
#ifndef RMSPI_TWAIN_SOURCE_H
#define RMSPI_TWAIN_SOURCE_H

#include <memory>

#include "scan_job.h"
#include "rmspi_host.hpp"
#include "scan_settings.h"
#include "twain_api.h"

namespace rmspi::twain {

class SettingsDialog;

class Source {
public:
    Source(const TW_IDENTITY& self, const TW_IDENTITY& application);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Loads and opens the scanner; TWCC_SUCCESS or why it could not.
    TW_UINT16 open();
    // Every operation but DAT_IDENTITY; returns the TWAIN return code.
    TW_UINT16 dispatch(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data);

    int state() const { return state_; }
    bool closable() const { return state_ == 4; }
    bool sameApplication(const TW_IDENTITY* origin) const;

    // A refusal the application reads back through DAT_STATUS.
    TW_UINT16 refuse(TW_UINT16 condition) { return fail(condition); }

    // From the dialog: the user's choice applied, or the dialog cancelled.
    ScanSettings& settings() { return settings_; }
    void scanRequested();
    void cancelRequested();

private:
    TW_UINT16 fail(TW_UINT16 condition);
    TW_UINT16 status(TW_MEMREF data);
    TW_UINT16 capability(TW_UINT16 message, TW_MEMREF data);
    TW_UINT16 imageLayout(TW_UINT16 message, TW_MEMREF data);
    TW_UINT16 userInterface(TW_UINT16 message, TW_MEMREF data);
    TW_UINT16 event(TW_MEMREF data);
    TW_UINT16 setupMemXfer(TW_MEMREF data);
    TW_UINT16 imageInfo(TW_MEMREF data);
    TW_UINT16 memoryTransfer(TW_MEMREF data);
    TW_UINT16 nativeTransfer(TW_MEMREF data);
    TW_UINT16 pendingTransfers(TW_UINT16 message, TW_MEMREF data);

    // The image's geometry for the current settings, prepared with the library on demand.
    TW_UINT16 ensurePrepared();
    // Tells the application, through the manager and the next event it passes.
    void signal(TW_UINT16 message);
    void becomeReady();
    void closeDialog();

    TW_IDENTITY self_;
    TW_IDENTITY application_;
    host::ScannerLibrary library_;
    bool opened_ = false;
    ScanJob job_;
    ScanSettings settings_;
    int state_ = 4;
    TW_UINT16 condition_ = TWCC_SUCCESS;
    TW_UINT16 pendingMessage_ = MSG_NULL;
    TW_INT16 pendingImages_ = 0;
    bool showUi_ = false;
    std::unique_ptr<SettingsDialog> dialog_;
};

}  // namespace rmspi::twain

#endif
