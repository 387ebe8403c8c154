// Lists the present device interfaces of the scanner's interface class through device setup.
#include "usb/driver/win32/device_interfaces.h"

#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace rmspi::usb::win32 {

namespace {

// Owns a device information set for one listing.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet() {
        if (valid()) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

constexpr std::size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// Room for the detail record of any path the library can keep, and then some: the system's
// required size may round up beyond the path itself. A larger requirement means a path that
// cannot be kept, so it is refused before anything is written.
constexpr std::size_t kDetailCapacity = 1024;
static_assert(kDetailCapacity >= kPathOffset + kMaxInterfacePath + 1);

}  // namespace

EnumStatus presentInterfacePath(const GUID& interfaceClass, std::uint32_t member,
                                std::string& path) {
    path.clear();
    // A fresh set for every member: the caller lists members one call at a time and wants the
    // interfaces present now.
    DeviceInfoSet set(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return EnumStatus::NoMoreItems;

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(interfaceData);
    if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, member, &interfaceData))
        return GetLastError() == ERROR_NO_MORE_ITEMS ? EnumStatus::NoMoreItems : EnumStatus::Failed;

    // First only the size: with no buffer the query fails by design, reporting what it needs.
    DWORD required = 0;
    if (SetupDiGetDeviceInterfaceDetailA(set.get(), &interfaceData, nullptr, 0, &required,
                                         nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return EnumStatus::Failed;
    if (required <= kPathOffset || required > kDetailCapacity) return EnumStatus::Failed;

    // Then the detail into a buffer of that size. The size field holds the size of the fixed
    // part of the record as this build declares it (it differs between 32 and 64 bits); the
    // system checks it against its own.
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) unsigned char storage[kDetailCapacity];
    auto* detail = new (storage) SP_DEVICE_INTERFACE_DETAIL_DATA_A;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set.get(), &interfaceData, detail, required, nullptr,
                                          nullptr))
        return EnumStatus::Failed;

    // The path must end inside the bytes the system was given.
    const std::size_t length = strnlen(detail->DevicePath, required - kPathOffset);
    if (length == 0 || length == required - kPathOffset || length > kMaxInterfacePath)
        return EnumStatus::Failed;
    path.assign(detail->DevicePath, length);
    return EnumStatus::Ok;
}

}  // namespace rmspi::usb::win32
