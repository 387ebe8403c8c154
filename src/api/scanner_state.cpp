// Storage of the process-wide state record.
#include "api/scanner_state.h"

namespace rmspi {

ScannerState scanner;

}  // namespace rmspi
