// What rmscan needs of the operating system beside loading the library (rmspi_host.hpp): the
// user's cancel request, the console, and the file operations of an image file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace rmscan::host {

// ---- The user -------------------------------------------------------------------------------

// From now on the user's interrupt (Ctrl-C; on POSIX also SIGTERM, SIGHUP and SIGPIPE; on
// Windows also Ctrl-Break and the console's close, logoff and shutdown events) raises the
// cancel request, which the program acts on where it can. The interrupt does not wait for the
// library: when the program has not called ending() kCancelGraceMs after the first one, or at
// a second one, the program is ended with status 130, after "rmscan: " + the cancel message
// on standard error and the removal of the file held by holdPartialFile. Call it first in
// main, before the library or any thread is started (POSIX: the signals are blocked in every
// thread and taken by a watcher thread of their own).
void catchCancelRequests();
inline constexpr unsigned kCancelGraceMs = 750;
bool cancelRequested();
// What the program says when the interrupt ends it (default "cancelled").
void setCancelMessage(const char* message);
// Says "rmscan: " + the cancel message on standard error, once: later calls, and the
// interrupt's own ending, say nothing more.
void sayCancelled();
// The program is about to end of its own accord: an interrupt no longer ends it.
void ending();
// A named partial file to remove should an interrupt end the program (empty: none).
void holdPartialFile(const std::string& path);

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
// Creates a file without a name in `folder` ("" for the current one) for binary writing: it
// disappears with the process, whatever ends it, unless linkFile gives it a name (Linux:
// O_TMPFILE). Null with errno set otherwise; `unsupported` is true when the system or the
// folder's file system has no such files, and a named file is to be used instead.
std::FILE* createUnnamedFile(const std::string& folder, bool& unsupported);
// Gives the unnamed file a name, which must be free (errno EEXIST when it is not); false with
// errno set.
bool linkFile(std::FILE* file, const std::string& path);
// Writes what the stream holds through to the disk; false with errno set.
bool flushToDisk(std::FILE* file);
// Gives the file `from` the name `to`, replacing a file of that name; false with the reason
// in `error`.
bool replaceFile(const std::string& from, const std::string& to, std::string& error);
void removeFile(const std::string& path);

}  // namespace rmscan::host
