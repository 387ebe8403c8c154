// Enabling and disabling an open source, the events the application passes to it, and the
// messages it sends back: the transfer is ready, or the user wants the source closed.
#include "settings_dialog.h"
#include "source.h"

namespace rmspi::twain {

TW_UINT16 Source::userInterface(TW_UINT16 message, TW_MEMREF data) {
    auto* ui = static_cast<TW_USERINTERFACE*>(data);
    switch (message) {
        case MSG_ENABLEDS:
            if (state_ != 4) return fail(TWCC_SEQERROR);
            showUi_ = ui->ShowUI != FALSE;
            state_ = 5;
            if (!showUi_) {
                // No dialog: the image is ready as soon as the application asks.
                becomeReady();
                return TWRC_SUCCESS;
            }
            dialog_ = std::make_unique<SettingsDialog>(*this, static_cast<HWND>(ui->hParent));
            if (!dialog_->create()) {
                dialog_.reset();
                state_ = 4;
                return fail(TWCC_LOWMEMORY);
            }
            return TWRC_SUCCESS;
        case MSG_DISABLEDS:
            if (state_ != 5) return fail(TWCC_SEQERROR);
            closeDialog();
            pendingMessage_ = MSG_NULL;
            state_ = 4;
            return TWRC_SUCCESS;
        default: return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 Source::event(TW_MEMREF data) {
    if (state_ < 5) return fail(TWCC_SEQERROR);
    auto* event = static_cast<TW_EVENT*>(data);
    TW_UINT16 result = TWRC_NOTDSEVENT;
    // The dialog is modeless: its keyboard and mouse messages come through the
    // application's loop, which passes every message here.
    if (dialog_ && event->pEvent != nullptr && dialog_->takes(static_cast<MSG*>(event->pEvent)))
        result = TWRC_DSEVENT;
    event->TWMessage = pendingMessage_;
    pendingMessage_ = MSG_NULL;
    return result;
}

void Source::signal(TW_UINT16 message) {
    pendingMessage_ = message;
    // The manager relays the message to the application; where the application calls the
    // source without a manager, the next event it passes carries it.
    HMODULE manager = GetModuleHandleW(L"twain_32.dll");
    if (manager == nullptr) return;
    const auto entry = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void (*)()>(GetProcAddress(manager, "DSM_Entry")));
    if (entry != nullptr) entry(&self_, &application_, DG_CONTROL, DAT_NULL, message, nullptr);
}

void Source::becomeReady() {
    pendingImages_ = settings_.xferCount > 0 ? settings_.xferCount : 1;
    job_.forget();
    state_ = 6;
    signal(MSG_XFERREADY);
}

void Source::scanRequested() {
    if (state_ != 5) return;
    becomeReady();
}

void Source::cancelRequested() {
    if (state_ < 5) return;
    signal(MSG_CLOSEDSREQ);
}

void Source::closeDialog() {
    if (dialog_) dialog_->destroy();
    dialog_.reset();
}

}  // namespace rmspi::twain
