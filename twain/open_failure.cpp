#include "open_failure.h"

#include <string>

namespace rmspi::twain {

namespace {

// Written into a record's status before a call: still there, the call did not write it.
constexpr std::uint16_t kNoStatus = 0xFFFF;

// Where the library reads its firmware image: system32\drivers below the Windows directory.
bool firmwareFilePresent() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    std::wstring path(buffer, length);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    path += L"\\system32\\drivers\\rmfw.usb";
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// _Open answers only 0 or 1. GetDeviceStatus tells whether a pipe was left open (the scanner
// is there but does not answer); SetParameters, which lists the scanners and opens the first
// when none is open, answers 17 when none is listed, leaves its status unwritten when the
// listed one does not open, and 0 when it opens, so that what failed in _Open was the
// firmware check. This holds for the real scanner as for the virtual one.
TW_UINT16 openFailureCondition(const ScannerLibrary& library) {
    RmspiDeviceStatus device{};
    library.getDeviceStatus(&device);
    if (device.status == StatusOk) {
        library.close();
        return TWCC_OPERATIONERROR;
    }
    RmspiScanParameters probe{};
    probe.status = kNoStatus;
    probe.right = 300;
    probe.bottom = 300;
    probe.resolution = 50;
    probe.colourMode = RmspiModeGrey8;
    library.setParameters(&probe);
    library.close();
    if (probe.status == StatusNoDevice || probe.status == kNoStatus) return TWCC_CHECKDEVICEONLINE;
    return firmwareFilePresent() ? TWCC_OPERATIONERROR : TWCC_FILENOTFOUND;
}

}  // namespace rmspi::twain
