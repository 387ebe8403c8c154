// Diagnostic lines of the backend on standard error, as many as SANE_DEBUG_RMSPI asks for.
#pragma once

namespace rmspi::sane {

// How much the backend says: 0 nothing (the default), 1 errors, 2 also each scan's course,
// 3 also every call a frontend makes, 4 also every read from the library.
enum DebugLevel { kDebugError = 1, kDebugInfo = 2, kDebugCall = 3, kDebugRead = 4 };

// Reads SANE_DEBUG_RMSPI again (sane_init calls it, so a frontend's environment counts).
void readDebugLevel();

// Writes "[rmspi] " and the formatted text as one line when the level asks for it. Not for
// signal handlers.
void debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rmspi::sane
