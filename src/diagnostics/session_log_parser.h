// Reading a session log back: its lines as events with their fields, for the replay backend
// and for anyone who reads a log a user sent. A log is outside input: every malformed line is
// reported, never trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rmspi::diagnostics {

struct LogEvent {
    std::size_t line = 0;  // 1-based line of the file
    std::uint64_t us = 0;
    std::uint32_t thread = 0;
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;

    // The raw value of a field, or nothing when the event has no such field.
    const std::string* raw(std::string_view key) const;
    // A decimal number, or hexadecimal after "0x"; nothing when missing or not a number.
    std::optional<std::uint64_t> number(std::string_view key) const;
    // Hex-digit pairs ("-" for none); nothing when missing or malformed.
    std::optional<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // Text with its %XX escapes undone ("-" for empty); nothing when missing or malformed.
    std::optional<std::string> text(std::string_view key) const;
};

struct SessionLog {
    int version = 0;
    std::vector<LogEvent> events;
};

// Parses a whole log. False with `error` saying which line and why.
bool parseSessionLog(std::string_view text, SessionLog& log, std::string& error);

// Reads and parses the log file at `path` (a regular file of at most 512 MiB).
bool readSessionLog(const std::string& path, SessionLog& log, std::string& error);

}  // namespace rmspi::diagnostics
