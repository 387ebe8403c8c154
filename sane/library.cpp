// The scanner library as the backend reaches it: loaded at run time, only its exports used.
#include "library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace rmspi::sane {

namespace {

// The folder of the file this code was loaded from, empty when it cannot be told.
std::string ownDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownDirectory), &info) == 0 || info.dli_fname == nullptr)
        return {};
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

template <typename Function>
bool resolve(void* handle, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) error = std::string("the library has no export ") + name;
    return function != nullptr;
}

}  // namespace

bool loadLibrary(Library& library, std::string& error) {
    // Installed side by side (the build puts both in one folder), the backend takes the
    // library beside it; otherwise the loader's search path decides.
    const std::string directory = ownDirectory();
    const std::string beside = directory.empty() ? std::string() : directory + "/" + RMSPI_LIBRARY_NAME;
    const bool haveBeside = !beside.empty() && access(beside.c_str(), F_OK) == 0;
    // Once loaded, the library stays for the life of the process (RTLD_NODELETE): the device
    // behind its driver seam keeps process-wide state that outlives any one load, and frontends
    // call sane_init and sane_exit over and over (device lists, network daemons), so unloading
    // at every sane_exit would only lose that state and map it all again.
    void* handle = dlopen(haveBeside ? beside.c_str() : RMSPI_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = std::string("cannot load ") + RMSPI_LIBRARY_NAME + ": " + (reason ? reason : "unknown");
        return false;
    }
    Library loaded;
    loaded.handle = handle;
    link_map* module = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &module) == 0 && module != nullptr && module->l_name != nullptr)
        loaded.path = module->l_name;
    const bool complete = resolve(handle, "_Open", loaded.open, error) &&
                          resolve(handle, "_Close", loaded.close, error) &&
                          resolve(handle, "GetDeviceInfo", loaded.getDeviceInfo, error) &&
                          resolve(handle, "GetDeviceStatus", loaded.getDeviceStatus, error) &&
                          resolve(handle, "SetParameters", loaded.setParameters, error) &&
                          resolve(handle, "GetParameters", loaded.getParameters, error) &&
                          resolve(handle, "StartScan", loaded.startScan, error) &&
                          resolve(handle, "ReadScannedData", loaded.readScannedData, error) &&
                          resolve(handle, "StopScan", loaded.stopScan, error);
    if (!complete) {
        dlclose(handle);
        return false;
    }
    library = loaded;
    return true;
}

void unloadLibrary(Library& library) {
    if (library.handle != nullptr) dlclose(library.handle);
    library = Library{};
}

bool scannerHeldOpen(const Library& library) {
    RmspiDeviceStatus status{};
    library.getDeviceStatus(&status);
    return status.status == StatusOk;
}

std::string firmwareText(const Library& library) {
    // The text starts 32 bytes into the block the library hands out.
    constexpr std::size_t kTextOffset = 32;
    RmspiDeviceInfo info{};
    library.getDeviceInfo(&info);
    if (info.text == nullptr || info.textLength <= kTextOffset) return {};
    const auto* text = reinterpret_cast<const char*>(info.text) + kTextOffset;
    return std::string(text, strnlen(text, info.textLength - kTextOffset));
}

}  // namespace rmspi::sane
