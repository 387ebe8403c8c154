// RMspi.dll as the source uses it: loaded at run time, first from the source's own folder,
// and reached through its exports only, as any host reaches it.
#ifndef RMSPI_TWAIN_SCANNER_LIBRARY_H
#define RMSPI_TWAIN_SCANNER_LIBRARY_H

#include <windows.h>

#include "rmspi.h"

namespace rmspi::twain {

class ScannerLibrary {
public:
    ScannerLibrary() = default;
    ~ScannerLibrary();
    ScannerLibrary(const ScannerLibrary&) = delete;
    ScannerLibrary& operator=(const ScannerLibrary&) = delete;

    // Loads the library beside the module that holds `anchor` (the source itself), else the
    // one the system's search finds; false when neither loads or an export is missing.
    bool load(const void* anchor);

    decltype(&::_Open) open = nullptr;
    decltype(&::_Close) close = nullptr;
    decltype(&::GetDeviceStatus) getDeviceStatus = nullptr;
    decltype(&::SetParameters) setParameters = nullptr;
    decltype(&::GetParameters) getParameters = nullptr;
    decltype(&::StartScan) startScan = nullptr;
    decltype(&::ReadScannedData) readScannedData = nullptr;
    decltype(&::StopScan) stopScan = nullptr;

private:
    bool resolveAll();

    HMODULE module_ = nullptr;
};

}  // namespace rmspi::twain

#endif
