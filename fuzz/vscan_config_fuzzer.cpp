// Fuzz target: the virtual scanner's configuration text, inline or as an @file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // An input that starts with '@' is the content of a configuration file: the text becomes
    // the reference to a file holding the rest.
    if (!text.empty() && text[0] == '@')
        text = "@" + rmspi::fuzz::writeScratchFile(data + 1, size - 1, ".conf");
    std::string error;
    (void)vscan::parseConfig(text, error);
    return 0;
}
