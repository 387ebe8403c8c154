// Operating-system services used by the library: the only place that knows which OS it runs on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rmspi::platform {

// Wait forever. Only for waits whose end is guaranteed by another bounded wait.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Sleeps the calling thread; never alertable, never spins.
void sleepMs(std::uint32_t milliseconds);

// Milliseconds on a monotonic clock (for bounds on repeated work, never for dates).
std::uint64_t monotonicMs();

// Microseconds on the same clock as monotonicMs (durations in the session log).
std::uint64_t monotonicUs();

// Manual- or auto-reset event, created not signalled unless asked.
// \threadsafe: set/reset/wait may be called from any thread at once.
class Event {
public:
    explicit Event(bool manualReset = true, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // Returns true when the event was signalled within the limit, false on timeout.
    // An auto-reset event is reset by the wait that sees it signalled.
    bool wait(std::uint32_t timeoutMs);
#if defined(_WIN32)
    // The event's Win32 handle (a HANDLE), for system calls that signal the event themselves,
    // such as an overlapped ReadFile through OVERLAPPED.hEvent. The event owns it: valid for
    // the event's lifetime, never to be closed by the caller. Null when creation failed.
    void* nativeHandle() const;
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A recursive mutex for locks that may be held across a pause or a bounded wait (the command
// channel is held while a busy scanner is asked again). On the simulated clock of the test
// programs a thread that finds it taken waits through the clock, so that the holder's pause
// can pass.
// Meets the Lockable requirements (std::unique_lock, std::lock_guard).
class RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    static bool ready(const void* context, bool consume);
    static bool systemLock(void* context, std::uint32_t timeoutMs);
    std::recursive_mutex mutex_;
    std::uint32_t depth_ = 0;       // guarded by mutex_
    std::atomic<bool> held_{false};  // by any thread; read by the simulated clock
};

// Futex-style wait on a 32-bit word: blocks while *address == undesired, until woken,
// the value changes, or timeoutMs passes. Spurious returns are allowed; callers re-check.
// Returns false only when the limit passed with the value unchanged.
bool waitOnAddress(const std::atomic<std::int32_t>& address, std::int32_t undesired,
                   std::uint32_t timeoutMs);
// Wakes every thread blocked in waitOnAddress on this word.
void wakeByAddress(const std::atomic<std::int32_t>& address);

// True while the process is being torn down by its exit on a system that ends every other
// thread first, wherever it stood (Windows): locks those threads held stay held and there is
// nothing left to join or give back, so code running at the exit must skip such clean-up.
// False on POSIX, where the exit runs destructors with the other threads still running.
bool processEnding();

// Runs `prepare` in the thread that calls fork() just before it, and `parent` and `child` in
// that thread just after it, in the parent and in the child (POSIX; nothing where there is no
// fork). A child has only the thread that forked: a lock another thread held at that moment
// stays held for ever there unless one of these takes care of it. False when the system
// refuses the handlers.
bool atFork(void (*prepare)(), void (*parent)(), void (*child)());

// A joinable thread running routine(argument). Destroying a running Thread waits for it.
class Thread {
public:
    using Routine = void (*)(void* argument);
    Thread();
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread with the default stack size; false when the OS refuses.
    bool start(Routine routine, void* argument);
    // A thread was started and not yet joined. In a child process made by fork() after the
    // start, false: the thread is not in the child (its record is let go without a join).
    bool running() const;
    // Waits up to timeoutMs for the routine to return; true when it has (the thread is then
    // released and running() is false). kInfinite waits until it returns.
    bool join(std::uint32_t timeoutMs);
    // Identifier of the started thread (0 when none).
    std::uint32_t id() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads at most `capacity` bytes from the start of the file at `path`, opened for reading,
// shared for reading, existing regular files only (a FIFO, a device or a folder in its place
// is refused without waiting for it). Returns false when the file cannot be opened or
// the read fails; `bytesRead` receives the count read.
bool readFileStart(const std::string& path, void* buffer, std::size_t capacity,
                   std::size_t* bytesRead);

// Why readRegularFile did not read a file.
enum class FileProblem {
    None,        // read whole
    CannotOpen,  // missing, or not to be opened for reading
    NotRegular,  // a folder, a pipe, a device or anything else that is not a file on a disk
    TooLarge,    // larger than the limit the caller set
    ReadFailed,  // the read itself failed
};

// Reads the whole of the file at `path` into `contents`, provided it is a regular file of at
// most `limit` bytes. Nothing waits: a FIFO or a device in the file's place is refused, not
// opened for a read that blocks or never ends (POSIX: opened with O_NONBLOCK, checked with
// fstat; Windows: only a file on a disk). `contents` is empty unless the result is None.
FileProblem readRegularFile(const std::string& path, std::size_t limit,
                            std::string& contents);

// What the problem says of a file, to follow its name in a message: "cannot be opened",
// "is not a regular file", "is larger than LIMIT bytes", "cannot be read".
std::string describeFileProblem(FileProblem problem, std::size_t limit);

// The system's Windows directory equivalent (no trailing separator), at most 255 characters.
std::string windowsDirectory();

// Separator between directory and file names on this platform ('/' or '\\').
char pathSeparator();

// Full file name of the loaded library module, else of the host executable.
std::string moduleFileName();

// Private-profile integer reader: section and key case-insensitive, first match wins,
// blanks trimmed, the leading decimal number (optional sign) of the value, `defaultValue`
// for a missing file, section or key or a value without digits.
// On Windows the system's reader answers (GetPrivateProfileInt): a number is read as 32 bits
// there (a negative one sign-extended, a longer one wrapped), a value that is not a number
// may read as 0 instead of the default, and the system's own parsing rules apply (for example
// "0x" hexadecimal); the library only relies on plain numbers and on the defaults.
std::int64_t readProfileInt(const std::string& section, const std::string& key,
                            std::int64_t defaultValue, const std::string& path);

// The value of a key as text, found as readProfileInt finds it (blanks trimmed, one pair of
// quotes taken off); `defaultValue` for a missing file, section or key. At most 1023 bytes.
std::string readProfileString(const std::string& section, const std::string& key,
                              const std::string& defaultValue, const std::string& path);

// A file this process creates for writing alone: made new (never an existing file, never
// through a link), readable and writable by the user who runs the process and nobody else.
class PrivateFile {
public:
    PrivateFile() = default;
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    // Creates `path`; false (and nothing created) when it exists or cannot be made.
    bool create(const std::string& path);
    bool isOpen() const { return handle_ != kNoFile; }
    // Appends the whole of `data`; false when the file system took less (a full disk).
    bool append(const void* data, std::size_t size);
    void close();

private:
    static constexpr std::intptr_t kNoFile = -1;
    std::intptr_t handle_ = kNoFile;
};

// The folder for temporary files: TMPDIR (else /tmp) on POSIX, GetTempPath on Windows;
// without a trailing separator.
std::string temporaryDirectory();

// The local date and time as "YYYYMMDD-HHMMSS" (file names).
std::string localDateTime();

// The id the system gives the calling process.
std::uint32_t processId();

// The command line the process was started with, its words joined by blanks (at most 4 KiB;
// empty when the system does not say).
std::string commandLine();

// Writes `text` to the process's standard error, if it has one (developer diagnostics).
void writeStandardError(std::string_view text);

// A message box with an OK button, owned by no window; it blocks the calling thread until
// the user closes it. On POSIX caption and text go to standard error.
void messageBox(const char* caption, const char* text);

// Value of an environment variable, or nothing when unset.
std::optional<std::string> environmentVariable(const char* name);


}  // namespace rmspi::platform
