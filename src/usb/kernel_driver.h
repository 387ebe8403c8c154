// The kernel-driver seam: every call the library makes on the scanner's USB kernel driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace rmspi::usb {

// Handle of an opened interface or data pipe. All ones is the invalid handle, as on the
// original platform, so a record that holds it reads as "not open".
using DeviceHandle = std::uintptr_t;
inline constexpr DeviceHandle kInvalidHandle = ~DeviceHandle{0};

// Control codes of the driver (buffered, device type 0x22, write access).
inline constexpr std::uint32_t kIoctlWriteChannel0 = 0x228040;
inline constexpr std::uint32_t kIoctlReadChannel0 = 0x228044;
inline constexpr std::uint32_t kIoctlWriteChannel1 = 0x228048;
inline constexpr std::uint32_t kIoctlReadChannel1 = 0x22804C;
inline constexpr std::uint32_t kIoctlWriteChannel2 = 0x228050;
inline constexpr std::uint32_t kIoctlReadChannel2 = 0x228054;
inline constexpr std::uint32_t kIoctlFirmwareImage = 0x228024;

// Device interface class of the scanner, in the form device paths carry it.
inline constexpr const char* kInterfaceClassGuid = "{a7e7beb7-8099-11d2-bebb-0080c8938c65}";

enum class EnumStatus {
    Ok,           // `path` holds the member's interface path
    NoMoreItems,  // no member with this index or above
    Failed,       // this member could not be described; later members may be
};

// How a driver call or a read ended. Tests as true only when it succeeded, so that a caller
// that only needs to know whether it worked reads it as a flag.
class IoStatus {
public:
    enum Kind : std::uint8_t {
        Ok,         // done
        Failed,     // the driver failed it
        NoDevice,   // the device behind the handle is gone (unplugged), or the handle names none
        Cancelled,  // a read cancelled before it completed (cancelRead, or its handle closed)
    };
    constexpr IoStatus(Kind kind = Failed) : kind_(kind) {}
    constexpr Kind kind() const { return kind_; }
    constexpr operator bool() const { return kind_ == Ok; }
    friend constexpr bool operator==(IoStatus a, IoStatus b) { return a.kind_ == b.kind_; }
    friend constexpr bool operator==(IoStatus a, Kind b) { return a.kind_ == b; }

private:
    Kind kind_;
};

// What a read carries, for the session log: the image data of a scan, or a calibration
// capture (whose data a replay needs at every log level).
enum class TransferTag : std::uint8_t { Image, Calibration };

// One overlapped read. The caller owns the record and the buffer it names; both must stay
// alive and untouched until the read has completed (by itself or through cancelRead).
struct OverlappedRead {
    // Manual-reset completion event, created not signalled; the backend sets it on completion.
    platform::Event event{true, false};
    // Completion state, written by the backend before it sets the event (release store),
    // read by overlappedResult (acquire load).
    std::atomic<std::uint32_t> completed{0};
    std::uint32_t transferred = 0;
    IoStatus status = IoStatus::Failed;
    // Set by the caller before startRead; backends pass it on unread.
    TransferTag tag = TransferTag::Image;
    // Backend bookkeeping of the read in flight (for example the OS overlapped record).
    void* backendData = nullptr;
    alignas(8) unsigned char nativeRecord[64] = {};
};

// The operations of the kernel driver. Every function may be called from any thread; the
// backend serialises what must be serialised. None blocks longer than stated.
class KernelDriver {
public:
    virtual ~KernelDriver() = default;

    // Lists present interfaces of the scanner class: member `member` (0-based). Does not block.
    virtual EnumStatus interfacePath(std::uint32_t member, std::string& path) = 0;

    // Opens an interface path or a data pipe (interface path + "\PIPE00") for read and write,
    // shared read and write, existing only. Returns kInvalidHandle on failure. Does not block.
    virtual DeviceHandle open(const std::string& path, bool overlapped) = 0;

    // Closes a handle; reads still in flight on it are cancelled first. True on success.
    virtual bool close(DeviceHandle handle) = 0;

    // Synchronous device I/O control: completes before it returns. `bytesReturned` receives
    // the bytes written to `out`. Ok, Failed, or NoDevice when the device is gone.
    virtual IoStatus ioControl(DeviceHandle handle, std::uint32_t code, const void* in,
                               std::uint32_t inLength, void* out, std::uint32_t outLength,
                               std::uint32_t* bytesReturned) = 0;

    // Starts an overlapped bulk read of `length` bytes into `buffer`. Reads on one handle
    // complete in the order they were started. Ok when started; otherwise the read could not
    // be started (the record then stays not completed and its event not signalled), Failed
    // or NoDevice. Does not block.
    virtual IoStatus startRead(DeviceHandle handle, void* buffer, std::uint32_t length,
                               OverlappedRead& read) = 0;

    // Cancels `read` if it is still in flight. When this returns, the read has completed
    // (cancelled reads complete with Cancelled) and the backend no longer touches its buffer.
    // May be called from another thread than the read's owner while the owner waits for it.
    virtual void cancelRead(DeviceHandle handle, OverlappedRead& read) = 0;

    // Takes the result of a started read: how it ended (the record's status); `transferred`
    // receives its byte count. With `wait` false a read still in flight answers Failed at
    // once. With `wait` true it blocks until completion; callers cancel first so that never
    // waits beyond their own limit.
    virtual IoStatus overlappedResult(DeviceHandle handle, OverlappedRead& read,
                                      std::uint32_t* transferred, bool wait) = 0;
};

// The backend this build and environment use: on POSIX the virtual scanner; on Windows the
// scanner's kernel driver, or the virtual scanner when RMSPI_VIRTUAL_SCANNER is set (a
// developer switch); a session log's replay when RMSPI_REPLAY names one (another). A test
// build may put a backend of its own in their place (src/testing/test_hooks.h).
KernelDriver& kernelDriver();

// The backend a test put in place of the chosen one, or null. Set only by the test hooks,
// while no device is open and no scan runs.
extern std::atomic<KernelDriver*> replacedKernelDriver;

}  // namespace rmspi::usb
