// rmscan's operating-system services on POSIX: signals, the terminal and POSIX files.
#include "host_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace rmscan::host {

namespace {

// The signals that cancel: blocked in every thread, taken by the watcher thread alone.
sigset_t cancelSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGPIPE);
    return set;
}

std::atomic<bool> cancelFlag{false};
std::atomic<bool> endingFlag{false};
std::atomic<const char*> cancelMessage{"cancelled"};
std::atomic<bool> cancelSaid{false};
// Never destroyed: the watcher may still use them while the program's exit runs destructors.
std::mutex& partialMutex = *new std::mutex;
std::string& partialFile = *new std::string;  // guarded by partialMutex

}  // namespace

void sayCancelled();

namespace {

// Ends the program as an interrupt does: nothing half-written is left under a name.
[[noreturn]] void endCancelled() {
    {
        std::lock_guard<std::mutex> lock(partialMutex);
        if (!partialFile.empty()) unlink(partialFile.c_str());
    }
    sayCancelled();
    _exit(130);
}

// The watcher: the first signal raises the cancel request; unless the program ends of its
// own accord within the grace time (ending()), or at a second signal, it is ended here.
void watchSignals() {
    const sigset_t set = cancelSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    cancelFlag.store(true);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelGraceMs);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (sigtimedwait(&set, nullptr, &wait) > 0) endCancelled();  // a second signal
    }
    if (!endingFlag.load()) endCancelled();
    // The program is ending: a later signal still ends it at once.
    while (sigwait(&set, &signal) != 0) {
    }
    endCancelled();
}

}  // namespace

void catchCancelRequests() {
    const sigset_t set = cancelSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watchSignals).detach();
}

bool cancelRequested() { return cancelFlag.load(); }

void setCancelMessage(const char* message) { cancelMessage.store(message); }

void sayCancelled() {
    if (cancelSaid.exchange(true)) return;
    // On a terminal, the status line of a progress bar, if any, is overwritten.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const std::string line = std::string(terminal ? "\r" : "") + "rmscan: " + cancelMessage.load() +
                             (terminal ? "\033[K\n" : "\n");
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

void ending() { endingFlag.store(true); }

void holdPartialFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(partialMutex);
    partialFile = path;
}

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void showStatusLine(const std::string& text) {
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
}

std::size_t lastSeparator(const std::string& path) { return path.rfind('/'); }

bool isFolder(const std::string& path) {
    struct stat target {};
    return stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

std::FILE* createNewFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        close(fd);
        unlink(path.c_str());
        errno = saved;
    }
    return file;
}

std::FILE* createUnnamedFile(const std::string& folder, bool& unsupported) {
    unsupported = false;
#ifdef O_TMPFILE
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Kernels and file systems without unnamed files answer one of these.
        unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
#else
    (void)folder;
    unsupported = true;
    errno = EOPNOTSUPP;
    return nullptr;
#endif
}

bool linkFile(std::FILE* file, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(file));
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    // Without /proc: the descriptor itself (needs the right to search any folder).
    return linkat(fileno(file), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

bool flushToDisk(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

bool replaceFile(const std::string& from, const std::string& to, std::string& error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

void removeFile(const std::string& path) { unlink(path.c_str()); }

}  // namespace rmscan::host
