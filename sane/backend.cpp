// The SANE entry points of the rmspi backend: devices, handles, options, scans.
#include <sane/sane.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "cancel_request.h"
#include "debug.h"
#include "options.h"
#include "rmspi_host.hpp"
#include "scan_session.h"
#include "status_text.h"

#define RMSPI_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace rmspi::sane {

namespace {

// The library drives one scanner, the first it finds, and only one at a time.
constexpr const char* kDeviceName = "0";
constexpr SANE_Int kBuild = 1;

struct Device {
    explicit Device(const host::Exports& library) : session(library) {}
    Options options;
    ScanSession session;
};

bool initialized = false;
host::ScannerLibrary library;
// An address of the backend's own: the library is looked for beside the file it lies in.
const int anchor = 0;
// The open handle; read by sane_cancel, which may run in a signal handler.
std::atomic<Device*> openDevice{nullptr};
static_assert(std::atomic<Device*>::is_always_lock_free, "read from signal handlers");

SANE_Device listedDevice{kDeviceName, "RMspi", "CIS USB", "flatbed scanner"};
const SANE_Device* deviceList[2] = {nullptr, nullptr};

Device* deviceOf(SANE_Handle handle) {
    Device* device = openDevice.load(std::memory_order_acquire);
    return handle != nullptr && handle == device ? device : nullptr;
}

// Why _Open found no scanner it could use, as far as a host can tell: the library answers
// a missing scanner and a missing firmware image alike, so the image is looked for here.
// Empty when the image is there (no scanner, or one that did not open); an image too large
// to be sent counts as there, the backend names only one that cannot be read.
std::string missingFirmware() {
    const auto directory = host::libraryWindowsDirectory(library);
    if (!directory) return "the firmware image cannot be located (the library's own file is unknown)";
    const std::string path = host::firmwarePath(*directory);
    switch (host::lookAtFirmwareFile(path)) {
        case host::FirmwareFile::Present:
        case host::FirmwareFile::TooLarge: return {};
        default: return "the firmware file " + path + " is missing, empty or unreadable";
    }
}

std::string firmwareText() {
    RmspiDeviceInfo info{};
    library.getDeviceInfo(&info);
    return host::firmwareVersionText(info);
}

// Whether the library finds a scanner: one it can open, or one it holds open after a
// failed open. Asked only while no handle holds the scanner.
bool probeScanner() {
    const bool opened = library.open() != 0;
    const bool present = opened || host::scannerHeldOpen(library);
    if (present) debug(kDebugInfo, "scanner found, firmware %s", firmwareText().c_str());
    library.close();
    if (!present) {
        // A scanner whose firmware cannot be loaded is not listed: an error worth naming.
        if (const std::string firmware = missingFirmware(); !firmware.empty())
            debug(kDebugError, "no scanner listed: none is connected, or one is whose firmware cannot be loaded: %s",
                  firmware.c_str());
        else
            debug(kDebugInfo, "no scanner found");
    }
    return present;
}

void closeDevice(Device* device) {
    device->session.stop();
    library.close();
    openDevice.store(nullptr, std::memory_order_release);
    delete device;
}

}  // namespace

}  // namespace rmspi::sane

using namespace rmspi::sane;

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_init(SANE_Int* version_code, SANE_Auth_Callback) {
    readDebugLevel();
    debug(kDebugCall, "sane_init");
    if (version_code != nullptr) *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    if (initialized) return SANE_STATUS_GOOD;
    // Installed side by side (the build puts both in one folder), the backend takes the
    // library beside it; otherwise the loader's search path decides. Once loaded, the library
    // stays for the life of the process: the device behind its driver seam keeps
    // process-wide state that outlives any one load, and frontends call sane_init and
    // sane_exit over and over (device lists, network daemons), so unloading at every
    // sane_exit would only lose that state and map it all again. Without the library the
    // backend still answers: it lists no device.
    if (!library.load(rmspi::host::moduleFolder(&anchor), RMSPI_LIBRARY_NAME, rmspi::host::Unloading::Never))
        debug(kDebugError, "sane_init: %s", library.error().c_str());
    initialized = true;
    return SANE_STATUS_GOOD;
}

RMSPI_SANE_EXPORT void sane_rmspi_exit(void) {
    debug(kDebugCall, "sane_exit");
    if (!initialized) return;
    if (Device* device = openDevice.load(std::memory_order_acquire)) {
        debug(kDebugInfo, "sane_exit: closing the device left open");
        closeDevice(device);
    }
    library.unload();
    deviceList[0] = nullptr;
    initialized = false;
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_get_devices(const SANE_Device*** device_list, SANE_Bool) {
    debug(kDebugCall, "sane_get_devices");
    if (!initialized || device_list == nullptr) return SANE_STATUS_INVAL;
    // An open handle holds the scanner: it is there, and opening it again would take it away.
    const bool present = openDevice.load(std::memory_order_acquire) != nullptr ||
                         (library.loaded() && probeScanner());
    deviceList[0] = present ? &listedDevice : nullptr;
    deviceList[1] = nullptr;
    *device_list = deviceList;
    return SANE_STATUS_GOOD;
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_open(SANE_String_Const name, SANE_Handle* handle) {
    debug(kDebugCall, "sane_open(\"%s\")", name != nullptr ? name : "(null)");
    if (!initialized || name == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
    // The empty name is the first device, the only one there is.
    if (name[0] != '\0' && std::strcmp(name, kDeviceName) != 0) {
        debug(kDebugError, "sane_open: no device \"%s\"", name);
        return SANE_STATUS_INVAL;
    }
    if (openDevice.load(std::memory_order_acquire) != nullptr) {
        debug(kDebugError, "sane_open: the scanner is already open");
        return SANE_STATUS_DEVICE_BUSY;
    }
    if (!library.loaded()) {
        debug(kDebugError, "sane_open: the scanner library is not loaded");
        return SANE_STATUS_IO_ERROR;
    }
    if (library.open() == 0) {
        // A failed open may still have left the data pipe open: the scanner is there and
        // its firmware was in order, but it did not answer the check of its state.
        const bool heldOpen = rmspi::host::scannerHeldOpen(library);
        library.close();
        if (heldOpen) {
            debug(kDebugError, "sane_open: cannot open the scanner: it did not answer the check of its firmware state");
        } else if (const std::string firmware = missingFirmware(); !firmware.empty()) {
            debug(kDebugError, "sane_open: cannot open the scanner: none is connected, or one is whose firmware cannot be loaded: %s",
                  firmware.c_str());
        } else {
            debug(kDebugError, "sane_open: cannot open the scanner: none found, or it did not open");
        }
        return SANE_STATUS_IO_ERROR;
    }
    auto* device = new (std::nothrow) Device(library);
    if (device == nullptr) {
        library.close();
        debug(kDebugError, "sane_open: out of memory");
        return SANE_STATUS_NO_MEM;
    }
    openDevice.store(device, std::memory_order_release);
    *handle = device;
    return SANE_STATUS_GOOD;
}

RMSPI_SANE_EXPORT void sane_rmspi_close(SANE_Handle handle) {
    debug(kDebugCall, "sane_close");
    if (Device* device = deviceOf(handle)) closeDevice(device);
}

RMSPI_SANE_EXPORT const SANE_Option_Descriptor* sane_rmspi_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    Device* device = deviceOf(handle);
    return device != nullptr ? device->options.descriptor(option) : nullptr;
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                        void* value, SANE_Int* info) {
    debug(kDebugCall, "sane_control_option(%d, %d)", option, static_cast<int>(action));
    if (info != nullptr) *info = 0;
    Device* device = deviceOf(handle);
    if (device == nullptr) return SANE_STATUS_INVAL;
    device->session.settle();
    switch (action) {
        case SANE_ACTION_GET_VALUE: return device->options.get(option, value);
        case SANE_ACTION_SET_VALUE:
        case SANE_ACTION_SET_AUTO: {
            if (device->session.delivering()) {
                debug(kDebugError, "sane_control_option: option %d cannot change during a scan", option);
                return SANE_STATUS_DEVICE_BUSY;
            }
            const SANE_Status status = action == SANE_ACTION_SET_VALUE ? device->options.set(option, value, info)
                                                                       : device->options.setAutomatic(option, info);
            if (status != SANE_STATUS_GOOD) debug(kDebugError, "sane_control_option: option %d refused the value", option);
            return status;
        }
    }
    return SANE_STATUS_INVAL;
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_get_parameters(SANE_Handle handle, SANE_Parameters* parameters) {
    debug(kDebugCall, "sane_get_parameters");
    Device* device = deviceOf(handle);
    if (device == nullptr || parameters == nullptr) return SANE_STATUS_INVAL;
    return device->session.parameters(device->options.settings(), *parameters);
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_start(SANE_Handle handle) {
    debug(kDebugCall, "sane_start");
    Device* device = deviceOf(handle);
    if (device == nullptr) return SANE_STATUS_INVAL;
    return device->session.start(device->options.settings());
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length,
                                             SANE_Int* length) {
    debug(kDebugRead, "sane_read(%d)", max_length);
    if (length != nullptr) *length = 0;
    Device* device = deviceOf(handle);
    if (device == nullptr) return SANE_STATUS_INVAL;
    return device->session.read(data, max_length, length);
}

// May run in a signal handler: an atomic load, an atomic store and a semaphore post. The
// scan's own calls act on the request: the progress routine ends a delivery, the start's
// helper thread stops a calibration, the next call ends the scan.
RMSPI_SANE_EXPORT void sane_rmspi_cancel(SANE_Handle handle) {
    if (handle != nullptr && handle == openDevice.load(std::memory_order_acquire)) requestCancel();
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
    debug(kDebugCall, "sane_set_io_mode(%d)", non_blocking);
    Device* device = deviceOf(handle);
    if (device == nullptr || !device->session.delivering()) return SANE_STATUS_INVAL;
    // Reads block until lines are there (bounded by the library's own time limit).
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

RMSPI_SANE_EXPORT SANE_Status sane_rmspi_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    debug(kDebugCall, "sane_get_select_fd");
    if (deviceOf(handle) == nullptr || fd == nullptr) return SANE_STATUS_INVAL;
    return SANE_STATUS_UNSUPPORTED;
}

RMSPI_SANE_EXPORT SANE_String_Const sane_rmspi_strstatus(SANE_Status status) { return statusText(status); }
