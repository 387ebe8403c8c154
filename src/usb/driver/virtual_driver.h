// The virtual scanner as a backend of the kernel-driver seam, for the selector.
#pragma once

#include "usb/kernel_driver.h"

namespace rmspi::usb {

// The virtual scanner's model of the device and its kernel driver behind the seam. The
// selector returns it from kernelDriver() on POSIX, and on Windows when RMSPI_VIRTUAL_SCANNER
// is set. Never destroyed, so an acquisition thread may still use it while the process exits.
KernelDriver& virtualKernelDriver();

}  // namespace rmspi::usb
