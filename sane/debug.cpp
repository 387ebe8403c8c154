// Diagnostic lines of the backend on standard error, as many as SANE_DEBUG_RMSPI asks for.
#include "debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace rmspi::sane {

namespace {
std::atomic<int> level{0};
}  // namespace

void readDebugLevel() {
    const char* text = std::getenv("SANE_DEBUG_RMSPI");
    level.store(text != nullptr ? std::atoi(text) : 0, std::memory_order_relaxed);
}

void debug(int wanted, const char* format, ...) {
    if (wanted > level.load(std::memory_order_relaxed)) return;
    // One formatted line and one write, so that lines of two threads do not interleave.
    char line[512];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "[rmspi] %s\n", line);
}

}  // namespace rmspi::sane
