// What the library does around fork(): Windows has no fork, so nothing.
#include "platform/platform.h"

namespace rmspi::platform {

bool atFork(void (*)(), void (*)(), void (*)()) { return true; }

}  // namespace rmspi::platform
