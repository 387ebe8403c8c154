// Process exit on Windows: the system ends every other thread before the DLL's detach
// notification runs its destructors; ntdll says whether that is what is happening.
#include <windows.h>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {

using ShutdownInProgressFunction = BOOLEAN(NTAPI*)();

ShutdownInProgressFunction shutdownInProgress() {
    // Looked up rather than imported: the DLL's imports stay with the documented system DLLs.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return reinterpret_cast<ShutdownInProgressFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
}

}  // namespace

bool processEnding() {
    static const ShutdownInProgressFunction function = shutdownInProgress();
    return function != nullptr && function() != FALSE;
}

}  // namespace rmspi::platform
