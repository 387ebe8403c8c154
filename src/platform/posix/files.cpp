// Reading the start of a file, as the firmware image is read.
#include <cerrno>

#include <fcntl.h>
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

}  // namespace

bool readFileStart(const std::string& path, void* buffer, std::size_t capacity,
                   std::size_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (buffer == nullptr && capacity != 0) return false;
    // Without O_CREAT only existing files open. O_NONBLOCK keeps a FIFO put in the file's
    // place from blocking the open or the read; it does not affect regular files.
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return false;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    bool ok = true;
    // read() may return fewer bytes than asked before the end of the file.
    while (total < capacity) {
        const ssize_t got = read(file.get(), bytes + total, capacity - total);
        if (got > 0) {
            total += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;  // end of file
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;  // a pipe with nothing more to give now: what came is what there is
        } else {
            ok = false;  // for example a directory (EISDIR) or an I/O error
            break;
        }
    }
    if (bytesRead != nullptr) *bytesRead = total;
    return ok;
}

}  // namespace rmspi::platform
