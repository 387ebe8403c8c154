// Tests of the firmware download, the driver flag access and the firmware probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/firmware_download.h"
#include "support/test_support.h"
#include "usb/device_access.h"
#include "virtual_scanner/firmware_image.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::hexBytes;
using test::readTrace;
using test::traceControls;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". Tests expect exactly 1, so a message printed twice fails as surely as a missing
// one.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Eight digits with leading zeros, the spelling the trace uses for hashes; the ninth char holds
// the terminator.
std::string hex32(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The "fw" lines of the trace: length and hash of every transfer the device saw.
std::vector<std::pair<std::string, std::string>> transfers(const std::string& trace) {
    std::vector<std::pair<std::string, std::string>> result;
    // The trace is read again on each call, so a later call also sees the transfers made since.
    for (const auto& line : readTrace(trace))
        if (line.size() == 3 && line[0] == "fw") result.emplace_back(line[1], line[2]);
    return result;
}

// Counts the control requests on `channel` whose payload, hex text in the third field, begins with
// `code`. The tests look for user commands on channel 0, the probe on 1 and the driver flag on 2.
std::size_t commandsWithCode(const std::string& trace, int channel, std::uint8_t code) {
    std::size_t count = 0;
    for (const auto& line : traceControls(trace, channel))
        if (hexBytes(line[2])[0] == code) ++count;
    return count;
}


// Bytes 1, 14, 27 and so on, modulo 256. Since 13 is odd, the values repeat only after 256 bytes,
// and patterns of different lengths share their beginning. The result is not a valid firmware
// image, so a download of it fails at the start command at the latest.
Bytes pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return bytes;
}

class FirmwareDownload : public ::testing::Test {
protected:
    // The virtual scanner has to be configured before the pipe is opened, since the handle must
    // belong to that device. A test calls this first: until then `trace_` is empty and `device_`
    // invalid.
    void open(const std::string& config) {
        trace_ = test::useVirtualScanner(config);
        device_ = usb::OpenDataPipe(4, usb::kPortAddress, 0, 1);
        ASSERT_NE(device_, usb::kInvalidHandle);
    }
    // Downloads `path` in report mode 2 and returns what was shown.
    std::string download(const std::string& path, bool expected, std::uint16_t mode = 0) {
        ::testing::internal::CaptureStderr();
        // Only this call runs between the start and the end of the capture, so the returned text
        // is what the download itself wrote to stderr.
        const bool result = ProcessDownloadFirmware(at(2), path.c_str(), mode);
        const std::string shown = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, expected);
        return shown;
    }
    // The commands' target on the open device, failures reported in `reportMode`.
    CommandTarget at(std::int32_t reportMode = 0) const {
        // The last member is the cancel token; with none, nothing can call these commands off.
        return {nullptr, reportMode, device_, kKernelDriverPort, nullptr};
    }
    std::string trace_;
    DeviceHandle device_ = usb::kInvalidHandle;
};

// 1000 bytes do not fill whole blocks of 64: 16 blocks make 1024, so 24 zero bytes are added.
TEST_F(FirmwareDownload, ImageIsPaddedToSixtyFourWithZeros) {
    open("");
    const Bytes image = pattern(1000);
    const std::string shown = download(test::writeScratchFile("fw1000.usb", image), false);
    Bytes padded = image;
    padded.resize(1024, 0);
    // A fatal check, because the lines below index the first transfer.
    ASSERT_EQ(transfers(trace_).size(), 1u);
    EXPECT_EQ(transfers(trace_)[0].first, "1024");
    // The hash covers the padding as well, so stray bytes after the image would show even though
    // the length is right.
    EXPECT_EQ(transfers(trace_)[0].second,
              hex32(vscan::firmware::fnv1a32(padded.data(), padded.size())));
    // Not a valid image: the start command is refused, and only the download's text shows.
    EXPECT_EQ(commandsWithCode(trace_, 0, 105), 1u);
    EXPECT_EQ(occurrences(shown, "ProcessDownloadFirmware().ProcessCommandSendUserCommand() Fail!"), 1u);
    EXPECT_EQ(occurrences(shown, "DOR.LIB"), 1u);
    EXPECT_FALSE(vscan::status().firmwareRunning);
}

// The other side of the padding rule: a length that is already a multiple of 64 must not gain
// another block. The download still returns false, as the pattern is refused at the start.
TEST_F(FirmwareDownload, SixtyFourBytesGoAsTheyAre) {
    open("");
    const Bytes image = pattern(64);
    download(test::writeScratchFile("fw64.usb", image), false);
    ASSERT_EQ(transfers(trace_).size(), 1u);
    EXPECT_EQ(transfers(trace_)[0].first, "64");
    EXPECT_EQ(transfers(trace_)[0].second, hex32(vscan::firmware::fnv1a32(image.data(), 64)));
}

TEST_F(FirmwareDownload, ProjectImageStartsTheFirmware) {
    open("");
    std::ifstream in(RMSPI_TEST_FIRMWARE, std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    const std::string shown = download(RMSPI_TEST_FIRMWARE, true);
    EXPECT_EQ(shown, "");
    ASSERT_EQ(transfers(trace_).size(), 1u);
    // Rounds up to whole blocks: 1000 gives 1063 / 64 = 16 blocks, or 1024, while 64 gives 127 /
    // 64 = 1 block and stays 64.
    EXPECT_EQ(transfers(trace_)[0].first, std::to_string((image.size() + 63) / 64 * 64));
    EXPECT_TRUE(vscan::status().firmwareRunning);
    // Starts false, so a true afterwards can only come from the probe.
    bool running = false;
    EXPECT_TRUE(ProbeFirmware(at(), &running));
    EXPECT_TRUE(running);
}

// The limit is 16320 bytes, which is 255 blocks of 64, so the largest image needs no padding.
TEST_F(FirmwareDownload, LargestImageIsSentWhole) {
    open("");
    const Bytes image = vscan::firmware::buildImage(kMaxFirmwareBytes);
    // Checked before the download, so that a failure further down points at the transfer and not
    // at the image built here.
    ASSERT_TRUE(vscan::firmware::validateImage(image.data(), image.size()));
    download(test::writeScratchFile("fw16320.usb", image), true);
    ASSERT_EQ(transfers(trace_).size(), 1u);
    EXPECT_EQ(transfers(trace_)[0].first, "16320");
    EXPECT_EQ(transfers(trace_)[0].second,
              hex32(vscan::firmware::fnv1a32(image.data(), image.size())));
    EXPECT_TRUE(vscan::status().firmwareRunning);
}

// Files that cannot be downloaded: nothing at all reaches the device.
struct RefusedFile {
    // Also the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    long size;  // -1: no file
    const char* text;
};

// FirmwareDownload already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RefusedImage : public FirmwareDownload, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedImage, NothingIsSent) {
    open("");
    const RefusedFile file = GetParam();
    std::string path = test::scratchDir() + "/absent.usb";
    // A size of 0 still writes a file, which keeps the empty file apart from the absent one.
    if (file.size >= 0) path = test::writeScratchFile("image.usb", pattern(static_cast<std::size_t>(file.size)));
    const std::string shown = download(path, false);
    EXPECT_TRUE(transfers(trace_).empty());
    // No control request on any channel, so the start command is not sent either.
    EXPECT_TRUE(traceControls(trace_).empty());
    EXPECT_EQ(occurrences(shown, file.text), 1u) << shown;
    EXPECT_EQ(occurrences(shown, "DOR.LIB"), 1u) << shown;
    EXPECT_EQ(vscan::status().firmwareTransfers, 0u);
}

// The first two fail while reading, the others at the length check. 16321 is one byte over the
// limit and would pad to 16384; 16384 is a whole number of blocks, but 256 of them; 100000 is
// longer than what is read, and the part read is still too long.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedImage,
    ::testing::Values(
        RefusedFile{"missing", -1, "ProcessDownloadFirmware().ReadFileFromAnyWhere() Fail!"},
        RefusedFile{"empty", 0, "ProcessDownloadFirmware().ReadFileFromAnyWhere() Fail!"},
        RefusedFile{"oneOver", 16321, "ProcessDownloadFirmware().VKDownloadFirmware() Fail!"},
        RefusedFile{"buffer", 16384, "ProcessDownloadFirmware().VKDownloadFirmware() Fail!"},
        RefusedFile{"large", 100000, "ProcessDownloadFirmware().VKDownloadFirmware() Fail!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The image is a valid one, so only the failing control code can stop the download. Starting after
// a failed transfer would run whatever the device holds.
TEST_F(FirmwareDownload, FailedTransferIsNotFollowedByTheStart) {
    open("fail_ioctl=0x228024");
    const std::string shown = download(RMSPI_TEST_FIRMWARE, false);
    EXPECT_EQ(commandsWithCode(trace_, 0, 105), 0u);
    EXPECT_EQ(occurrences(shown, "ProcessDownloadFirmware().VKDownloadFirmware() Fail!"), 1u);
}

// Here the transfer goes through and only command 105 is refused: the download must still report
// failure, and name the start and not the transfer.
TEST_F(FirmwareDownload, RefusedStartFails) {
    open("refuse=105");
    const std::string shown = download(RMSPI_TEST_FIRMWARE, false);
    EXPECT_EQ(transfers(trace_).size(), 1u);
    EXPECT_EQ(commandsWithCode(trace_, 0, 105), 1u);
    EXPECT_EQ(occurrences(shown, "ProcessDownloadFirmware().ProcessCommandSendUserCommand() Fail!"), 1u);
    EXPECT_FALSE(vscan::status().firmwareRunning);
}

TEST_F(FirmwareDownload, SilentInReportModeZeroAndOnlyModeZeroDownloads) {
    open("");
    const std::string missing = test::scratchDir() + "/absent.usb";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ProcessDownloadFirmware(at(), missing.c_str(), 0));
    EXPECT_FALSE(ProcessDownloadFirmware(at(), nullptr, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The file is the valid project image, so the refusal comes from the mode alone.
    EXPECT_FALSE(ProcessDownloadFirmware(at(), RMSPI_TEST_FIRMWARE, 1));
    EXPECT_TRUE(transfers(trace_).empty());
}

TEST(ReadFileFromAnyWhere, ReportsTheLengthReadUpToTheLimit) {
    FirmwareBuffer buffer{};
    // Starts at a value no case expects, so a length left unwritten shows.
    std::uint32_t bytesRead = 99;
    for (std::size_t size : {std::size_t{1}, std::size_t{16320}, std::size_t{16385}, std::size_t{20000}}) {
        const std::string path = test::writeScratchFile("read.bin", pattern(size));
        EXPECT_TRUE(ReadFileFromAnyWhere(path.c_str(), buffer, &bytesRead));
        // A file over the limit is no failure here: the read succeeds with the length cut to
        // kFirmwareReadBytes. Refusing images that are too long is left to VKDownloadFirmware.
        EXPECT_EQ(bytesRead, std::min<std::size_t>(size, kFirmwareReadBytes));
        EXPECT_EQ(buffer[0], pattern(1)[0]);
    }
    const std::string empty = test::writeScratchFile("empty.bin", Bytes{});
    EXPECT_FALSE(ReadFileFromAnyWhere(empty.c_str(), buffer, &bytesRead));
    EXPECT_EQ(bytesRead, 0u);
    EXPECT_FALSE(ReadFileFromAnyWhere((test::scratchDir() + "/none").c_str(), buffer, &bytesRead));
    EXPECT_FALSE(ReadFileFromAnyWhere("", buffer, &bytesRead));
}

TEST_F(FirmwareDownload, TransferLengthsTheDriverCannotTakeAreNotSent) {
    open("");
    const Bytes image = pattern(kFirmwareReadBytes + 64);
    // Zero, one byte either side of a block, a whole number of blocks over 16320, and a length
    // that is both too long and uneven.
    for (std::uint32_t length : {0u, 63u, 65u, 16384u, 16383u}) {
        // Not zero beforehand, so the check below proves that a refused call clears it.
        std::uint32_t bytesReturned = 5;
        EXPECT_FALSE(VKDownloadFirmware(at(), image.data(), length, &bytesReturned)) << length;
        EXPECT_EQ(bytesReturned, 0u);
    }
    EXPECT_TRUE(transfers(trace_).empty());
    std::uint32_t bytesReturned = 5;
    EXPECT_TRUE(VKDownloadFirmware(at(), image.data(), 16320, &bytesReturned));
    EXPECT_EQ(transfers(trace_).size(), 1u);
}

TEST_F(FirmwareDownload, DriverFlagReadAndWrite) {
    open("flag=7");
    std::uint8_t flag = 0;
    ASSERT_TRUE(ProcessCommandAccessDriverFlag(at(), kFlagRead, &flag));
    EXPECT_EQ(flag, 7);
    auto lines = traceControls(trace_, 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(hexBytes(lines[0][2])[0], 0);

    flag = 'U';
    ASSERT_TRUE(ProcessCommandAccessDriverFlag(at(), kFlagWrite, &flag));
    // The earlier result is a snapshot, so the trace is read again to see the write as its second
    // entry.
    lines = traceControls(trace_, 2);
    ASSERT_EQ(lines.size(), 2u);
    const Bytes written = hexBytes(lines[1][2]);
    // The flag's value travels as the third byte of a write; a read's request begins with 0
    // instead of 1.
    EXPECT_EQ((Bytes{written[0], written[1], written[2]}), (Bytes{1, 1, 'U'}));
    EXPECT_EQ(vscan::status().driverFlag, 'U');

    // Cleared first, so the 'U' has to come back from the device.
    flag = 0;
    ASSERT_TRUE(ProcessCommandAccessDriverFlag(at(), kFlagRead, &flag));
    EXPECT_EQ(flag, 'U');
    // Any operation but 1 writes.
    flag = 9;
    ASSERT_TRUE(ProcessCommandAccessDriverFlag(at(), 5, &flag));
    EXPECT_EQ(vscan::status().driverFlag, 9);
}

TEST_F(FirmwareDownload, FailedFlagReadLeavesTheByteAndReportsGet) {
    open("flag=U;fail_ioctl=0x228054");
    // Neither zero nor the device's 'U', so clearing the byte or filling it in despite the failure
    // would both show.
    std::uint8_t flag = 0x42;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ProcessCommandAccessDriverFlag(at(1), kFlagRead, &flag));
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(flag, 0x42);
    EXPECT_EQ(occurrences(shown, "ProcessCommandAccessDriverFlag(GET) Fail!"), 1u);
    EXPECT_EQ(occurrences(shown, "DOR.LIB"), 1u);
}

TEST_F(FirmwareDownload, FailedFlagWriteReportsSet) {
    open("fail_ioctl=0x228050");
    std::uint8_t flag = 'U';
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ProcessCommandAccessDriverFlag(at(2), kFlagWrite, &flag));
    const std::string shown = ::testing::internal::GetCapturedStderr();
    // The SET text names another function than the GET text does; the test holds the exact wording
    // of each.
    EXPECT_EQ(occurrences(shown, "ProcessCommandSendUserCommand(SET) Fail!"), 1u);
    EXPECT_EQ(vscan::status().driverFlag, 0);
}

struct ProbeCase {
    const char* config;
    // The expected return value of ProbeFirmware: whether the request got through, apart from what
    // it found out.
    bool exchanged;
    bool running;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, TellsWhetherTheFirmwareRuns) {
    const std::string trace = test::useVirtualScanner(GetParam().config);
    const DeviceHandle device = usb::OpenDataPipe(4, usb::kPortAddress, 0, 1);
    ASSERT_NE(device, usb::kInvalidHandle);
    // Starts as the opposite of what is expected, so the probe has to write its answer in every
    // case, also when the exchange fails.
    bool running = !GetParam().running;
    const CommandTarget target{nullptr, 0, device, kKernelDriverPort, nullptr};
    EXPECT_EQ(ProbeFirmware(target, &running), GetParam().exchanged);
    EXPECT_EQ(running, GetParam().running);
    const auto lines = traceControls(trace, 1);
    // One request per probe, in the failing cases too: the trace records the attempt, and nothing
    // is retried.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(hexBytes(lines[0][2])[0], 112);
}

// The last two differ on purpose. A failed control request returns false, while a refused command
// 112 counts as a completed exchange that says the firmware is not running, even though the device
// was set up with it running.
INSTANTIATE_TEST_SUITE_P(States, Probe,
                         ::testing::Values(ProbeCase{"firmware=running", true, true},
                                           ProbeCase{"firmware=absent", true, false},
                                           ProbeCase{"firmware=running;fail_ioctl=0x22804C", false, false},
                                           ProbeCase{"firmware=running;refuse=112", true, false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace rmspi::protocol
