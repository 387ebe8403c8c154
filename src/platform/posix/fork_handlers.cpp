// What the library does around fork(): the POSIX system's own handlers.
#include <pthread.h>

#include "platform/platform.h"

namespace rmspi::platform {

bool atFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace rmspi::platform
