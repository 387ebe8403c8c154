// A session log as a test: the host's calls it records are made again against the library,
// whose device calls a replay backend answers from the same log, and every result, returned
// record and delivered line is compared with what the log says the host got.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/session_log_parser.h"

namespace rmspi::test {

struct SessionReplay {
    // Every place where the host got something else than in the session, in words ("line 40:
    // ReadScannedData status 29, the log 0"); empty when the host got the same.
    std::vector<std::string> differences;
    // Where the library's device calls departed from the log (empty: they never did).
    std::string departure;
    // Device calls of the log the library never asked for, and those of them that are not
    // reads an acquisition thread had started ahead when its scan was stopped.
    std::size_t deviceCallsLeft = 0;
    std::vector<std::string> unaskedCalls;
    // The host's calls made again.
    std::size_t calls = 0;
    // The results and status words the calls returned, and each ReadScannedData's lines.
    std::vector<std::string> outcomes;
    std::vector<std::vector<std::uint8_t>> deliveries;
};

// What the host passed that a log does not hold.
struct HostInputs {
    // The bytes behind TestEntry's data pointer, one block per call that passed one, in the
    // order of those calls. A zeroed block stands in for a call past the end.
    std::vector<std::vector<std::uint8_t>> testEntryData;
};

// Makes the host's calls of `log` again (they must come from one thread) with the replay
// backend in place of the device, and restores the backend after. The calls the host's
// progress routine made from inside a ReadScannedData are made again from the replay's
// routine, at the same call of it. The lines delivered are compared with the log's digests
// when it holds the image data (its level 2).
SessionReplay replaySession(const diagnostics::SessionLog& log, const HostInputs& inputs = {});

}  // namespace rmspi::test
