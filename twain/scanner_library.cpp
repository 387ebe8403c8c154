/*
 * Loads the scanner library at run time and fills the function pointers through which it is
 * called. `load` tries the anchor's own folder, then the system's search, and keeps the module
 * only if `resolveAll` finds every export. The pointers may be called only after `load` has
 * returned true and while this object lives, since the destructor unloads the module.
 */
#include "scanner_library.h"

#include <string>

namespace rmspi::twain {

namespace {

constexpr wchar_t kLibraryName[] = L"RMspi.dll";

// The folder, with its final backslash, of the module that holds `address`; empty when it
// cannot be told.
std::wstring folderOf(const void* address) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &self))
        return {};
    // GetModuleFileName cuts a name that does not fit and then fills the buffer: grow it.
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        // The returned length leaves out the terminator, so a name that fits is shorter than the
        // buffer; a length equal to the size means it was cut.
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        // Ends the doubling: from 260 the buffer grows through 16640 to 33280, and a name that
        // does not fit there is given up.
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
    const auto slash = name.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring{} : name.substr(0, slash + 1);
}

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& function) {
    // The target type is deduced from the field passed in, so each pointer takes the signature
    // declared for that export.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function != nullptr;
}

}  // namespace

ScannerLibrary::~ScannerLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
}

bool ScannerLibrary::load(const void* anchor) {
    if (module_ != nullptr) return true;
    const std::wstring folder = folderOf(anchor);
    if (!folder.empty()) {
        const std::wstring beside = folder + kLibraryName;
        if (GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES)
            // The library's own dependencies are searched for from its folder too.
            module_ = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    // Reached when the folder is unknown, holds no such file, or holds one that would not load.
    if (module_ == nullptr) module_ = LoadLibraryW(kLibraryName);
    if (module_ == nullptr) return false;
    if (resolveAll()) return true;
    // An incomplete library is released and `module_` cleared, so a later `load` starts over
    // instead of reporting success.
    FreeLibrary(module_);
    module_ = nullptr;
    return false;
}

bool ScannerLibrary::resolveAll() {
    return resolve(module_, "_Open", open) && resolve(module_, "_Close", close) &&
           resolve(module_, "GetDeviceStatus", getDeviceStatus) &&
           resolve(module_, "SetParameters", setParameters) &&
           resolve(module_, "GetParameters", getParameters) &&
           resolve(module_, "StartScan", startScan) &&
           resolve(module_, "ReadScannedData", readScannedData) &&
           resolve(module_, "StopScan", stopScan);
}

}  // namespace rmspi::twain
