// Reading the start of a file on Windows: sharing with other handles, and names that are no
// file on a disk (a pipe, a device) fail at once instead of blocking.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

class HandleCloser {
public:
    explicit HandleCloser(HANDLE handle) : handle_(handle) {}
    ~HandleCloser() {
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
    }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

TEST(ReadFileStartSharing, ReadsAFileAnotherReaderHoldsOpen) {
    const std::string path = test::writeScratchFile("shared.bin", std::string("firmware"));
    const HandleCloser other(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(other.get(), INVALID_HANDLE_VALUE);
    char buffer[16] = {};
    std::size_t bytesRead = 0;
    EXPECT_TRUE(readFileStart(path, buffer, sizeof buffer, &bytesRead));
    EXPECT_EQ(std::string(buffer, bytesRead), "firmware");
}

TEST(ReadFileStartSharing, FailsOnAFileHeldWithoutSharing) {
    const std::string path = test::writeScratchFile("locked.bin", std::string("firmware"));
    const HandleCloser other(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(other.get(), INVALID_HANDLE_VALUE);
    char buffer[16] = {};
    std::size_t bytesRead = 99;
    EXPECT_FALSE(readFileStart(path, buffer, sizeof buffer, &bytesRead));
    EXPECT_EQ(bytesRead, 0u);
}

TEST(ReadFileStartNoDiskFile, PipeWithASilentServerFailsAtOnce) {
    // A server that never writes: a read from its pipe would wait for as long as it lives.
    const std::string name = "\\\\.\\pipe\\rmspi-platform-test-" + std::to_string(GetCurrentProcessId());
    const HandleCloser server(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                               nullptr));
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> buffer(64);
    std::size_t bytesRead = 99;
    EXPECT_FALSE(readFileStart(name, buffer.data(), buffer.size(), &bytesRead));
    EXPECT_EQ(bytesRead, 0u);
}

TEST(ReadFileStartNoDiskFile, DeviceNamesFail) {
    // CON would wait for keyboard input; NUL is no file either.
    std::vector<std::uint8_t> buffer(64);
    for (const char* device : {"NUL", "CON", "CONIN$"}) {
        std::size_t bytesRead = 99;
        EXPECT_FALSE(readFileStart(device, buffer.data(), buffer.size(), &bytesRead)) << device;
        EXPECT_EQ(bytesRead, 0u) << device;
    }
}

}  // namespace
}  // namespace rmspi::platform
