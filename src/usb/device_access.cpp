// Device discovery into the path table and opening of the data pipe through the kernel driver.
#include "usb/device_access.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace rmspi::usb {

std::array<PathEntry, kMaxMembers> devicePathTable{};
std::uint32_t deviceCount = 0;
std::uint32_t retryCount = kInitialRetryCount;
PathEntry pipePath{};

namespace {

// The exports run on the host's thread one at a time; the lock only keeps a host that breaks
// that rule from tearing the table.
platform::RecursiveMutex deviceMutex;

constexpr const char* kPipeSuffix = "\\PIPE00";

// Copies `text` with its terminator into `entry`; false, entry untouched, when it does not fit.
bool copyToEntry(const std::string& text, PathEntry& entry) {
    if (text.size() + 1 > entry.size()) return false;
    std::memcpy(entry.data(), text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::uint32_t EnumerateScanners(std::uint32_t portType,
                                std::span<std::uint32_t, kMaxMembers> indexList) {
    (void)portType;
    std::lock_guard lock(deviceMutex);
    for (PathEntry& entry : devicePathTable) entry.fill(0);
    deviceCount = 0;
    KernelDriver& driver = kernelDriver();
    for (std::uint32_t member = 0; member < kMaxMembers; ++member) {
        std::string path;
        const EnumStatus status = driver.interfacePath(member, path);
        if (status == EnumStatus::NoMoreItems) break;
        if (status != EnumStatus::Ok) continue;
        // A path longer than an entry cannot be kept whole: the member is skipped.
        if (path.empty() || path.size() + 1 > kPathEntryBytes) continue;
        const DeviceHandle probe = driver.open(path, false);
        if (probe == kInvalidHandle) continue;
        driver.close(probe);
        copyToEntry(path, devicePathTable[member]);
        indexList[deviceCount] = member;
        ++deviceCount;
    }
    return deviceCount;
}

DeviceHandle OpenDataPipe(std::uint32_t portType, std::uint32_t portAddress,
                          std::uint32_t memberIndex, std::uint32_t overlapped) {
    (void)portAddress;
    std::lock_guard lock(deviceMutex);
    KernelDriver& driver = kernelDriver();
    for (std::uint32_t attempt = 0; attempt < retryCount; ++attempt) {
        platform::sleepMs(kOpenAttemptPauseMs);
        std::array<std::uint32_t, kMaxMembers> scratch{};
        EnumerateScanners(portType, scratch);
        if (memberIndex >= kMaxMembers) continue;
        const PathEntry& entry = devicePathTable[memberIndex];
        if (entry[0] == '\0') continue;
        const std::string path = std::string(entry.data()) + kPipeSuffix;
        if (!copyToEntry(path, pipePath)) continue;
        const DeviceHandle handle = driver.open(pipePath.data(), overlapped == 1);
        if (handle != kInvalidHandle) return handle;
    }
    return kInvalidHandle;
}

void AccessRetryCount(std::uint32_t get, std::uint32_t* value) {
    if (value == nullptr) return;
    std::lock_guard lock(deviceMutex);
    if (get == 1)
        *value = retryCount;
    else
        retryCount = *value;
}

bool CloseScanner(DeviceHandle handle, std::uint32_t portType) {
    (void)portType;
    return kernelDriver().close(handle);
}

}  // namespace rmspi::usb
