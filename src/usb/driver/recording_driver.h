// A kernel-driver backend that passes every call on to another and records it in the session
// log: what was asked, what came back, how long it took.
#pragma once

#include "usb/kernel_driver.h"

namespace rmspi::usb {

// The recorder around `inner()`, whichever backend that names at the time of each call.
KernelDriver& recordingKernelDriver(KernelDriver& (*inner)());

}  // namespace rmspi::usb
