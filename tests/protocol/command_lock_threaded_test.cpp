// Tests that commands from two threads never mix their bytes in the shared request and reply blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocol/command_set.h"
#include "protocol/firmware_download.h"
#include "support/test_support.h"
#include "usb/device_access.h"

namespace rmspi::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pads the leading bytes with zeros to a full 64-byte block. The copy has no bound of its own, so
// `head` must not exceed 64 bytes.
Bytes block(std::initializer_list<std::uint8_t> head) {
    Bytes bytes(64, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

// Three threads send different commands to one device at once. The wire trace then shows whether
// any request carried another thread's bytes.
TEST(CommandLock, ConcurrentCommandsKeepTheirOwnBytes) {
    const std::string trace = test::useVirtualScanner("firmware=running;busy=1");
    const DeviceHandle device = usb::OpenDataPipe(4, usb::kPortAddress, 0, 1);
    ASSERT_NE(device, usb::kInvalidHandle);
    const CommandTarget target{nullptr, 0, device, kKernelDriverPort, nullptr};
    constexpr int kRounds = 1000;
    std::atomic<int> failures{0};

    std::thread exposure([&] {
        for (int i = 0; i < kRounds; ++i)
            if (!ProcessCommandSetExposureTime(
                    target, Exposure{{0x1111, 0x2222}, {0x3333, 0x4444}, {0x5555, 0x6666}}))
                ++failures;
    });
    std::thread frontEnd([&] {
        for (int i = 0; i < kRounds; ++i)
            if (!ProcessCommandSetAFEGain(target,
                                          FrontEnd{{0x21, 0x32}, {0x13, 0x34}, {0x25, 0x36}}))
                ++failures;
    });
    std::thread probeAndFlag([&] {
        for (int i = 0; i < kRounds; ++i) {
            bool running = false;
            if (!ProbeFirmware(target, &running) || !running) ++failures;
            // Starts at a value the flag must not have, so a call that returns true without
            // storing an answer still counts as a failure.
            std::uint8_t flag = 0xFF;
            if (!ProcessCommandAccessDriverFlag(target, kFlagRead, &flag) || flag != 0)
                ++failures;
        }
    });
    // All three threads must end before the trace is read, or the totals below would miss commands
    // still under way.
    exposure.join();
    frontEnd.join();
    probeAndFlag.join();
    EXPECT_EQ(failures.load(), 0);

    const Bytes exposureRequest =
        block({118, 1, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66});
    // Bytes 8 to 13 must be zero even right after an exposure command, which fills them with 0x44,
    // 0x55 and 0x66 pairs.
    const Bytes frontEndRequest = block({34, 1, 0x21, 0x32, 0x13, 0x34, 0x25, 0x36});
    int exposures = 0;
    int frontEnds = 0;
    for (const auto& line : test::traceControls(trace, 0)) {
        const Bytes request = test::hexBytes(line[2]);
        if (request[0] == 118) {
            EXPECT_EQ(request, exposureRequest);
            ++exposures;
        } else {
            // Whatever is not an exposure must be a front-end request, so this also fails if probe
            // or flag traffic turns up on channel 0.
            EXPECT_EQ(request, frontEndRequest);
            ++frontEnds;
        }
    }
    // One busy reply before each answer: every command went out twice.
    EXPECT_EQ(exposures, 2 * kRounds);
    EXPECT_EQ(frontEnds, 2 * kRounds);
}

}  // namespace
}  // namespace rmspi::protocol
