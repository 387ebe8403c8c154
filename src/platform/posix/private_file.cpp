// Files the library writes for the user alone (the session log), and what their names carry:
// the temporary folder, the local date and the process id.
#include <cerrno>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace rmspi::platform {

PrivateFile::~PrivateFile() { close(); }

bool PrivateFile::create(const std::string& path) {
    close();
    // O_EXCL with O_CREAT refuses an existing name, a symbolic link included; O_NONBLOCK
    // cannot matter for a file made new, and the mode gives the user alone access.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    handle_ = fd;
    return true;
}

bool PrivateFile::append(const void* data, std::size_t size) {
    if (handle_ == kNoFile) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(static_cast<int>(handle_), bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

void PrivateFile::close() {
    if (handle_ == kNoFile) return;
    ::close(static_cast<int>(handle_));
    handle_ = kNoFile;
}

std::string temporaryDirectory() {
    const auto folder = environmentVariable("TMPDIR");
    std::string path = folder && !folder->empty() ? *folder : "/tmp";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string localDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return "00000000-000000";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0) return "00000000-000000";
    return text;
}

std::uint32_t processId() { return static_cast<std::uint32_t>(getpid()); }

std::string commandLine() {
    constexpr std::size_t kLongest = 4096;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string line(kLongest, '\0');
    std::size_t total = 0;
    while (total < kLongest) {
        const ssize_t got = ::read(fd, line.data() + total, kLongest - total);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    line.resize(total);
    while (!line.empty() && line.back() == '\0') line.pop_back();
    for (char& c : line)
        if (c == '\0') c = ' ';
    return line;
}

void writeStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(STDERR_FILENO, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

}  // namespace rmspi::platform
