// Process exit on POSIX: destructors run while the other threads still run, so the ordinary
// clean-up (stop, join, free) is both possible and needed.
#include "platform/platform.h"

namespace rmspi::platform {

bool processEnding() { return false; }

}  // namespace rmspi::platform
