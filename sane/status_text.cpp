// The text of a SANE status, as the standard describes each status.
#include "status_text.h"

#include <cstdio>

namespace rmspi::sane {

SANE_String_Const statusText(SANE_Status status) {
    switch (status) {
        case SANE_STATUS_GOOD: return "Operation completed successfully";
        case SANE_STATUS_UNSUPPORTED: return "Operation is not supported";
        case SANE_STATUS_CANCELLED: return "Operation was cancelled";
        case SANE_STATUS_DEVICE_BUSY: return "Device is busy, retry later";
        case SANE_STATUS_INVAL: return "Data or argument is invalid";
        case SANE_STATUS_EOF: return "No more data available (end-of-file)";
        case SANE_STATUS_JAMMED: return "Document feeder jammed";
        case SANE_STATUS_NO_DOCS: return "Document feeder out of documents";
        case SANE_STATUS_COVER_OPEN: return "Scanner cover is open";
        case SANE_STATUS_IO_ERROR: return "Error during device I/O";
        case SANE_STATUS_NO_MEM: return "Out of memory";
        case SANE_STATUS_ACCESS_DENIED: return "Access to resource has been denied";
    }
    // An unknown code is named with its number; each thread has its own text.
    thread_local char unknown[48];
    std::snprintf(unknown, sizeof unknown, "Unknown SANE status code %d", static_cast<int>(status));
    return unknown;
}

}  // namespace rmspi::sane
