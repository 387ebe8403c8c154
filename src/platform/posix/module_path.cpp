// The file name of the loaded library module, or of the host program when linked into it.
#include <climits>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {

// An object inside this module: dladdr tells which loaded file holds it.
const char kModuleAnchor = 0;

std::string currentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return {};
    return buffer.data();
}

std::string executableFileName() {
    // readlink neither terminates nor says whether the name was cut: grow until it fits.
    for (std::size_t size = 256; size <= 65536; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    return {};
}

}  // namespace

std::string moduleFileName() {
    Dl_info info{};
    link_map* module = nullptr;
    if (dladdr1(&kModuleAnchor, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) != 0 &&
        module != nullptr && module->l_name != nullptr && module->l_name[0] != '\0') {
        std::string name = module->l_name;
        // A library opened by a relative path keeps that path; anchor it to the folder it was
        // relative to (the current one, unless the host has moved since).
        if (name.front() != '/') {
            const std::string directory = currentDirectory();
            if (!directory.empty()) name = directory + "/" + name;
        }
        return name;
    }
    // The main program's own entry has no name: the core is linked into the host executable.
    return executableFileName();
}

}  // namespace rmspi::platform
