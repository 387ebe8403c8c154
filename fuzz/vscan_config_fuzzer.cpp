// Fuzz target: the virtual scanner's configuration text, inline or as an @file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // An input whose first non-blank character is '@' is the content of a configuration file:
    // the text becomes the reference to a file holding the rest, so the fuzzer never names a
    // file of the machine it runs on.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '@')
        text = "@" + rmspi::fuzz::writeScratchFile(data + first + 1, size - first - 1, ".conf");
    std::string error;
    (void)vscan::parseConfig(text, error);
    return 0;
}
