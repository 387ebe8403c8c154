// The firmware check and reconnect sequences shared by _Open, SetParameters and TestEntry.
#pragma once

#include <cstdint>
#include <string>

#include "usb/kernel_driver.h"

namespace rmspi::api {

// Full path of the firmware image: the Windows directory, then "system32", "drivers" and
// "rmfw.usb", joined with the platform's separator. Empty (so that reading it fails) when
// the directory is unknown or the path would not fit 255 characters.
std::string firmwareImagePath();

// The steps below each run one command operation with no owner window, report mode 0 and
// port type scanner.portType, on the host's thread. None touches ScannerState.

// Reads the driver flag into *flag; *flag is left as it was when the read fails.
bool readDriverFlag(usb::DeviceHandle device, std::uint8_t* flag);
// Writes `flag` as the driver flag.
bool writeDriverFlag(usb::DeviceHandle device, std::uint8_t flag);
// The firmware probe (code 112 on channel 1): returns the exchange's result and sets
// *running when reply byte 2 is 0xFF. A failed probe leaves *running false.
bool probeFirmware(usb::DeviceHandle device, bool* running);
// Downloads firmwareImagePath() (mode 0) and starts it; false when the file is missing,
// empty or too long, or the transfer or the start fails.
bool downloadFirmware(usb::DeviceHandle device);

// _Open's check on a freshly opened pipe. Reads the flag into a byte preset to 'U' (R = that
// read's result). Flag 'U': probe, and download when the firmware does not run. Other flag:
// download, then write 'U' (R = that write's result). Returns false when a needed download
// failed (the caller closes the scanner); otherwise true with *result = R.
bool checkFirmwareOnOpen(usb::DeviceHandle device, bool* result);

enum class ReconnectOutcome {
    Opened,      // scanner.deviceHandle holds the new pipe
    NoScanner,   // the listing found none; scanner.deviceHandle unchanged
    OpenFailed,  // scanner.deviceHandle is invalid
};

// Lists the scanners into scanner.deviceIndexList / deviceIndexCount and, when there is one,
// opens the first listed member once (retry count from scanner.openRetryCount). A handle
// still held in scanner.deviceHandle (a pipe to a scanner that went away) is closed before
// it is replaced. Used by SetParameters' reconnect and TestEntry's temporary open; the
// firmware is the caller's business afterwards.
ReconnectOutcome openFirstListedScanner();

}  // namespace rmspi::api
