// The session log: an opt-in record of what the library did in this process (the host's calls,
// every exchange with the kernel driver, the settings it read, what its calibration found),
// one event per line, complete enough to play the session back against the library.
//
// Recording never waits on the disk where it is recorded: an event goes into a bounded buffer
// in memory (a full buffer drops it and counts it), and the host's thread writes the buffer out
// at the end of each export call. A log that cannot be written stops itself and changes
// nothing else the library does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rmspi::diagnostics {

enum class LogLevel : int {
    Off = 0,
    Traffic = 1,  // calls, parameters, control requests, calibration data; no image data
    Data = 2,     // Traffic and the image data of every bulk read
};

inline constexpr int kLogFormatVersion = 1;
inline constexpr const char* kLogHeader = "rmspi-session-log";
// Where the log stops growing: it says so in a last line and records nothing more.
inline constexpr std::uint64_t kLogSizeLimit = 256ull << 20;

// What the user asked for: the environment first, then the settings file's keys.
inline constexpr const char* kLevelVariable = "RMSPI_SESSION_LOG";
inline constexpr const char* kFolderVariable = "RMSPI_SESSION_LOG_DIR";
inline constexpr const char* kLevelKey = "SESSIONLOG";
inline constexpr const char* kFolderKey = "SESSIONLOGDIR";

namespace detail {
extern std::atomic<int> activeLevel;
}

// The running log's level (Off when there is none): cheap enough for every device call.
inline LogLevel logLevel() {
    return static_cast<LogLevel>(detail::activeLevel.load(std::memory_order_relaxed));
}
inline bool logging() { return logLevel() != LogLevel::Off; }

// Starts the log the user asked for, once per process (later calls do nothing): the level
// and folder from the environment, else from `section` of the settings file `settingsPath()`
// names.
void startAsConfigured(std::string (*settingsPath)(), const char* section);

// The log's forms of values, appended to `out`: bytes as two lower-case hex digits each ("-"
// for none), a number as "0x" and its hex digits.
void appendHexBytes(std::string& out, const void* data, std::size_t size);
void appendHexNumber(std::string& out, std::uint64_t value);

// One event, built field by field and handed to the buffer by submit(). Keys are plain words;
// values never hold a blank (text is escaped), so a line splits at its blanks.
class Event {
public:
    explicit Event(std::string_view name) : Event(name, false) {}
    // `always`: the line is built even while no log runs (to compare with a log's lines).
    Event(std::string_view name, bool always);
    Event& number(std::string_view key, std::uint64_t value);
    Event& signedNumber(std::string_view key, std::int64_t value);
    Event& hexNumber(std::string_view key, std::uint64_t value);
    // Bytes as two lower-case hex digits each; "-" for none.
    Event& bytes(std::string_view key, const void* data, std::size_t size);
    // Text with every byte outside "!".."~" and every "%" written as %XX; "-" for empty.
    Event& text(std::string_view key, std::string_view value);
    void submit();
    // The line as built so far (time, thread, name and fields; no line end before submit).
    const std::string& line() const { return line_; }

private:
    void key(std::string_view key);
    bool active_;  // a log runs: the event is built (else every call does nothing)
    std::string line_;
};


// Writes what the buffer holds to the file, on the calling thread (the host's; never the
// acquisition thread). Returns at once when another thread is writing.
void drain();

// The 64-bit FNV-1a hash of `size` bytes (the log's digest of delivered image lines).
std::uint64_t digest(const void* data, std::size_t size, std::uint64_t seed = 0xcbf29ce484222325ull);

// Starts a log in `folder` at `level` whatever the user configured (a configured log is then
// never started); false when the file cannot be created. `sizeLimit` replaces the 256 MiB
// limit, `bufferLimit` the buffer's size (0: the usual one).
bool startLog(const std::string& folder, LogLevel level, std::uint64_t sizeLimit = kLogSizeLimit,
              std::size_t bufferLimit = 0);
// Writes out what is left and closes the log.
void stopLog();
// The file of the running (or last) log; empty when none was made.
std::string logPath();
// Writing fails once the file holds `bytes` bytes, as on a full disk (the test hooks' way to
// fill one).
void failWritesAfter(std::uint64_t bytes);

}  // namespace rmspi::diagnostics
