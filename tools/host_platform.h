// What rmscan needs of the operating system: loading the library, where the library looks for its
// firmware, the user's cancel request, the console, and the file operations of an image file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace rmscan::host {

// ---- The library ----------------------------------------------------------------------------

// Loads the library file `fileName` from the folder of this program, else wherever the
// system's loader finds it. Null, with the reason in `error`, when it cannot be loaded.
void* loadLibrary(const char* fileName, std::string& error);
// The file the loaded library came from; empty when the system cannot tell.
std::string libraryPath(void* library);
// The address of an export, or null.
void* findExport(void* library, const char* name);

// The firmware image path as the library forms it (`shown`, also when it is too long), or
// nothing when the library could not use it: the path is longer than its 255 characters.
std::optional<std::string> firmwarePath(const std::string& libraryPath, std::string& shown);

// ---- The user -------------------------------------------------------------------------------

// From now on the user's interrupt (Ctrl-C; also SIGTERM on POSIX, Ctrl-Break on Windows)
// only raises the cancel request; a second one ends the program at once.
void catchCancelRequests();
bool cancelRequested();

// Standard error shows on a terminal or console, where a person sees a progress line.
bool standardErrorIsTerminal();
// Replaces the current line of standard error with `text`, or clears it when empty.
void showStatusLine(const std::string& text);

// ---- Files ----------------------------------------------------------------------------------

// Where a path's last folder separator lies (npos: none).
std::size_t lastSeparator(const std::string& path);
bool isFolder(const std::string& path);
unsigned long processId();

// Creates `path` only if no such file exists, for binary writing. Null with errno set
// (EEXIST when the name is taken) otherwise.
std::FILE* createNewFile(const std::string& path);
// Writes what the stream holds through to the disk; false with errno set.
bool flushToDisk(std::FILE* file);
// Gives the file `from` the name `to`, replacing a file of that name; false with the reason
// in `error`.
bool replaceFile(const std::string& from, const std::string& to, std::string& error);
void removeFile(const std::string& path);

}  // namespace rmscan::host
