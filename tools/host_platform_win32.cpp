// rmscan's operating-system services on Windows: console control events, the console, and
// files through the C runtime and MoveFileEx.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "host_platform.h"
#include "rmspi_host.hpp"

namespace rmscan::host {

namespace {

// Set by the console's control routine, which the system runs on a thread of its own.
volatile LONG cancelFlag = 0;
volatile LONG endingFlag = 0;
volatile LONG cancelSaid = 0;
const char* volatile cancelMessage = "cancelled";
std::mutex& partialLock = *new std::mutex;
// Never destroyed: the control routine may still use it while the program's exit runs
// destructors.
std::string& partialFile = *new std::string;  // guarded by partialLock

}  // namespace

void sayCancelled();

namespace {

// Ends the program as an interrupt does: nothing half-written is left under a name.
[[noreturn]] void endCancelled() {
    {
        std::lock_guard<std::mutex> lock(partialLock);
        if (!partialFile.empty()) DeleteFileA(partialFile.c_str());
    }
    sayCancelled();
    ExitProcess(130);
}

// The first interrupt raises the cancel request; unless the program ends of its own accord
// within the grace time, or at a second interrupt, it is ended here. Every event the console
// sends counts: the close, logoff and shutdown events end the program soon after anyway.
BOOL WINAPI onConsoleControl(DWORD event) {
    (void)event;
    if (InterlockedExchange(&cancelFlag, 1) != 0) endCancelled();
    for (DWORD waited = 0; waited < kCancelGraceMs; waited += 50) {
        if (InterlockedCompareExchange(&endingFlag, 0, 0) != 0) return TRUE;
        Sleep(50);
    }
    if (InterlockedCompareExchange(&endingFlag, 0, 0) == 0) endCancelled();
    return TRUE;
}

// How much of the status line the last showStatusLine wrote: a console before Windows 10
// knows no erase sequence, so what is left of a longer line is overwritten with spaces.
std::size_t statusLineLength = 0;

}  // namespace

void catchCancelRequests() {
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool cancelRequested() { return InterlockedCompareExchange(&cancelFlag, 0, 0) != 0; }

void setCancelMessage(const char* message) { cancelMessage = message; }

void sayCancelled() {
    if (InterlockedExchange(&cancelSaid, 1) != 0) return;
    // On a console, the status line of a progress bar, if any, is overwritten.
    const std::string line = std::string(standardErrorIsTerminal() ? "\r" : "") + "rmscan: " +
                             cancelMessage + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
}

void ending() { InterlockedExchange(&endingFlag, 1); }

void holdPartialFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(partialLock);
    partialFile = path;
}

bool standardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void showStatusLine(const std::string& text) {
    const std::size_t blanks = statusLineLength > text.size() ? statusLineLength - text.size() : 0;
    std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(blanks), "");
    if (text.empty()) std::fputc('\r', stderr);
    std::fflush(stderr);
    statusLineLength = text.size();
}

std::size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

unsigned long processId() { return GetCurrentProcessId(); }

std::FILE* createNewFile(const std::string& path) {
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        _close(fd);
        DeleteFileA(path.c_str());
        errno = saved;
    }
    return file;
}

// Windows has no file without a name that can be given one later: a named one is used.
std::FILE* createUnnamedFile(const std::string&, bool& unsupported) {
    unsupported = true;
    errno = ENOSYS;
    return nullptr;
}

bool linkFile(std::FILE*, const std::string&) {
    errno = ENOSYS;
    return false;
}

// _commit asks the system to write the file's buffers through (FlushFileBuffers).
bool flushToDisk(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

bool replaceFile(const std::string& from, const std::string& to, std::string& error) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    error = rmspi::host::systemErrorText(GetLastError());
    return false;
}

void removeFile(const std::string& path) { DeleteFileA(path.c_str()); }

}  // namespace rmscan::host
