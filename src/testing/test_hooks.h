// What a test may change in the library beyond its exports: the device backend, time limits,
// the settings file and injected calibration faults. Compiled into test programs only (the
// shipped library has the seams these set, and nothing that sets them).
#pragma once

#include <cstdint>
#include <string>

#include "calibration/calibration_faults.h"
#include "usb/kernel_driver.h"

namespace rmspi::testing {

// Every device call of the library goes to `driver` instead of the chosen backend (null: the
// chosen one again). Set it while no device is open and no scan runs.
void setKernelDriver(usb::KernelDriver* driver);

// The limit of every wait of the bulk readers (usb::kBulkReadTimeoutMs restores it).
void setBulkReadTimeoutMs(std::uint32_t milliseconds);

// The busy limit of the control exchange and the ready wait (protocol::kBusyLimitMs restores it).
void setBusyLimitMs(std::uint32_t milliseconds);

#if defined(_WIN32)
// The limit of a control request's wait in the Windows backend (usb::kIoControlLimitMs
// restores it).
void setIoControlLimitMs(std::uint32_t milliseconds);
#endif

// The settings file this process reads in place of "vkrm.ini" beside the library (empty: that
// one again).
void setSettingsFilePath(const std::string& path);

// Calibration mistakes every later StartScan makes (all clear: none again).
void setCalibrationFaults(const calibration::CalibrationFaults& faults);

}  // namespace rmspi::testing
