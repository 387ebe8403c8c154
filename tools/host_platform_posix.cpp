// rmscan's operating-system services on POSIX: dlopen, signals, the terminal and POSIX files.
#include "host_platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace rmscan::host {

namespace {

// Where the library looks for the firmware image, below its Windows-directory stand-in.
constexpr const char* kFirmwareSubpath = "/system32/drivers/rmfw.usb";
// The library forms the firmware path in a 256-byte buffer: a longer one is not used.
constexpr std::size_t kMaxFirmwarePath = 255;

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string executablePath() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Ctrl-C and SIGTERM only raise this flag; the progress routine and the read loop act on it.
volatile std::sig_atomic_t cancelFlag = 0;

void requestCancel(int) { cancelFlag = 1; }

}  // namespace

void* loadLibrary(const char* fileName, std::string& error) {
    const std::string beside = directoryOf(executablePath()) + "/" + fileName;
    const bool haveBeside = access(beside.c_str(), F_OK) == 0;
    void* handle = dlopen(haveBeside ? beside.c_str() : fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason ? reason : "unknown";
    }
    return handle;
}

std::string libraryPath(void* library) {
    link_map* module = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &module) == 0 && module && module->l_name)
        return module->l_name;
    return {};
}

void* findExport(void* library, const char* name) { return dlsym(library, name); }

// RMSPI_WINDIR, else the folder "windir" beside the library file.
std::optional<std::string> firmwarePath(const std::string& libraryPath, std::string& shown) {
    const char* configured = std::getenv("RMSPI_WINDIR");
    std::string directory = (configured != nullptr && configured[0] != '\0')
                                ? std::string(configured)
                                : directoryOf(libraryPath) + "/windir";
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    shown = directory + kFirmwareSubpath;
    if (shown.size() > kMaxFirmwarePath) return std::nullopt;
    return shown;
}

// A second signal while the scan is being stopped ends the program at once.
void catchCancelRequests() {
    struct sigaction action {};
    action.sa_handler = requestCancel;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool cancelRequested() { return cancelFlag != 0; }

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

bool flushToDisk(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

bool replaceFile(const std::string& from, const std::string& to, std::string& error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

void removeFile(const std::string& path) { unlink(path.c_str()); }

}  // namespace rmscan::host
