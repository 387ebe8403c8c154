// Fuzz target: the settings file, read key by key as the calibration and StartScan read it.
#include <cstddef>
#include <cstdint>

#include "calibration/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace c = rmspi::calibration;
    const std::string& path = rmspi::fuzz::writeScratchFile(data, size, ".ini");
    // Every key goes through the same search: a key near the top of a well-formed file, one in
    // its middle and its last are enough, and keep each execution short.
    std::uint32_t sink = c::ReadSetting(path, c::kTopAdd);
    sink += c::ReadSetting(path, c::kLedStop);
    sink += c::ReadSetting(path, c::kWhiteMax[2]);
    // Keeps the reads from being optimised away.
    volatile std::uint32_t keep = sink;
    (void)keep;
    return 0;
}
