// Fuzz target: a session log as a user sends it, read back and played at the kernel-driver
// seam (the replay backend indexes every event and answers from them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/session_log_parser.h"
#include "usb/driver/replay_driver.h"

// Parses the input as a session log, reads its fields in every form, then replays calls built from
// its first open and ioctl events. Text that does not parse ends the execution early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace d = rmspi::diagnostics;
    d::SessionLog log;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!d::parseSessionLog(text, log, error)) return 0;
    std::size_t sink = 0;
    for (const auto& event : log.events) {
        for (const auto& [key, value] : event.fields) {
            // Each field is asked for as number, bytes and text whatever it holds; a conversion
            // that gives no value adds nothing.
            sink += event.number(key).value_or(0);
            sink += event.bytes(key).value_or(std::vector<std::uint8_t>{}).size();
            sink += event.text(key).value_or(std::string{}).size();
        }
    }
    // The replay asks for what the log's first device calls hold, and something else.
    std::string path = "none";
    std::uint32_t code = 0;
    std::vector<std::uint8_t> in;
    std::uint32_t outLength = 0;
    for (const auto& event : log.events) {
        // "none" marks that no open event has been taken yet. An open without a path sets an empty
        // string, which also ends the search.
        if (event.name == "open" && path == "none") path = event.text("path").value_or("");
        if (event.name == "ioctl" && code == 0) {
            // Zero means no ioctl chosen yet, so a missing code becomes 1 to keep this event as
            // the choice.
            code = static_cast<std::uint32_t>(event.number("code").value_or(1));
            in = event.bytes("in").value_or(std::vector<std::uint8_t>{});
            // Limited to 4096 while still 64 bits wide: narrowing first would turn 0x100000005
            // into 5.
            outLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(event.number("outlen").value_or(0), 4096));
        }
    }
    // The log is moved from here, so everything needed from its events has to be gathered above.
    rmspi::usb::ReplayDriver replay(std::move(log));
    std::string listed;
    (void)replay.interfacePath(0, listed);
    const rmspi::usb::DeviceHandle handle = replay.open(path, true);
    // The extra byte keeps the vector non-empty when outLength is 0.
    std::vector<std::uint8_t> out(outLength + 1);
    std::uint32_t returned = 0;
    (void)replay.ioControl(handle, code, in.data(), static_cast<std::uint32_t>(in.size()), out.data(),
                           outLength, &returned);
    (void)replay.ioControl(handle, code + 1, nullptr, 0, out.data(), outLength, &returned);
    std::vector<std::uint8_t> buffer(512);
    rmspi::usb::OverlappedRead read;
    if (replay.startRead(handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read)) {
        replay.cancelRead(handle, read);
        std::uint32_t transferred = 0;
        (void)replay.overlappedResult(handle, read, &transferred, true);
        sink += transferred;
    }
    (void)replay.close(handle);
    sink += replay.departure().size() + replay.callsLeft();
    // The volatile store keeps the summed results in use, so the reads behind them are not
    // optimised away.
    volatile std::size_t keep = sink;
    (void)keep;
    return 0;
}
