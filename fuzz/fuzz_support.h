// What the fuzz targets share: a scratch file for inputs that the code under test reads from a
// path, and the set-up and reset of the library's process-wide state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rmspi::fuzz {

// Replaces the content of this process's scratch file (created on first use in a fresh
// folder under $TMPDIR or /tmp, removed at exit) and returns its path. `suffix` is appended
// to the file name; each suffix is its own file.
const std::string& writeScratchFile(const std::uint8_t* data, std::size_t size,
                                    const std::string& suffix = "");

// Points the library at the build's firmware folder and at a settings file that does not
// exist, so that no file of the machine the fuzzer runs on changes what a run does; puts the
// process on the simulated clock.
void useBuildEnvironment();

// Ends the scan an execution may have left running, as a host does between the scans of a
// session. The scanner stays open, and with it what the library keeps between the scans of a
// session by design (the big working blocks, the calibration state, the parameters): a close
// per execution would give the working blocks back and make every execution pay for fresh
// pages, many times the cost of the scan itself. The next execution's _Open replaces the
// pipe, as the export does for a host that opens again.
void endScan();

}  // namespace rmspi::fuzz
