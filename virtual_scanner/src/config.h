// Configuration of the virtual scanner: the keys of RMSPI_VIRTUAL_SCANNER and their parsing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace vscan {

struct Config {
    std::uint32_t scanners = 1;
    std::set<std::uint32_t> unopenable;
    bool firmwareRunning = false;
    std::uint8_t flag = 0;
    std::array<std::uint8_t, 4> info{0, 1, 3, 2};
    std::uint8_t service = 1;
    std::string page = "chart";
    std::string taPage = "chart";
    std::uint64_t seed = 1;
    bool ideal = false;
    bool realtime = false;
    double busMbps = 40.0;
    std::uint32_t lineUs = 1500;
    std::uint32_t busy = 0;
    std::uint32_t readyBusy = 3;
    std::set<std::uint32_t> refuse;
    std::set<std::uint32_t> failIoctl;
    std::optional<std::uint64_t> stallAfter;
    std::optional<std::uint64_t> shortReadAt;
    std::optional<std::uint64_t> unplugAfter;
    // How often each configured fault (busy, refuse, fail_ioctl, stall_after, short_read_at)
    // may fire since plug-in; none: without end.
    std::optional<std::uint64_t> faultCount;
    bool replug = false;
    std::string trace;
    bool traceBulk = false;
};

// Parses `text` (inline pairs or @PATH). On failure returns nothing and sets `error` to a
// message naming the offending key or value.
std::optional<Config> parseConfig(const std::string& text, std::string& error);

}  // namespace vscan
