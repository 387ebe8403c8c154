// The native transfer's image: a device-independent bitmap in global memory.
#ifndef RMSPI_TWAIN_NATIVE_IMAGE_H
#define RMSPI_TWAIN_NATIVE_IMAGE_H

#include "scan_job.h"
#include "twain_api.h"

namespace rmspi::twain {

// Reads the started scan's lines into a packed DIB (BITMAPINFOHEADER, palette, bottom-up
// rows padded to 4 bytes); TWCC_SUCCESS and the handle, which the application then owns, or
// the condition that stopped it (nothing is left allocated then). 48-bit colour has no DIB
// form the application could read, so it is refused with TWCC_BADVALUE before anything is
// read.
TW_UINT16 scanToBitmap(ScanJob& job, HGLOBAL& bitmap);

}  // namespace rmspi::twain

#endif
