// The scanner library as the backend reaches it: loaded at run time, only its exports used.
#pragma once

#include <string>

#include "rmspi.h"

namespace rmspi::sane {

// The exports the backend calls. Loading the library at run time (beside the backend, else
// wherever the loader finds it) keeps the backend working with any build of it.
struct Library {
    void* handle = nullptr;
    std::string path;  // the file loaded, as the loader names it
    decltype(&::_Open) open = nullptr;
    decltype(&::_Close) close = nullptr;
    decltype(&::GetDeviceInfo) getDeviceInfo = nullptr;
    decltype(&::GetDeviceStatus) getDeviceStatus = nullptr;
    decltype(&::SetParameters) setParameters = nullptr;
    decltype(&::GetParameters) getParameters = nullptr;
    decltype(&::StartScan) startScan = nullptr;
    decltype(&::ReadScannedData) readScannedData = nullptr;
    decltype(&::StopScan) stopScan = nullptr;

    bool loaded() const { return handle != nullptr; }
};

// Loads the library and resolves the exports; false, with the reason in `error`, when it
// cannot be loaded or lacks one of them (nothing stays loaded then).
bool loadLibrary(Library& library, std::string& error);

// Unloads it; the scanner must be closed first.
void unloadLibrary(Library& library);

// True when the library holds a scanner open (a failed _Open may leave one open).
bool scannerHeldOpen(const Library& library);

// The firmware version text of the open scanner, empty when there is none.
std::string firmwareText(const Library& library);

}  // namespace rmspi::sane
