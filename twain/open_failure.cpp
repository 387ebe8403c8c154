// Why the scanner did not open, told from what the library reports, as a TWAIN condition.
#include "open_failure.h"

#include <string>

namespace rmspi::twain {

// The reasons as rmspi_host.hpp tells them from the library's answers, in TWAIN's coarser
// conditions: the firmware file is "not found" only when no file of its name is there.
TW_UINT16 openFailureCondition(const host::ScannerLibrary& library) {
    const auto failure = host::explainOpenFailure(library, [&] {
        const auto directory = host::libraryWindowsDirectory(library);
        return directory ? host::lookAtFirmwareFile(host::firmwarePath(*directory)) : host::FirmwareFile::Missing;
    });
    switch (failure) {
        case host::OpenFailure::NoScanner:
        case host::OpenFailure::ScannerUnopenable: return TWCC_CHECKDEVICEONLINE;
        case host::OpenFailure::FirmwareMissing: return TWCC_FILENOTFOUND;
        default: return TWCC_OPERATIONERROR;
    }
}

}  // namespace rmspi::twain
