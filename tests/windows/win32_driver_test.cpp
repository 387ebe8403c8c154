// Win32 kernel-driver backend under Wine: device listing, opening, and overlapped I/O against
// named pipes standing in for the data pipe, alone and through the library's readers.
#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/test_hooks.h"
#include "usb/bulk_reader.h"
#include "usb/cancel_token.h"
#include "usb/device_access.h"
#include "usb/driver/win32/device_interfaces.h"
#include "usb/driver/win32/win32_driver.h"
#include "usb/transfer.h"

namespace rmspi::usb {

// How a status shows in a failure message: its kind, not the flag it converts to.
[[maybe_unused]] static void PrintTo(IoStatus status, std::ostream* out) {
    static const char* const kNames[] = {"Ok", "Failed", "NoDevice", "Cancelled"};
    *out << kNames[status.kind()];
}

namespace {

// Only catches a hang: every wait the tests expect to end does so long before.
constexpr std::uint32_t kHangMs = 10000;
constexpr std::uint32_t kPipeBytes = 65536;

KernelDriver& driver() { return win32KernelDriver(); }

// Byte `k` of the stream the pipe servers write: no short period, so a byte out of place or a
// transfer taken twice shows.
std::uint8_t streamByte(std::uint64_t k) {
    return static_cast<std::uint8_t>((k * 131 + k / 251) & 0xFF);
}

std::vector<std::uint8_t> streamBytes(std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = streamByte(offset + i);
    return bytes;
}

std::string uniquePipeName() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\rmspi-driver-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

// The server end of a named pipe that a test opens through the backend as it would open the
// scanner's data pipe. Its own I/O is synchronous.
class PipeServer {
public:
    explicit PipeServer(bool messages = false, DWORD flags = 0) : name_(uniquePipeName()) {
        const DWORD type = messages ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                    : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
        handle_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | flags, type | PIPE_WAIT, 1,
                                   kPipeBytes, kPipeBytes, 0, nullptr);
    }
    ~PipeServer() {
        if (valid()) CloseHandle(handle_);
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    const std::string& name() const { return name_; }
    HANDLE handle() const { return handle_; }

    // After the client has opened its end this returns at once.
    bool accept() {
        return ConnectNamedPipe(handle_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    }
    bool write(const std::vector<std::uint8_t>& bytes) {
        DWORD written = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) &&
               written == bytes.size();
    }
    std::vector<std::uint8_t> read(std::size_t length) {
        std::vector<std::uint8_t> bytes(length);
        DWORD got = 0;
        if (!ReadFile(handle_, bytes.data(), static_cast<DWORD>(length), &got, nullptr)) got = 0;
        bytes.resize(got);
        return bytes;
    }

private:
    std::string name_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// ---------------------------------------------------------------------------------------
// Device listing

std::string guidText(const GUID& guid) {
    char text[64];
    std::snprintf(text, sizeof(text),
                  "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

TEST(Win32DeviceListing, BinaryInterfaceClassIsTheOneDevicePathsCarry) {
    EXPECT_EQ(guidText(win32::kScannerInterfaceClass), kInterfaceClassGuid);
}

TEST(Win32DeviceListing, AbsentScannerClassEndsTheListAtOnce) {
    std::string path = "left over";
    EXPECT_EQ(driver().interfacePath(0, path), EnumStatus::NoMoreItems);
    EXPECT_EQ(path, "");
}

TEST(Win32DeviceListing, WithoutAScannerTheLibraryFindsNoneAndOpensNoPipe) {
    rmspi::testing::setKernelDriver(&driver());
    std::array<std::uint32_t, kMaxMembers> list{};
    EXPECT_EQ(EnumerateScanners(4, list), 0u);
    EXPECT_EQ(devicePathTable[0][0], '\0');
    std::uint32_t once = 1;
    AccessRetryCount(0, &once);
    EXPECT_EQ(OpenDataPipe(4, kPortAddress, 0, 1), kInvalidHandle);
    rmspi::testing::setKernelDriver(nullptr);
}

// A device of a test-only interface class, registered in the Wine prefix with one interface
// per reference string and each interface marked enabled the way the system marks one whose
// driver enabled it (a "Linked" value under the interface's Control key). Removed again at
// the end, and any left by an earlier run first.
class StagedInterfaces {
public:
    static constexpr GUID kClass = {
        0x1B0E9F7A, 0x2C4D, 0x4E6F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};

    StagedInterfaces() {
        removeDevices();
        set_ = SetupDiCreateDeviceInfoList(&kClass, nullptr);
        device_.cbSize = sizeof(device_);
        ready_ = set_ != INVALID_HANDLE_VALUE &&
                 SetupDiCreateDeviceInfoA(set_, "ROOT\\RMSPITEST\\0000", &kClass, nullptr,
                                          nullptr, 0, &device_) &&
                 SetupDiRegisterDeviceInfo(set_, &device_, 0, nullptr, nullptr, nullptr);
    }
    ~StagedInterfaces() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
        removeDevices();
    }
    StagedInterfaces(const StagedInterfaces&) = delete;
    StagedInterfaces& operator=(const StagedInterfaces&) = delete;

    // Adds an enabled interface; its path, or "" when the prefix refused.
    std::string add(const std::string& reference) {
        if (!ready_) return "";
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiCreateDeviceInterfaceA(set_, &device_, &kClass,
                                           reference.empty() ? nullptr : reference.c_str(), 0,
                                           &data))
            return "";
        std::vector<char> storage(2048);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set_, &data, detail,
                                              static_cast<DWORD>(storage.size()), nullptr,
                                              nullptr))
            return "";
        const std::string path = detail->DevicePath;
        return enable(path, reference) ? path : "";
    }

private:
    // The interface's key is named after its path with "\\?\" as "##?#" and its reference
    // string as the subkey "#reference". Opened a level at a time: long names in one path
    // are refused.
    static bool enable(const std::string& path, const std::string& reference) {
        const std::string prefix = "\\\\?\\";
        std::string link = path.substr(prefix.size());
        if (!reference.empty()) link.resize(link.size() - reference.size() - 1);
        const std::string classKey =
            "System\\CurrentControlSet\\Control\\DeviceClasses\\" + upper(guidText(kClass));
        HKEY classes = nullptr, interfaceKey = nullptr, instance = nullptr, control = nullptr;
        bool ok = RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_ALL_ACCESS,
                                &classes) == ERROR_SUCCESS &&
                  RegOpenKeyExA(classes, ("##?#" + link).c_str(), 0, KEY_ALL_ACCESS,
                                &interfaceKey) == ERROR_SUCCESS &&
                  RegOpenKeyExA(interfaceKey, ("#" + reference).c_str(), 0, KEY_ALL_ACCESS,
                                &instance) == ERROR_SUCCESS &&
                  RegCreateKeyExA(instance, "Control", 0, nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &control, nullptr) == ERROR_SUCCESS;
        const DWORD linked = 1;
        ok = ok && RegSetValueExA(control, "Linked", 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&linked),
                                  sizeof(linked)) == ERROR_SUCCESS;
        for (HKEY key : {control, instance, interfaceKey, classes})
            if (key != nullptr) RegCloseKey(key);
        return ok;
    }

    static std::string upper(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    static void removeDevices() {
        HDEVINFO all = SetupDiGetClassDevsA(&kClass, nullptr, nullptr, 0);
        if (all == INVALID_HANDLE_VALUE) return;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        for (DWORD i = 0; SetupDiEnumDeviceInfo(all, i, &device); ++i)
            SetupDiRemoveDevice(all, &device);
        SetupDiDestroyDeviceInfoList(all);
    }

    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
    bool ready_ = false;
};

TEST(Win32DeviceListing, PresentInterfacesAreListedWithTheirPathsUpToTheLongestThatFits) {
    StagedInterfaces staged;
    const std::string plain = staged.add("");
    if (plain.empty()) GTEST_SKIP() << "this prefix cannot register device interfaces";
    // Reference strings that make the paths exactly as long as the library keeps, and one
    // longer, which must be refused whole rather than cut.
    const std::size_t base = plain.size() + 1;  // the path, then "\" and the reference
    const std::string longest = staged.add(std::string(win32::kMaxInterfacePath - base, 'a'));
    const std::string tooLong = staged.add(std::string(win32::kMaxInterfacePath + 1 - base, 'b'));
    ASSERT_EQ(longest.size(), win32::kMaxInterfacePath);
    ASSERT_EQ(tooLong.size(), win32::kMaxInterfacePath + 1);

    std::vector<std::string> listed;
    int failed = 0;
    std::uint32_t member = 0;
    for (; member < 8; ++member) {
        std::string path = "left over";
        const EnumStatus status =
            win32::presentInterfacePath(StagedInterfaces::kClass, member, path);
        if (status == EnumStatus::NoMoreItems) {
            EXPECT_EQ(path, "");
            break;
        }
        if (status == EnumStatus::Ok) {
            listed.push_back(path);
        } else {
            EXPECT_EQ(path, "") << "a path that does not fit must not come out cut";
            ++failed;
        }
    }
    EXPECT_EQ(member, 3u) << "the list ends after the three interfaces";
    EXPECT_EQ(failed, 1);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected{plain, longest};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// ---------------------------------------------------------------------------------------
// Opening and refused handles

struct MissingPath {
    const char* name;
    std::string path;
};

class Win32OpenMissing : public ::testing::TestWithParam<MissingPath> {};

TEST_P(Win32OpenMissing, DoesNotOpenEitherWay) {
    for (bool overlapped : {false, true})
        EXPECT_EQ(driver().open(GetParam().path, overlapped), kInvalidHandle) << overlapped;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Win32OpenMissing,
    ::testing::Values(
        MissingPath{"Pipe", "\\\\.\\pipe\\rmspi-no-such-pipe"},
        MissingPath{"File", "C:\\rmspi-no-such-directory\\file"},
        MissingPath{"DataPipeOfAbsentInterface",
                    std::string("\\\\?\\root#rmspi#0000#") + kInterfaceClassGuid + "\\PIPE00"},
        MissingPath{"Empty", ""}),
    [](const ::testing::TestParamInfo<MissingPath>& info) { return info.param.name; });

// A handle that names no device is told apart from a failure: the device is not there.
TEST(Win32Handles, NotOpenHandlesAreRefusedWithoutTouchingTheSystem) {
    for (DeviceHandle handle : {kInvalidHandle, DeviceHandle{0}}) {
        EXPECT_FALSE(driver().close(handle));
        std::array<std::uint8_t, 64> block{};
        std::uint32_t returned = 99;
        EXPECT_EQ(driver().ioControl(handle, kIoctlReadChannel0, nullptr, 0, block.data(), 64,
                                     &returned),
                  IoStatus::NoDevice);
        EXPECT_EQ(returned, 0u);

        OverlappedRead read;
        std::array<std::uint8_t, 64> buffer{};
        EXPECT_EQ(driver().startRead(handle, buffer.data(), 64, read), IoStatus::NoDevice);
        EXPECT_FALSE(read.event.wait(0));
        driver().cancelRead(handle, read);  // nothing in flight: returns at once
        std::uint32_t transferred = 99;
        EXPECT_FALSE(driver().overlappedResult(handle, read, &transferred, true));
        EXPECT_EQ(transferred, 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Overlapped reads on a pipe standing in for the data pipe

class Win32PipeReads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.valid());
        device = driver().open(server.name(), true);
        ASSERT_NE(device, kInvalidHandle);
        ASSERT_TRUE(server.accept());
    }
    void TearDown() override {
        if (device != kInvalidHandle) {
            EXPECT_TRUE(driver().close(device));
        }
    }

    // Waits (bounded) for a started read and takes its result.
    std::uint32_t finish(OverlappedRead& read, IoStatus& status) {
        EXPECT_TRUE(read.event.wait(kHangMs));
        std::uint32_t transferred = 0;
        status = driver().overlappedResult(device, read, &transferred, true);
        return transferred;
    }

    PipeServer server;
    DeviceHandle device = kInvalidHandle;
};

class Win32PipeReadTiming : public Win32PipeReads, public ::testing::WithParamInterface<bool> {};

TEST_P(Win32PipeReadTiming, ReadTakesWhatTheServerWrites) {
    const bool dataFirst = GetParam();
    const auto sent = streamBytes(0, 64);
    if (dataFirst) {
        ASSERT_TRUE(server.write(sent));
    }
    std::vector<std::uint8_t> buffer(64, 0xEE);
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(device, buffer.data(), 64, read));
    if (!dataFirst) {
        std::uint32_t transferred = 99;
        EXPECT_FALSE(driver().overlappedResult(device, read, &transferred, false));
        EXPECT_EQ(transferred, 0u);
        EXPECT_EQ(read.completed.load(), 0u);
        EXPECT_FALSE(read.event.wait(0));
        ASSERT_TRUE(server.write(sent));
    }
    IoStatus status;
    EXPECT_EQ(finish(read, status), 64u);
    EXPECT_EQ(status, IoStatus::Ok);
    EXPECT_EQ(read.completed.load(), 1u);
    EXPECT_EQ(buffer, sent);
}

INSTANTIATE_TEST_SUITE_P(Data, Win32PipeReadTiming, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AlreadyWaiting" : "ArrivingLater";
                         });

TEST_F(Win32PipeReads, ReadsCompleteInTheOrderTheyWereStarted) {
    constexpr int kReads = 4;
    std::array<OverlappedRead, kReads> reads;
    std::array<std::vector<std::uint8_t>, kReads> buffers;
    for (int i = 0; i < kReads; ++i) {
        buffers[i].assign(64, 0xEE);
        ASSERT_TRUE(driver().startRead(device, buffers[i].data(), 64, reads[i]));
    }
    ASSERT_TRUE(server.write(streamBytes(0, 64 * kReads)));
    for (int i = 0; i < kReads; ++i) {
        IoStatus status;
        EXPECT_EQ(finish(reads[i], status), 64u) << i;
        EXPECT_EQ(status, IoStatus::Ok) << i;
        EXPECT_EQ(buffers[i], streamBytes(64u * i, 64)) << i;
    }
}

TEST_F(Win32PipeReads, CancelledReadEndsAbortedAndTakesNothing) {
    std::vector<std::uint8_t> buffer(64, 0xEE);
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(device, buffer.data(), 64, read));
    driver().cancelRead(device, read);
    // Completed when the cancel returns: the result is there without waiting.
    EXPECT_TRUE(read.event.wait(0));
    std::uint32_t transferred = 99;
    EXPECT_EQ(driver().overlappedResult(device, read, &transferred, false), IoStatus::Cancelled);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(read.completed.load(), 1u);
    EXPECT_EQ(read.status, IoStatus::Cancelled);

    // What the server writes now goes to the next read, whole; the cancelled one's buffer
    // stays as it was.
    ASSERT_TRUE(server.write(streamBytes(0, 64)));
    std::vector<std::uint8_t> next(64, 0);
    OverlappedRead nextRead;
    ASSERT_TRUE(driver().startRead(device, next.data(), 64, nextRead));
    IoStatus status;
    EXPECT_EQ(finish(nextRead, status), 64u);
    EXPECT_EQ(status, IoStatus::Ok);
    EXPECT_EQ(next, streamBytes(0, 64));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
}

TEST_F(Win32PipeReads, CancellingACompletedReadChangesNothing) {
    ASSERT_TRUE(server.write(streamBytes(0, 128)));
    std::vector<std::uint8_t> buffer(64, 0xEE);
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(device, buffer.data(), 64, read));
    ASSERT_TRUE(read.event.wait(kHangMs));
    driver().cancelRead(device, read);
    std::uint32_t transferred = 0;
    EXPECT_TRUE(driver().overlappedResult(device, read, &transferred, true));
    EXPECT_EQ(transferred, 64u);
    EXPECT_EQ(buffer, streamBytes(0, 64));

    // The record serves the next read as before.
    ASSERT_TRUE(driver().startRead(device, buffer.data(), 64, read));
    IoStatus status;
    EXPECT_EQ(finish(read, status), 64u);
    EXPECT_EQ(status, IoStatus::Ok);
    EXPECT_EQ(buffer, streamBytes(64, 64));
}

TEST_F(Win32PipeReads, RefusedStartLeavesAReusedRecordUnsignalled) {
    ASSERT_TRUE(server.write(streamBytes(0, 64)));
    std::vector<std::uint8_t> buffer(64, 0);
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(device, buffer.data(), 64, read));
    ASSERT_TRUE(read.event.wait(kHangMs));
    std::uint32_t transferred = 0;
    ASSERT_TRUE(driver().overlappedResult(device, read, &transferred, true));

    EXPECT_EQ(driver().startRead(kInvalidHandle, buffer.data(), 64, read), IoStatus::NoDevice);
    EXPECT_FALSE(read.event.wait(0));
    EXPECT_EQ(read.completed.load(), 0u);
    EXPECT_FALSE(driver().overlappedResult(device, read, &transferred, true));
    EXPECT_EQ(transferred, 0u);
}

class Win32PipeClose : public Win32PipeReads, public ::testing::WithParamInterface<bool> {};

TEST_P(Win32PipeClose, CloseCompletesAReadInFlight) {
    const bool otherThread = GetParam();
    std::vector<std::uint8_t> buffer(64, 0xEE);
    OverlappedRead read;
    bool started = false;
    auto start = [&] { started = driver().startRead(device, buffer.data(), 64, read); };
    if (otherThread)
        std::thread(start).join();  // as the acquisition thread reads while the host closes
    else
        start();
    ASSERT_TRUE(started);
    EXPECT_TRUE(driver().close(device));
    const DeviceHandle closed = device;
    device = kInvalidHandle;
    EXPECT_TRUE(read.event.wait(kHangMs));
    std::uint32_t transferred = 99;
    // Its handle closed under it: the read ends cancelled, not as a failure of the device.
    EXPECT_EQ(driver().overlappedResult(closed, read, &transferred, true), IoStatus::Cancelled);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(StartedOn, Win32PipeClose, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AnotherThread" : "TheClosingThread";
                         });

// ---------------------------------------------------------------------------------------
// Control requests

struct ControlShape {
    const char* name;
    std::uint32_t code;
    std::uint32_t inLength;
    std::uint32_t outLength;
};

class Win32PipeControl : public Win32PipeReads, public ::testing::WithParamInterface<ControlShape> {};

TEST_P(Win32PipeControl, RequestThePipeDoesNotServeFailsAndLeavesThePipeUsable) {
    const ControlShape shape = GetParam();
    std::vector<std::uint8_t> in(shape.inLength, 0x5A);
    std::vector<std::uint8_t> out(shape.outLength, 0xEE);
    std::uint32_t returned = 99;
    EXPECT_FALSE(driver().ioControl(device, shape.code, in.empty() ? nullptr : in.data(),
                                    shape.inLength, out.empty() ? nullptr : out.data(),
                                    shape.outLength, &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(shape.outLength, 0xEE));

    ASSERT_TRUE(server.write(streamBytes(0, 64)));
    std::vector<std::uint8_t> buffer(64, 0);
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(device, buffer.data(), 64, read));
    IoStatus status;
    EXPECT_EQ(finish(read, status), 64u);
    EXPECT_EQ(status, IoStatus::Ok);
    EXPECT_EQ(buffer, streamBytes(0, 64));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Win32PipeControl,
    ::testing::Values(ControlShape{"WriteChannel0", kIoctlWriteChannel0, 64, 0},
                      ControlShape{"ReadChannel2", kIoctlReadChannel2, 0, 64},
                      ControlShape{"FirmwareImage", kIoctlFirmwareImage, 16320, 0}),
    [](const ::testing::TestParamInfo<ControlShape>& info) { return info.param.name; });

// The transaction request of named pipes (the kit's driver headers carry it, this test does
// not need them otherwise).
constexpr std::uint32_t kPipeTransceive =
    CTL_CODE(FILE_DEVICE_NAMED_PIPE, 5, METHOD_NEITHER, FILE_READ_DATA | FILE_WRITE_DATA);

// A request that the other side answers later: a transaction on a message pipe writes the
// request and completes when the reply arrives, as the driver answers a control block.
class Win32PendingControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.valid());
        device = driver().open(server.name(), true);
        ASSERT_NE(device, kInvalidHandle);
        ASSERT_TRUE(server.accept());
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(reinterpret_cast<HANDLE>(device), &mode, nullptr,
                                            nullptr));
    }
    void TearDown() override {
        rmspi::testing::setIoControlLimitMs(kIoControlLimitMs);
        if (device != kInvalidHandle) {
            EXPECT_TRUE(driver().close(device));
        }
    }

    bool transact(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply,
                  std::uint32_t& returned) {
        return driver().ioControl(device, kPipeTransceive, request.data(),
                                  static_cast<std::uint32_t>(request.size()), reply.data(),
                                  static_cast<std::uint32_t>(reply.size()), &returned);
    }

    PipeServer server{true};
    DeviceHandle device = kInvalidHandle;
};

TEST_F(Win32PendingControl, ReplyArrivingLaterCompletesTheRequest) {
    const auto request = streamBytes(0, 64);
    const auto answer = streamBytes(1000, 64);
    std::vector<std::uint8_t> seen;
    std::thread answerer([&] {
        seen = server.read(64);
        Sleep(50);  // lets the request wait for its reply
        server.write(answer);
    });
    std::vector<std::uint8_t> reply(64, 0xEE);
    std::uint32_t returned = 0;
    const bool ok = transact(request, reply, returned);
    if (!ok) {
        // Ends the answerer's wait for a request that may never have gone out.
        EXPECT_TRUE(driver().close(device));
        device = kInvalidHandle;
    }
    answerer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(returned, 64u);
    EXPECT_EQ(reply, answer);
    EXPECT_EQ(seen, request);
}

TEST_F(Win32PendingControl, UnansweredRequestIsCancelledAtTheLimitAndItsBufferLeftAlone) {
    rmspi::testing::setIoControlLimitMs(200);
    std::vector<std::uint8_t> reply(64, 0xEE);
    std::uint32_t returned = 99;
    EXPECT_FALSE(transact(streamBytes(0, 64), reply, returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(server.read(64), streamBytes(0, 64));

    // The late answer goes to whoever reads next, not into the abandoned request's buffer.
    ASSERT_TRUE(server.write(streamBytes(1000, 64)));
    std::vector<std::uint8_t> late(64, 0);
    OverlappedRead read;
    ASSERT_TRUE(driver().startRead(device, late.data(), 64, read));
    ASSERT_TRUE(read.event.wait(kHangMs));
    std::uint32_t transferred = 0;
    EXPECT_TRUE(driver().overlappedResult(device, read, &transferred, true));
    EXPECT_EQ(late, streamBytes(1000, 64));
    EXPECT_EQ(reply, std::vector<std::uint8_t>(64, 0xEE));
}

// ---------------------------------------------------------------------------------------
// The library's transfers and bulk reader over the backend

class Win32LibraryReads : public Win32PipeReads {
protected:
    void SetUp() override {
        Win32PipeReads::SetUp();
        rmspi::testing::setKernelDriver(&driver());
    }
    void TearDown() override {
        reader.close();
        rmspi::testing::setKernelDriver(nullptr);
        rmspi::testing::setBulkReadTimeoutMs(kBulkReadTimeoutMs);
        Win32PipeReads::TearDown();
    }

    TransferRequest request(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs,
                            const CancelToken* cancel = nullptr) const {
        return {device, buffer, length, timeoutMs, cancel, TransferTag::Image};
    }

    // Bytes the next read receives, taken with a plain transfer.
    std::vector<std::uint8_t> nextBytes(std::uint32_t length) {
        std::vector<std::uint8_t> bytes(length, 0);
        const ReadOutcome outcome = readWithin(request(bytes.data(), length, kHangMs));
        EXPECT_TRUE(outcome.complete(length));
        return bytes;
    }

    // Cancels `token` from another thread after `delayMs`, as a StopScan does.
    static std::thread cancelLater(CancelToken& token, DWORD delayMs) {
        return std::thread([&token, delayMs] {
            Sleep(delayMs);
            token.cancel();
        });
    }

    BulkReader reader;
};

TEST_F(Win32LibraryReads, LateTransferIsCancelledEndsTimedOutAndItsBufferLeftAlone) {
    std::vector<std::uint8_t> buffer(64, 0xEE);
    const ReadOutcome late = readWithin(request(buffer.data(), 64, 100));
    EXPECT_EQ(late.status, TransferStatus::TimedOut);
    EXPECT_EQ(late.transferred, 0u);

    ASSERT_TRUE(server.write(streamBytes(0, 64)));
    EXPECT_EQ(nextBytes(64), streamBytes(0, 64));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
}

// A cancel from another thread ends a transfer in flight at once, long before its limit, and
// the data that comes after goes to the next read.
TEST_F(Win32LibraryReads, CancelFromAnotherThreadEndsATransferInFlightAtOnce) {
    std::vector<std::uint8_t> buffer(64, 0xEE);
    CancelToken token;
    Transfer transfer;
    ASSERT_TRUE(transfer.submit(request(buffer.data(), 64, kHangMs, &token)));
    const std::uint64_t start = platform::monotonicMs();
    std::thread canceller = cancelLater(token, 50);
    const TransferStatus status = transfer.finish();
    const std::uint64_t took = platform::monotonicMs() - start;
    canceller.join();
    EXPECT_EQ(status, TransferStatus::Cancelled);
    EXPECT_EQ(transfer.transferred(), 0u);
    EXPECT_FALSE(transfer.inFlight());
    EXPECT_LT(took, kHangMs / 2);

    ASSERT_TRUE(server.write(streamBytes(0, 64)));
    EXPECT_EQ(nextBytes(64), streamBytes(0, 64));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
}

// A transfer that cannot start ends at once: no device behind the handle, or work that was
// already cancelled (which reads nothing).
TEST_F(Win32LibraryReads, TransferThatCannotStartEndsAtOnceWithWhy) {
    std::vector<std::uint8_t> buffer(64, 0xEE);
    TransferRequest noDevice = request(buffer.data(), 64, kHangMs);
    noDevice.device = kInvalidHandle;
    EXPECT_EQ(readWithin(noDevice).status, TransferStatus::NoDevice);

    CancelToken cancelled;
    cancelled.cancel();
    Transfer transfer;
    EXPECT_FALSE(transfer.submit(request(buffer.data(), 64, kHangMs, &cancelled)));
    EXPECT_EQ(transfer.status(), TransferStatus::Cancelled);
    EXPECT_FALSE(transfer.inFlight());

    ASSERT_TRUE(server.write(streamBytes(0, 64)));
    EXPECT_EQ(nextBytes(64), streamBytes(0, 64));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
}

TEST_F(Win32LibraryReads, BulkReaderStreamsTransfersInOrderAsTheyArrive) {
    constexpr std::uint32_t kTransfer = 512;
    constexpr std::uint32_t kTransfers = 10;
    ASSERT_TRUE(reader.init(device, kTransfer * kTransfers, kTransfer, 3, nullptr));
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < kTransfers; ++i) {
            Sleep(2);  // the pool's reads are mostly waiting when their data comes
            if (!server.write(streamBytes(std::uint64_t{i} * kTransfer, kTransfer))) return;
        }
    });
    for (std::uint32_t i = 0; i < kTransfers; ++i) {
        std::vector<std::uint8_t> line(kTransfer, 0xEE);
        std::uint32_t delivered = 0;
        EXPECT_TRUE(reader.readImageBytes(line.data(), kTransfer, &delivered)) << i;
        EXPECT_EQ(delivered, kTransfer) << i;
        EXPECT_EQ(line, streamBytes(std::uint64_t{i} * kTransfer, kTransfer)) << i;
    }
    writer.join();
    reader.close();
    EXPECT_EQ(reader.lastStatus(), TransferStatus::Completed);
}

TEST_F(Win32LibraryReads, StalledStreamFailsTheDeliveryAndLeavesNoReadBehind) {
    constexpr std::uint32_t kTransfer = 512;
    rmspi::testing::setBulkReadTimeoutMs(200);
    ASSERT_TRUE(reader.init(device, kTransfer * 10, kTransfer, 3, nullptr));
    ASSERT_TRUE(server.write(streamBytes(0, 2 * kTransfer)));
    std::vector<std::uint8_t> line(kTransfer, 0);
    std::uint32_t delivered = 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(reader.readImageBytes(line.data(), kTransfer, &delivered)) << i;
    EXPECT_FALSE(reader.readImageBytes(line.data(), kTransfer, &delivered));
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(reader.lastStatus(), TransferStatus::TimedOut);
    reader.close();

    // Every pool read was cancelled without taking data: the next bytes go to the next read.
    ASSERT_TRUE(server.write(streamBytes(2 * kTransfer, kTransfer)));
    EXPECT_EQ(nextBytes(kTransfer), streamBytes(2 * kTransfer, kTransfer));
}

// The scan's cancel token ends the reader's wait for a stalled stream at once, far inside the
// read limit, and leaves no read behind.
TEST_F(Win32LibraryReads, CancelEndsTheBulkReadersWaitAtOnce) {
    constexpr std::uint32_t kTransfer = 512;
    CancelToken token;
    ASSERT_TRUE(reader.init(device, kTransfer * 10, kTransfer, 3, &token));
    ASSERT_TRUE(server.write(streamBytes(0, kTransfer)));
    std::vector<std::uint8_t> line(kTransfer, 0);
    std::uint32_t delivered = 0;
    ASSERT_TRUE(reader.readImageBytes(line.data(), kTransfer, &delivered));
    const std::uint64_t start = platform::monotonicMs();
    std::thread canceller = cancelLater(token, 50);
    EXPECT_FALSE(reader.readImageBytes(line.data(), kTransfer, &delivered));
    const std::uint64_t took = platform::monotonicMs() - start;
    canceller.join();
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(reader.lastStatus(), TransferStatus::Cancelled);
    EXPECT_LT(took, kHangMs / 2);  // the read limit is 30 s
    reader.close();

    ASSERT_TRUE(server.write(streamBytes(kTransfer, kTransfer)));
    EXPECT_EQ(nextBytes(kTransfer), streamBytes(kTransfer, kTransfer));
}

}  // namespace
}  // namespace rmspi::usb
