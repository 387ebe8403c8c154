// Reading files: the start of the firmware image, and whole files of a bounded size.
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {

// Owns an open file descriptor; closes it when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens `path` for reading without waiting: without O_CREAT only existing files open, and
// O_NONBLOCK keeps a FIFO put in the file's place from blocking the open (it does not affect
// regular files). The descriptor is kept only for a regular file; `problem` says why not.
int openRegular(const std::string& path, FileProblem& problem, off_t* size) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = FileProblem::CannotOpen;
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        problem = FileProblem::NotRegular;
        return -1;
    }
    if (size != nullptr) *size = status.st_size;
    problem = FileProblem::None;
    return fd;
}

// Reads up to `capacity` bytes; false on a read error. `total` receives the count read.
bool readUpTo(int fd, unsigned char* bytes, std::size_t capacity, std::size_t& total) {
    total = 0;
    // read() may return fewer bytes than asked before the end of the file.
    while (total < capacity) {
        const ssize_t got = read(fd, bytes + total, capacity - total);
        if (got > 0) {
            total += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return true;  // end of file
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool readFileStart(const std::string& path, void* buffer, std::size_t capacity,
                   std::size_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (buffer == nullptr && capacity != 0) return false;
    FileProblem problem = FileProblem::None;
    UniqueFd file(openRegular(path, problem, nullptr));
    if (!file.valid()) return false;
    std::size_t total = 0;
    const bool ok = readUpTo(file.get(), static_cast<unsigned char*>(buffer), capacity, total);
    if (bytesRead != nullptr) *bytesRead = total;
    return ok;
}

FileProblem readRegularFile(const std::string& path, std::size_t limit, std::string& contents) {
    contents.clear();
    FileProblem problem = FileProblem::None;
    off_t size = 0;
    UniqueFd file(openRegular(path, problem, &size));
    if (!file.valid()) return problem;
    if (size < 0 || static_cast<std::uint64_t>(size) > limit) return FileProblem::TooLarge;
    // The file may grow while it is read: one byte more than the limit tells.
    std::string bytes(static_cast<std::size_t>(size) < limit ? static_cast<std::size_t>(size) + 1
                                                             : limit + 1,
                      '\0');
    std::size_t total = 0;
    if (!readUpTo(file.get(), reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), total))
        return FileProblem::ReadFailed;
    if (total > limit) return FileProblem::TooLarge;
    bytes.resize(total);
    contents = std::move(bytes);
    return FileProblem::None;
}

}  // namespace rmspi::platform
