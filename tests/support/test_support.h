// Helpers shared by the tests: a scratch folder, the virtual scanner's configuration, traces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rmspi::test {

// A fresh folder for this test process, removed at exit.
const std::string& scratchDir();

// Writes `content` to scratchDir()/name and returns the path.
std::string writeScratchFile(const std::string& name, const std::string& content);
std::string writeScratchFile(const std::string& name, const std::vector<std::uint8_t>& bytes);

// Sets or removes an environment variable of this process where the library looks for it.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

// Sets RMSPI_VIRTUAL_SCANNER to `config` plus a trace file in the scratch folder (unless the
// config names one) and RMSPI_WINDIR to the build's firmware folder. Call before the first
// library call of the test. Returns the trace path.
std::string useVirtualScanner(const std::string& config);

// One parsed trace line: its words split on single spaces.
using TraceLine = std::vector<std::string>;
std::vector<TraceLine> readTrace(const std::string& path);
// Only the "ctl" lines of a channel (-1: every channel).
std::vector<TraceLine> traceControls(const std::string& path, int channel = -1);

// What went over data pipes: the trace without the presence checks of device listings (an
// interface path opened and closed again at once) and without busy replies.
std::vector<TraceLine> pipeTraffic(const std::string& path);

// Bytes of a hex string such as the REQ and REP fields of a trace line.
std::vector<std::uint8_t> hexBytes(const std::string& hex);

}  // namespace rmspi::test
