// What the fuzz targets share: scratch files, the build environment, the session reset.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "rmspi.h"
#include "testing/simulated_clock.h"
#include "testing/test_hooks.h"

namespace rmspi::fuzz {

namespace {

struct ScratchFolder {
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/rmspi-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

ScratchFolder& scratchFolder() {
    static ScratchFolder folder;
    return folder;
}

}  // namespace

const std::string& writeScratchFile(const std::uint8_t* data, std::size_t size,
                                    const std::string& suffix) {
    static std::map<std::string, std::string> paths;
    auto [entry, added] = paths.try_emplace(suffix);
    if (added) entry->second = scratchFolder().path + "/input" + suffix;
    std::FILE* file = std::fopen(entry->second.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0) {
        std::perror(entry->second.c_str());
        std::abort();
    }
    return entry->second;
}

void useBuildEnvironment() {
    setenv("RMSPI_WINDIR", RMSPI_FUZZ_WINDIR, 1);
    testing::setSettingsFilePath(scratchFolder().path + "/no-settings.ini");
    // The library's pauses and time limits pass on a simulated clock: they cost no real time
    // per execution and still decide what they decide.
    testing::useSimulatedClock(true);
}

void endScan() {
    RmspiStatusRecord stop{};
    (void)StopScan(&stop);
}

}  // namespace rmspi::fuzz
