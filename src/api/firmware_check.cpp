// The firmware check and reconnect sequences shared by the exports that open the scanner.
#include "api/firmware_check.h"

#include "state/scanner_state.h"
#include "platform/platform.h"
#include "protocol/firmware_download.h"
#include "usb/device_access.h"

namespace rmspi::api {

namespace {

// The path was built in a 256-byte buffer on the original platform.
constexpr std::size_t kMaxPathLength = 255;

}  // namespace

std::string firmwareImagePath() {
    const std::string directory = platform::windowsDirectory();
    // An over-long directory is turned away here, before anything is appended to it.
    if (directory.empty() || directory.size() > kMaxPathLength) return {};
    const char separator = platform::pathSeparator();
    std::string path = directory;
    path += separator;
    path += "system32";
    path += separator;
    path += "drivers";
    path += separator;
    path += "rmfw.usb";
    // The three separators and three names add 26 characters, so a directory of 229 gives exactly
    // 255 and passes, while one of 230 yields an empty path.
    if (path.size() > kMaxPathLength) return {};
    return path;
}

namespace {

// Works on a copy of the session's target, so replacing the device leaves the session's own handle
// as it is.
protocol::CommandTarget targetFor(usb::DeviceHandle device) {
    protocol::CommandTarget target = scanner.session.target();
    target.device = device;
    return target;
}

}  // namespace

bool readDriverFlag(usb::DeviceHandle device, std::uint8_t* flag) {
    return protocol::ProcessCommandAccessDriverFlag(targetFor(device), protocol::kFlagRead, flag);
}

bool writeDriverFlag(usb::DeviceHandle device, std::uint8_t flag) {
    return protocol::ProcessCommandAccessDriverFlag(targetFor(device), protocol::kFlagWrite, &flag);
}

bool probeFirmware(usb::DeviceHandle device, bool* running) {
    return protocol::ProbeFirmware(targetFor(device), running);
}

bool downloadFirmware(usb::DeviceHandle device) {
    const std::string path = firmwareImagePath();
    return protocol::ProcessDownloadFirmware(targetFor(device), path.c_str(),
                                             protocol::kDownloadFromFile);
}

bool checkFirmwareOnOpen(usb::DeviceHandle device, bool* result) {
    // The preset makes a failed read look like a loaded flag: the probe then decides, and no
    // download is forced. SetParameters' check presets 0 instead, so there a failed read leads to
    // a reconnect.
    std::uint8_t flag = protocol::kFirmwareLoadedFlag;
    bool outcome = readDriverFlag(device, &flag);
    if (flag == protocol::kFirmwareLoadedFlag) {
        bool running = false;
        // The probe's own result is dropped, since a failed probe leaves running false and so
        // leads to the download.
        probeFirmware(device, &running);
        if (!running && !downloadFirmware(device)) return false;
    } else {
        if (!downloadFirmware(device)) return false;
        // Written only after a good download, so the flag does not vouch for firmware that failed
        // to load. A failed write still returns true and shows only in *result.
        outcome = writeDriverFlag(device, protocol::kFirmwareLoadedFlag);
    }
    if (result != nullptr) *result = outcome;
    return true;
}

ReconnectOutcome openFirstListedScanner() {
    const std::uint32_t found = usb::EnumerateScanners(scanner.session.portType, scanner.session.deviceIndexList);
    scanner.session.deviceIndexCount = found;
    if (found == 0) return ReconnectOutcome::NoScanner;
    // Closing comes after the listing, so an empty listing leaves the held pipe open.
    if (scanner.session.deviceHandle != usb::kInvalidHandle) {
        usb::CloseScanner(scanner.session.deviceHandle, scanner.session.portType);
        scanner.session.deviceHandle = usb::kInvalidHandle;
    }
    std::uint32_t retries = scanner.session.openRetryCount;
    usb::AccessRetryCount(0, &retries);
    // The low byte of the entry is the member: 0x0203 would give 3.
    const std::uint32_t member = scanner.session.deviceIndexList[0] & 0xFF;
    scanner.session.deviceHandle =
        usb::OpenDataPipe(scanner.session.portType, usb::kPortAddress, member, 1);
    return scanner.session.deviceHandle == usb::kInvalidHandle ? ReconnectOutcome::OpenFailed
                                                       : ReconnectOutcome::Opened;
}

}  // namespace rmspi::api
