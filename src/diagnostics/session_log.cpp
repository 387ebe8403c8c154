// The session log's buffer and file: events are appended under a short lock; the host's
// thread writes them out.
#include "diagnostics/session_log.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace rmspi::diagnostics {

namespace detail {
std::atomic<int> activeLevel{0};
}

namespace {

// Events waiting for the host's thread. Large enough for the bulk reads of a 600 dpi colour
// scan between two ReadScannedData calls of a slow host at the data level.
constexpr std::size_t kDefaultBufferLimit = 64u << 20;
constexpr char kHexDigits[] = "0123456789abcdef";

struct Log {
    std::mutex bufferMutex;  // guards the fields below it up to the next comment
    std::string pending;
    std::uint64_t dropped = 0;
    std::size_t bufferLimit = kDefaultBufferLimit;

    std::mutex fileMutex;  // held by the thread writing; guards the fields below
    platform::PrivateFile file;
    std::string path;
    std::uint64_t written = 0;
    std::uint64_t sizeLimit = kLogSizeLimit;
    std::uint64_t failAfter = ~std::uint64_t{0};

    std::atomic<std::uint64_t> startUs{0};
};

Log& theLog() {
    static Log* log = new Log;  // never destroyed: threads may log while the process ends
    return *log;
}

std::atomic<std::uint32_t> nextThread{1};

// Threads are numbered in the order they first log (the host's thread is usually 1).
std::uint32_t threadNumber() {
    thread_local std::uint32_t number = nextThread.fetch_add(1, std::memory_order_relaxed);
    return number;
}

std::once_flag configured;

// 1 traffic, 2 data too; anything else: no log.
LogLevel levelOf(std::int64_t number) {
    if (number == 1) return LogLevel::Traffic;
    if (number == 2) return LogLevel::Data;
    return LogLevel::Off;
}

// The variable's text is the level itself: a value that merely starts with a digit ("10",
// "2x", "01") is none.
LogLevel levelFrom(const std::string& value) {
    return value == "1" || value == "2" ? levelOf(value[0] - '0') : LogLevel::Off;
}

// Appends `bytes` to the file within the size limit; stops the log at the limit or when the
// disk refuses. Called with fileMutex held.
void writeOut(Log& log, std::string_view bytes) {
    if (!log.file.isOpen() || bytes.empty()) return;
    constexpr std::uint64_t kClosingRoom = 128;
    const std::uint64_t room =
        log.sizeLimit > log.written + kClosingRoom ? log.sizeLimit - log.written - kClosingRoom : 0;
    bool atLimit = false;
    if (bytes.size() > room) {
        // Whole lines only, up to the limit.
        const std::size_t cut = bytes.substr(0, static_cast<std::size_t>(room)).rfind('\n');
        bytes = cut == std::string_view::npos ? std::string_view{} : bytes.substr(0, cut + 1);
        atLimit = true;
    }
    std::string closing;
    if (atLimit) {
        closing = std::to_string(platform::monotonicUs() - log.startUs) + " " +
                  std::to_string(threadNumber()) + " end reason=size-limit bytes=" +
                  std::to_string(log.written + bytes.size()) + "\n";
    }
    const auto append = [&log](std::string_view data) {
        if (log.written + data.size() > log.failAfter) return false;
        if (!log.file.append(data.data(), data.size())) return false;
        log.written += data.size();
        return true;
    };
    if (!append(bytes) || (atLimit && !append(closing)) || atLimit) {
        // A log that cannot grow is over; the library goes on as without one.
        detail::activeLevel.store(0, std::memory_order_relaxed);
        log.file.close();
    }
}

bool openLog(Log& log, const std::string& folder, LogLevel level) {
    const std::string base = folder.empty() ? platform::temporaryDirectory() : folder;
    const std::string stem = base + platform::pathSeparator() + "rmspi-" +
                             platform::localDateTime() + "-" +
                             std::to_string(platform::processId());
    std::lock_guard fileLock(log.fileMutex);
    for (int attempt = 1; attempt <= 9 && !log.file.isOpen(); ++attempt) {
        log.path = stem;
        if (attempt > 1) {
            log.path += '-';
            log.path += std::to_string(attempt);
        }
        log.path += ".log";
        log.file.create(log.path);
    }
    if (!log.file.isOpen()) {
        log.path.clear();
        return false;
    }
    log.written = 0;
    log.startUs = platform::monotonicUs();
    {
        std::lock_guard bufferLock(log.bufferMutex);
        log.pending.clear();
        log.dropped = 0;
    }
    const std::string header = std::string(kLogHeader) + " " + std::to_string(kLogFormatVersion) + "\n";
    writeOut(log, header);
    detail::activeLevel.store(static_cast<int>(level), std::memory_order_relaxed);
    Event("log")
        .number("level", static_cast<std::uint64_t>(level))
        .number("pid", platform::processId())
        .text("date", platform::localDateTime())
        .text("folder", base)
        .text("host", platform::commandLine())
        .submit();
    return true;
}

}  // namespace

void startAsConfigured(std::string (*settingsPath)(), const char* section) {
    std::call_once(configured, [settingsPath, section] {
        if (logging()) return;  // a test started one
        // Each variable wins over its own key; the settings file is read only for a key
        // whose variable is not set.
        const std::optional<std::string> levelVariable = platform::environmentVariable(kLevelVariable);
        const std::optional<std::string> folderVariable = platform::environmentVariable(kFolderVariable);
        std::string path;
        if (!levelVariable || !folderVariable) path = settingsPath();
        // The key is a number like the file's other keys (what follows it, a comment say, is
        // not part of it); the variable is the level itself.
        const LogLevel wanted = levelVariable ? levelFrom(*levelVariable)
                                              : levelOf(platform::readProfileInt(section, kLevelKey, 0, path));
        if (wanted == LogLevel::Off) return;
        const std::string folder =
            folderVariable ? *folderVariable : platform::readProfileString(section, kFolderKey, "", path);
        openLog(theLog(), folder, wanted);
    });
}

void appendHexBytes(std::string& out, const void* data, std::size_t size) {
    if (size == 0 || data == nullptr) {
        out += '-';
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + 2 * size);
    const auto* in = static_cast<const unsigned char*>(data);
    char* hex = out.data() + at;
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = kHexDigits[in[i] >> 4];
        hex[2 * i + 1] = kHexDigits[in[i] & 15];
    }
}

void appendHexNumber(std::string& out, std::uint64_t value) {
    char text[16];
    int length = 0;
    do {
        text[length++] = kHexDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    out += "0x";
    while (length > 0) out += text[--length];
}

Event::Event(std::string_view name, bool always) : active_(always || logging()) {
    if (!active_) return;
    Log& log = theLog();
    line_.reserve(96);
    line_ += std::to_string(platform::monotonicUs() - log.startUs);
    line_ += ' ';
    line_ += std::to_string(threadNumber());
    line_ += ' ';
    line_ += name;
}

void Event::key(std::string_view key) {
    line_ += ' ';
    line_ += key;
    line_ += '=';
}

Event& Event::number(std::string_view name, std::uint64_t value) {
    if (!active_) return *this;
    key(name);
    line_ += std::to_string(value);
    return *this;
}

Event& Event::signedNumber(std::string_view name, std::int64_t value) {
    if (!active_) return *this;
    key(name);
    line_ += std::to_string(value);
    return *this;
}

Event& Event::hexNumber(std::string_view name, std::uint64_t value) {
    if (!active_) return *this;
    key(name);
    appendHexNumber(line_, value);
    return *this;
}

Event& Event::bytes(std::string_view name, const void* data, std::size_t size) {
    if (!active_) return *this;
    key(name);
    appendHexBytes(line_, data, size);
    return *this;
}

Event& Event::text(std::string_view name, std::string_view value) {
    if (!active_) return *this;
    key(name);
    if (value.empty()) {
        line_ += '-';
        return *this;
    }
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7F && byte != '%' && !(value.size() == 1 && byte == '-')) {
            line_ += c;
        } else {
            line_ += '%';
            line_ += kHexDigits[byte >> 4];
            line_ += kHexDigits[byte & 15];
        }
    }
    return *this;
}

void Event::submit() {
    if (!active_ || !logging()) return;
    line_ += '\n';
    Log& log = theLog();
    std::lock_guard lock(log.bufferMutex);
    if (log.pending.size() + line_.size() > log.bufferLimit) {
        ++log.dropped;
        return;
    }
    if (log.dropped != 0) {
        // Where events went missing, and how many.
        const std::string note = line_.substr(0, line_.find(' ', line_.find(' ') + 1)) +
                                 " dropped count=" + std::to_string(log.dropped) + "\n";
        if (log.pending.size() + note.size() + line_.size() > log.bufferLimit) {
            ++log.dropped;
            return;
        }
        log.pending += note;
        log.dropped = 0;
    }
    log.pending += line_;
}

void drain() {
    if (!logging()) return;
    Log& log = theLog();
    std::unique_lock fileLock(log.fileMutex, std::try_to_lock);
    if (!fileLock.owns_lock()) return;  // another thread is writing: it takes these too
    std::string chunk;
    {
        std::lock_guard lock(log.bufferMutex);
        chunk.swap(log.pending);
    }
    writeOut(log, chunk);
}

std::uint64_t digest(const void* data, std::size_t size, std::uint64_t seed) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t hash = seed;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool startLog(const std::string& folder, LogLevel level, std::uint64_t sizeLimit,
              std::size_t bufferLimit) {
    stopLog();
    Log& log = theLog();
    {
        std::lock_guard fileLock(log.fileMutex);
        log.sizeLimit = sizeLimit;
        log.failAfter = ~std::uint64_t{0};
    }
    {
        std::lock_guard lock(log.bufferMutex);
        log.bufferLimit = bufferLimit != 0 ? bufferLimit : kDefaultBufferLimit;
    }
    // A configured log is not started behind the test's back later on.
    std::call_once(configured, [] {});
    return openLog(log, folder, level);
}

void stopLog() {
    drain();
    Log& log = theLog();
    detail::activeLevel.store(0, std::memory_order_relaxed);
    std::lock_guard fileLock(log.fileMutex);
    log.file.close();
}

std::string logPath() {
    Log& log = theLog();
    std::lock_guard fileLock(log.fileMutex);
    return log.path;
}

void failWritesAfter(std::uint64_t bytes) {
    Log& log = theLog();
    std::lock_guard fileLock(log.fileMutex);
    log.failAfter = bytes;
}

}  // namespace rmspi::diagnostics
