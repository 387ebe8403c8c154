// What every host of the library knows beside rmspi.h: window units, resolutions and beds, where the firmware image lies, loading the library at run time, and why an open failed.
//
// Header-only C++17, for hosts that reach the library through its exports alone (dlopen or
// LoadLibrary): nothing here knows the library's insides, only what its exports answer and
// the rules its documentation states.
#ifndef RMSPI_HOST_HPP
#define RMSPI_HOST_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "rmspi.h"

namespace rmspi::host {

// ---- Window units, resolutions, beds -------------------------------------------------------

// SetParameters takes its window in 1/300 inch.
inline constexpr double kHostUnitsPerInch = 300;
inline constexpr double kMillimetresPerInch = 25.4;

constexpr double unitsToMillimetres(double units) { return units * kMillimetresPerInch / kHostUnitsPerInch; }
constexpr double millimetresToUnits(double millimetres) {
    return millimetres * kHostUnitsPerInch / kMillimetresPerInch;
}
constexpr double unitsToInches(double units) { return units / kHostUnitsPerInch; }

// The resolutions SetParameters scans at, ascending.
inline constexpr std::array<std::uint16_t, 5> kResolutions{50, 75, 150, 300, 600};

// What SetParameters makes of `dpi`: the highest listed resolution not above it, the lowest
// for anything below that.
constexpr std::uint16_t snapResolution(double dpi) {
    std::uint16_t taken = kResolutions.front();
    for (const std::uint16_t listed : kResolutions)
        if (listed <= dpi) taken = listed;
    return taken;
}

// The area a window may cover where the document lies, from its top-left corner.
struct Bed {
    std::uint16_t width;      // 1/300 inch
    std::uint16_t height;
    std::uint8_t sourceByte;  // SetParameters' `source` that selects it

    constexpr double widthInches() const { return unitsToInches(width); }
    constexpr double heightInches() const { return unitsToInches(height); }
    constexpr double widthMillimetres() const { return unitsToMillimetres(width); }
    constexpr double heightMillimetres() const { return unitsToMillimetres(height); }
};

// 8.5 x 11.7 inches (215.9 x 297.18 mm) and the adapter's film, 5 x 9 inches (127 x 228.6 mm).
inline constexpr Bed kFlatbed{2550, 3510, 0};
inline constexpr Bed kTransparencyAdapter{1500, 2700, 1};

// ---- Records -------------------------------------------------------------------------------

// Put into a record's status word before a call: still there afterwards, the call did not
// write it.
inline constexpr std::uint16_t kStatusNotWritten = 0xFFFF;

// The firmware version text, which starts 32 bytes into GetDeviceInfo's text block.
inline std::string firmwareVersionText(const RmspiDeviceInfo& info) {
    constexpr std::size_t kTextOffset = 32;
    if (info.text == nullptr || info.textLength <= kTextOffset) return {};
    const auto* text = reinterpret_cast<const char*>(info.text) + kTextOffset;
    const std::size_t room = info.textLength - kTextOffset;
    const void* end = std::memchr(text, '\0', room);
    return std::string(text, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : room);
}

// ---- The firmware image --------------------------------------------------------------------

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif
// On POSIX the library's stand-in for the Windows directory is named by this variable...
inline constexpr char kWindowsDirectoryVariable[] = "RMSPI_WINDIR";
// ...or else is this folder beside the library file.
inline constexpr char kDefaultWindowsDirectoryName[] = "windir";
// How a message names the Windows directory when it cannot be told.
#ifdef _WIN32
inline constexpr char kUnknownWindowsDirectory[] = "%WINDIR%";
#else
inline constexpr char kUnknownWindowsDirectory[] = "$RMSPI_WINDIR";
#endif
// The library forms the image's path in a 256-byte buffer: a longer one names no file for it.
inline constexpr std::size_t kMaxFirmwarePath = 255;
// The largest image the library sends; it refuses a larger file.
inline constexpr std::size_t kMaxFirmwareBytes = 16320;

// The POSIX library's Windows directory: `configured` (the variable's value, null when unset)
// when not empty, else the folder "windir" beside `libraryFile`; nothing when neither is
// known, and the library then reads no image.
inline std::optional<std::string> posixWindowsDirectory(const char* configured, const std::string& libraryFile) {
    if (configured != nullptr && configured[0] != '\0') return std::string(configured);
    const auto slash = libraryFile.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return libraryFile.substr(0, slash) + "/" + kDefaultWindowsDirectoryName;
}

#ifdef _WIN32
// The Windows directory as the library asks the system for it (a 256-byte buffer); nothing
// when the system does not tell or the name does not fit.
inline std::optional<std::string> systemWindowsDirectory() {
    constexpr UINT kBuffer = 256;
    char buffer[kBuffer];
    const UINT length = GetWindowsDirectoryA(buffer, kBuffer);
    if (length == 0 || length >= kBuffer) return std::nullopt;
    return std::string(buffer, length);
}
#endif

// The image's path below `windowsDirectory`, joined as the library joins it: separators at
// the directory's end dropped (a root stays itself), then system32, drivers, rmfw.usb.
inline std::string firmwarePath(std::string windowsDirectory, char separator = kPathSeparator) {
    while (windowsDirectory.size() > 1 && windowsDirectory.back() == separator) windowsDirectory.pop_back();
    const std::string s(1, separator);
    return windowsDirectory + s + "system32" + s + "drivers" + s + "rmfw.usb";
}

// What lies at the image's path, as far as the library would take it.
enum class FirmwareFile {
    Missing,     // no file of that name, or a path longer than the library forms; on Windows
                 // also a folder, which the system does not open as a file
    Unreadable,  // there, but it does not open for reading
    Empty,       // the library refuses an empty image
    NotRegular,  // a FIFO, a device, or on POSIX a folder: the library reads only a regular file
    TooLarge,    // more than kMaxFirmwareBytes
    Present,     // a regular file of 1 to kMaxFirmwareBytes bytes that opens for reading
};

// Looks at the file without opening anything that could block (a FIFO without a writer) and
// without reading it.
inline FirmwareFile lookAtFirmwareFile(const std::string& path) {
    if (path.empty() || path.size() > kMaxFirmwarePath) return FirmwareFile::Missing;
    unsigned long long size = 0;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return FirmwareFile::Missing;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FirmwareFile::Unreadable;
    LARGE_INTEGER length{};
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    const bool sized = GetFileSizeEx(file, &length) != 0;
    CloseHandle(file);
    if (!disk) return FirmwareFile::NotRegular;
    if (!sized) return FirmwareFile::Unreadable;
    size = static_cast<unsigned long long>(length.QuadPart);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FirmwareFile::Missing : FirmwareFile::Unreadable;
    struct stat status {};
    const bool statted = fstat(fd, &status) == 0;
    ::close(fd);
    if (!statted) return FirmwareFile::Unreadable;
    if (!S_ISREG(status.st_mode)) return FirmwareFile::NotRegular;
    size = static_cast<unsigned long long>(status.st_size);
#endif
    if (size == 0) return FirmwareFile::Empty;
    if (size > kMaxFirmwareBytes) return FirmwareFile::TooLarge;
    return FirmwareFile::Present;
}

// ---- Loading the library -------------------------------------------------------------------

#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif
// A path in the system's own characters (UTF-16 on Windows, so that any folder works).
using NativePath = std::basic_string<PathChar>;

#ifdef _WIN32
// The system's text for an error code, without the line break and full stop it ends with.
inline std::string systemErrorText(DWORD code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message =
        length != 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message;
}

namespace detail {
// GetModuleFileName cuts a name that does not fit and then fills the buffer: grow it.
inline NativePath moduleFileName(HMODULE module) {
    for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
        NativePath name(size, L'\0');
        const DWORD length = GetModuleFileNameW(module, name.data(), size);
        if (length == 0) return {};
        if (length < size) {
            name.resize(length);
            return name;
        }
    }
    return {};
}
}  // namespace detail
#endif

namespace detail {
inline NativePath folderOf(const NativePath& file) {
#ifdef _WIN32
    const auto separator = file.find_last_of(L"\\/");
#else
    const auto separator = file.rfind('/');
#endif
    return separator == NativePath::npos ? NativePath() : file.substr(0, separator + 1);
}
}  // namespace detail

// The folder, with its final separator, of the running program; empty when the system does
// not tell.
inline NativePath programFolder() {
#ifdef _WIN32
    return detail::folderOf(detail::moduleFileName(nullptr));
#else
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return detail::folderOf(std::string(buffer, static_cast<std::size_t>(length)));
#endif
}

// The folder, with its final separator, of the shared library (DLL) that holds `address`:
// pass an address of the caller's own, not one of this header's inline functions, which each
// module may hold a copy of. Empty when the system does not tell. (For the program itself
// POSIX tells only the name it was started by: use programFolder.)
inline NativePath moduleFolder(const void* address) {
#ifdef _WIN32
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    return detail::folderOf(detail::moduleFileName(module));
#else
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return detail::folderOf(info.dli_fname);
#endif
}

// The fifteen exports, typed from rmspi.h so that each is called with its calling convention.
struct Exports {
    decltype(&::_Open) open = nullptr;
    decltype(&::_Close) close = nullptr;
    decltype(&::GetVersionInfo) getVersionInfo = nullptr;
    decltype(&::GetDeviceInfo) getDeviceInfo = nullptr;
    decltype(&::GetGammaInfo) getGammaInfo = nullptr;
    decltype(&::GetDeviceStatus) getDeviceStatus = nullptr;
    decltype(&::GetKeyStatus) getKeyStatus = nullptr;
    decltype(&::PowerControl) powerControl = nullptr;
    decltype(&::CarriageHome) carriageHome = nullptr;
    decltype(&::SetParameters) setParameters = nullptr;
    decltype(&::GetParameters) getParameters = nullptr;
    decltype(&::StartScan) startScan = nullptr;
    decltype(&::ReadScannedData) readScannedData = nullptr;
    decltype(&::StopScan) stopScan = nullptr;
    decltype(&::TestEntry) testEntry = nullptr;
};

// Calls `visit(name, pointer)` for each export, in the order of rmspi.h.
template <typename ExportTable, typename Visit>
void forEachExport(ExportTable& exports, Visit&& visit) {
    visit("_Open", exports.open);
    visit("_Close", exports.close);
    visit("GetVersionInfo", exports.getVersionInfo);
    visit("GetDeviceInfo", exports.getDeviceInfo);
    visit("GetGammaInfo", exports.getGammaInfo);
    visit("GetDeviceStatus", exports.getDeviceStatus);
    visit("GetKeyStatus", exports.getKeyStatus);
    visit("PowerControl", exports.powerControl);
    visit("CarriageHome", exports.carriageHome);
    visit("SetParameters", exports.setParameters);
    visit("GetParameters", exports.getParameters);
    visit("StartScan", exports.startScan);
    visit("ReadScannedData", exports.readScannedData);
    visit("StopScan", exports.stopScan);
    visit("TestEntry", exports.testEntry);
}

// Whether the library leaves the process when it is unloaded. Never: it stays until the
// process ends (POSIX RTLD_NODELETE, a pinned module on Windows), as for a host whose own
// module is loaded and unloaded over and over (a SANE backend), where the library's
// process-wide state then outlives each load, or for a program that leaves the library's
// end to the process's.
enum class Unloading { Allowed, Never };

// The library loaded at run time with its fifteen exports resolved. One object, one load.
class ScannerLibrary : public Exports {
public:
    ScannerLibrary() = default;
    ~ScannerLibrary() { unload(); }
    ScannerLibrary(const ScannerLibrary&) = delete;
    ScannerLibrary& operator=(const ScannerLibrary&) = delete;

    // Loads the library file `fileName` (ASCII) from `folder` (ending in a separator; empty:
    // none) when a file of that name lies there, else the one the system's loader finds by
    // the name, and resolves every export. False, with error() telling why ("cannot load
    // NAME: REASON" or "the library has no export NAME"), when it cannot be loaded or lacks an
    // export; nothing stays loaded then (but on POSIX with Unloading::Never, which the system
    // applies as it loads). True at once when already loaded.
    bool load(const NativePath& folder, const char* fileName, Unloading unloading = Unloading::Allowed) {
        if (handle_ != nullptr) return true;
        error_.clear();
        const NativePath name(fileName, fileName + std::strlen(fileName));
        const NativePath beside = folder.empty() ? NativePath() : folder + name;
#ifdef _WIN32
        HMODULE module = nullptr;
        // The library's own imports are then looked for beside it too.
        if (!beside.empty() && GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES)
            module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module == nullptr) module = LoadLibraryW(name.c_str());
        if (module == nullptr) {
            error_ = std::string("cannot load ") + fileName + ": " + systemErrorText(GetLastError());
            return false;
        }
        handle_ = module;
#else
        const bool haveBeside = !beside.empty() && access(beside.c_str(), F_OK) == 0;
        const int mode = RTLD_NOW | RTLD_LOCAL | (unloading == Unloading::Never ? RTLD_NODELETE : 0);
        handle_ = dlopen(haveBeside ? beside.c_str() : fileName, mode);
        if (handle_ == nullptr) {
            const char* reason = dlerror();
            error_ = std::string("cannot load ") + fileName + ": " + (reason != nullptr ? reason : "unknown");
            return false;
        }
#endif
        bool complete = true;
        forEachExport(static_cast<Exports&>(*this), [&](const char* exportName, auto& function) {
            if (!complete) return;
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol(exportName));
            if (function != nullptr) return;
            complete = false;
            error_ = std::string("the library has no export ") + exportName;
        });
        if (!complete) {
            const std::string why = std::move(error_);
            unload();
            error_ = why;
            return false;
        }
#ifdef _WIN32
        HMODULE pinned = nullptr;
        if (unloading == Unloading::Never)
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(handle_), &pinned);
#endif
        return true;
    }

    // Unloads it (the scanner should be closed first); every export is null again.
    void unload() {
        if (handle_ != nullptr) {
#ifdef _WIN32
            FreeLibrary(static_cast<HMODULE>(handle_));
#else
            dlclose(handle_);
#endif
        }
        handle_ = nullptr;
        static_cast<Exports&>(*this) = Exports{};
    }

    bool loaded() const { return handle_ != nullptr; }
    // Why the last load failed; empty after one that worked.
    const std::string& error() const { return error_; }

    // The file the library was loaded from, as the loader names it; empty when it cannot tell.
    NativePath file() const {
        if (handle_ == nullptr) return {};
#ifdef _WIN32
        return detail::moduleFileName(static_cast<HMODULE>(handle_));
#else
        link_map* module = nullptr;
        if (dlinfo(handle_, RTLD_DI_LINKMAP, &module) == 0 && module != nullptr && module->l_name != nullptr)
            return module->l_name;
        return {};
#endif
    }

private:
    // An export's address as the plainest function pointer, which converts to any other.
    using Address = void (*)();
    Address symbol(const char* name) const {
#ifdef _WIN32
        return reinterpret_cast<Address>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
        return reinterpret_cast<Address>(dlsym(handle_, name));
#endif
    }

    void* handle_ = nullptr;
    std::string error_;
};

// The library's Windows directory, where it reads the firmware image from: on POSIX
// $RMSPI_WINDIR or "windir" beside the loaded file, on Windows the system's. Nothing when it
// cannot be told, and the library then reads no image.
inline std::optional<std::string> libraryWindowsDirectory(const ScannerLibrary& library) {
#ifdef _WIN32
    (void)library;
    return systemWindowsDirectory();
#else
    return posixWindowsDirectory(std::getenv(kWindowsDirectoryVariable), library.file());
#endif
}

// ---- Why an open failed --------------------------------------------------------------------

// _Open answers only 1 or 0; a host tells why from what the other exports answer afterwards,
// which holds for any scanner, the real one on Windows included. GetDeviceStatus tells whether
// a pipe was left open (the scanner is there, but its driver flag did not answer). Then
// SetParameters, which lists the scanners and opens the first when none is open, answers
// status 17 when it lists none (it lists only scanners whose driver interface opens), leaves
// its status unwritten when the one listed does not open, and writes it otherwise: the scanner
// opened, so what failed in _Open was the firmware check, and the image file tells the rest.
enum class OpenFailure {
    ScannerSilent,       // a pipe was left open: the scanner is there but does not answer
    NoScanner,           // none listed (the library lists only scanners whose driver opens)
    ScannerUnopenable,   // the one listed did not open
    FirmwareMissing,     // the scanner opened, so the firmware check failed: the image is...
    FirmwareUnreadable,  // ...not readable,
    FirmwareEmpty,       // ...empty,
    FirmwareNotRegular,  // ...no regular file,
    FirmwareTooLarge,    // ...too large,
    FirmwareNotLoaded,   // ...or there, and the scanner did not take it (a damaged image)
};

// A scanner held open: GetDeviceStatus answers 0, which it does even after a failed _Open
// that left the data pipe open.
inline bool scannerHeldOpen(const Exports& library) {
    RmspiDeviceStatus status{};
    library.getDeviceStatus(&status);
    return status.status == StatusOk;
}

// What the library's answers tell, when they tell: `heldOpen` from scannerHeldOpen, and the
// status SetParameters wrote (kStatusNotWritten when it wrote none) as it listed the scanners
// and opened the first. Nothing when that open worked: then what failed was the firmware
// check, and the image file tells the rest.
constexpr std::optional<OpenFailure> openFailureFromAnswers(bool heldOpen, std::uint16_t probeStatus) {
    if (heldOpen) return OpenFailure::ScannerSilent;
    if (probeStatus == StatusNoDevice) return OpenFailure::NoScanner;
    if (probeStatus == kStatusNotWritten) return OpenFailure::ScannerUnopenable;
    return std::nullopt;
}

constexpr OpenFailure openFailureFromFirmware(FirmwareFile file) {
    switch (file) {
        case FirmwareFile::Missing: return OpenFailure::FirmwareMissing;
        case FirmwareFile::Unreadable: return OpenFailure::FirmwareUnreadable;
        case FirmwareFile::Empty: return OpenFailure::FirmwareEmpty;
        case FirmwareFile::NotRegular: return OpenFailure::FirmwareNotRegular;
        case FirmwareFile::TooLarge: return OpenFailure::FirmwareTooLarge;
        case FirmwareFile::Present: break;
    }
    return OpenFailure::FirmwareNotLoaded;
}

// Call right after _Open failed. Asks GetDeviceStatus, then (with no pipe held) SetParameters
// with a small valid window, so that its status speaks of the open alone; calls
// `lookAtFirmware()` (returning a FirmwareFile) only when that open worked. Leaves the library
// closed.
template <typename LookAtFirmware>
OpenFailure explainOpenFailure(const Exports& library, LookAtFirmware&& lookAtFirmware) {
    const bool heldOpen = scannerHeldOpen(library);
    RmspiScanParameters probe{};
    probe.status = kStatusNotWritten;
    if (!heldOpen) {
        probe.right = 300;
        probe.bottom = 300;
        probe.resolution = kResolutions.front();
        probe.colourMode = RmspiModeGrey8;
        library.setParameters(&probe);
    }
    library.close();
    if (const auto told = openFailureFromAnswers(heldOpen, probe.status)) return *told;
    return openFailureFromFirmware(lookAtFirmware());
}

// The reason in words, naming the image's path where the image is the reason.
inline std::string openFailureMessage(OpenFailure failure, const std::string& firmwarePath) {
    switch (failure) {
        case OpenFailure::ScannerSilent: return "cannot open the scanner: it does not answer";
        case OpenFailure::NoScanner: return "no scanner found (none is plugged in, or its driver does not open it)";
        case OpenFailure::ScannerUnopenable: return "cannot open the scanner";
        case OpenFailure::FirmwareMissing:
        case OpenFailure::FirmwareUnreadable:
        case OpenFailure::FirmwareEmpty: return "firmware file missing or unreadable: " + firmwarePath;
        case OpenFailure::FirmwareNotRegular: return "firmware file not a regular file: " + firmwarePath;
        case OpenFailure::FirmwareTooLarge:
            return "firmware file larger than " + std::to_string(kMaxFirmwareBytes) + " bytes: " + firmwarePath;
        case OpenFailure::FirmwareNotLoaded: break;
    }
    return "the firmware could not be loaded into the scanner from " + firmwarePath + " (is the image damaged?)";
}

}  // namespace rmspi::host

#endif  // RMSPI_HOST_HPP
