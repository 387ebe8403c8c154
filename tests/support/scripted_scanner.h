// A scripted scanner for tests: a kernel-driver backend that records the commands it is sent
// and serves the raw lines of the programmed window from a function the test supplies.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/scan_window.h"
#include "testing/test_hooks.h"
#include "usb/kernel_driver.h"

namespace rmspi::test {

// Per-colour values are kept red, green, blue, as the library keeps them.
enum class Colour : int { Red = 0, Green = 1, Blue = 2 };

using CommandBlock = std::array<std::uint8_t, 64>;
// Front-end bytes as they go out: red offset, red gain, green offset, green gain, blue
// offset, blue gain (gains already mapped onto the register).
using FrontEndBytes = std::array<std::uint8_t, 6>;
// Exposure words as they go out: red start, red stop, green start, green stop, blue start,
// blue stop.
using ExposureWordsSent = std::array<std::uint16_t, 6>;

// The fields of a scan window request (code 32) as the scanner reads them off the block: the
// library's own record of the request, read back by its decoder.
using WindowRequest = protocol::ScanWindow;
// The window flags of a request: byte 20 bits 0..2.
inline std::uint8_t windowFlags(const WindowRequest& w) {
    return static_cast<std::uint8_t>((w.byte20Bit0 & 1u) | (w.adapterLamp & 1u) << 1 |
                                     (w.targetLamp & 1u) << 2);
}
// Raw lines per selected line: 3 for three colours, else 1.
inline std::uint16_t coloursPerLine(const WindowRequest& w) { return w.colourCode == 4 ? 3 : 1; }

// One command block that arrived on channel 0, in full.
struct ReceivedCommand {
    std::uint8_t code = 0;
    CommandBlock request{};

    WindowRequest window() const { return WindowRequest::decode(request); }  // code 32
    FrontEndBytes frontEnd() const;                                            // code 34
    ExposureWordsSent exposure() const;                                        // code 118
};

// What one sample is made of: the test's sample function sees all of it.
struct SampleContext {
    Colour colour = Colour::Red;
    std::uint32_t pixel = 0;    // position in the raw line, from 0
    std::uint32_t line = 0;     // selected line of the capture, from 0
    bool dark = false;          // bit 0 of byte 21 of the window the scan runs with
    FrontEndBytes frontEnd{};   // what the scanner last accepted with code 34
    ExposureWordsSent exposure{};  // what it last accepted with code 118
    std::uint32_t capture = 0;  // which scan this is (start commands accepted before it)

    int index() const { return static_cast<int>(colour); }
    std::uint8_t offset() const { return frontEnd[2 * index()]; }
    std::uint8_t gain() const { return frontEnd[2 * index() + 1]; }
    std::uint16_t exposureStop() const { return exposure[2 * index() + 1]; }
};

// Gives the value of one sample; called for every sample of a scan when the scan starts.
using SampleSource = std::function<std::uint8_t(const SampleContext&)>;

// What a scripted read does instead of delivering its full length.
enum class ReadFault {
    Short,         // completes at once, successfully, with fewer bytes
    NeverCompletes,  // stays in flight until cancelRead completes it (unsuccessfully, 0 bytes)
    NotStarted,    // startRead refuses it
};

// One bulk read as the scanner saw it.
struct ReadRecord {
    std::uint32_t capture = 0;  // scan it belongs to
    std::uint32_t index = 0;    // read of that scan, from 0
    std::uint32_t requested = 0;
    std::uint32_t transferred = 0;
    bool cancelled = false;     // completed through cancelRead
};

// The state a scan started with, and what became of it.
struct CaptureRecord {
    WindowRequest window;
    FrontEndBytes frontEnd{};
    ExposureWordsSent exposure{};
    std::vector<ReadRecord> reads;
    bool ended = false;  // an end-scan command (66) came after its start
};

// Everything that happened, in order: channel-0 commands, reads started, reads cancelled.
struct WireEvent {
    enum class Kind { Command, Read, Cancel };
    Kind kind = Kind::Command;
    std::uint8_t code = 0;          // Command: the command code
    std::uint32_t capture = 0;      // Read, Cancel: scan and read index
    std::uint32_t read = 0;
    std::uint32_t length = 0;       // Read: bytes requested
};

// The scripted scanner. Opens any path with one fixed handle, answers every channel-0 block
// "done" (reply byte 0 = 0) unless told to refuse its code, and after a start command (67)
// makes the raw data of the window it last accepted: for colour code 4 each selected line
// as its blue, green and red raw line of the window's line bytes (or, interleaved, one run
// of blue-green-red byte triples), otherwise one raw line per selected line. Reads take
// their bytes from that data in order and complete at once: with the full length while the
// data lasts, with what is left after that. A refused command changes nothing in the
// scanner (a refused start makes no data). Channels 1 and 2 answer "done" with zeros.
//
// One thread: the calibration runs on the caller's thread and reads complete inside
// startRead, so nothing here waits. Contract breaches that would hang or corrupt a real
// driver (waiting on a read that can only be cancelled, a second read while one is in
// flight) are reported as test failures instead.
class ScriptedScanner final : public usb::KernelDriver {
public:
    static constexpr usb::DeviceHandle kHandle = 0x5C4A;

    ScriptedScanner();

    // --- Script ---
    void setSamples(SampleSource source);
    // Raw data of later scans as blue-green-red triples, one read's worth per line.
    void setInterleaved(bool interleaved);
    // Answers commands with `code` on channel 0 with reply byte 0 = `status`.
    void refuse(std::uint8_t code, std::uint8_t status = 2);
    // Read `read` of scan `capture` (both from 0) misbehaves; a short read delivers
    // `shortLength` bytes of the scan's data.
    void failRead(std::uint32_t capture, std::uint32_t read, ReadFault fault,
                  std::uint32_t shortLength = 0);

    // --- What happened ---
    const std::vector<ReceivedCommand>& commands() const { return commands_; }
    std::vector<ReceivedCommand> commands(std::uint8_t code) const;
    const std::vector<CaptureRecord>& captures() const { return captures_; }
    const std::vector<WireEvent>& events() const { return events_; }
    // Command codes in the order they arrived, reads shown as 0 (no command has code 0).
    std::vector<int> wireOrder() const;

    // --- usb::KernelDriver ---
    usb::EnumStatus interfacePath(std::uint32_t member, std::string& path) override;
    usb::DeviceHandle open(const std::string& path, bool overlapped) override;
    bool close(usb::DeviceHandle handle) override;
    usb::IoStatus ioControl(usb::DeviceHandle handle, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned) override;
    usb::IoStatus startRead(usb::DeviceHandle handle, void* buffer, std::uint32_t length,
                            usb::OverlappedRead& read) override;
    void cancelRead(usb::DeviceHandle handle, usb::OverlappedRead& read) override;
    usb::IoStatus overlappedResult(usb::DeviceHandle handle, usb::OverlappedRead& read,
                                   std::uint32_t* transferred, bool wait) override;

private:
    struct Fault {
        ReadFault kind;
        std::uint32_t shortLength;
    };

    void accept(const CommandBlock& request);
    void startScan();
    static void complete(usb::OverlappedRead& read, std::uint32_t transferred, usb::IoStatus status);

    mutable std::mutex mutex_;
    SampleSource samples_;
    bool interleaved_ = false;
    std::map<std::uint8_t, std::uint8_t> refusals_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Fault> faults_;

    CommandBlock pending_{};   // last block written on channel 0, answered by the next read
    std::uint8_t pendingStatus_ = 0;
    WindowRequest window_;
    FrontEndBytes frontEnd_{};
    ExposureWordsSent exposure_{};

    std::vector<ReceivedCommand> commands_;
    std::vector<CaptureRecord> captures_;
    std::vector<WireEvent> events_;
    std::vector<std::uint8_t> data_;  // raw data of the running scan
    std::size_t dataPosition_ = 0;
    bool scanning_ = false;
    usb::OverlappedRead* inFlight_ = nullptr;  // a read that never completes by itself
};

// Fixture base: installs a ScriptedScanner as the kernel driver for one test and puts the
// real backend back afterwards.
class ScriptedScannerTest : public ::testing::Test {
protected:
    void SetUp() override { rmspi::testing::setKernelDriver(&device_); }
    void TearDown() override { rmspi::testing::setKernelDriver(nullptr); }

    ScriptedScanner device_;
    static constexpr usb::DeviceHandle kDevice = ScriptedScanner::kHandle;
};

}  // namespace rmspi::test
