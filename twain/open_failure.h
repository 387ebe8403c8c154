// Why the scanner did not open, told from what the library reports, as a TWAIN condition.
#ifndef RMSPI_TWAIN_OPEN_FAILURE_H
#define RMSPI_TWAIN_OPEN_FAILURE_H

#include "rmspi_host.hpp"
#include "twain_api.h"

namespace rmspi::twain {

// Called after _Open failed; leaves the library closed.
TW_UINT16 openFailureCondition(const host::ScannerLibrary& library);

}  // namespace rmspi::twain

#endif
