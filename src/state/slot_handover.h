// Waiting on the line ring's slot flags without spinning.
#pragma once

#include <atomic>
#include <cstdint>

namespace rmspi {

// Longest a side blocks before it looks at its slot again. A stop or a failure changes the
// flags a side waits on (and wakes it), so this is only a guard against a lost wake-up.
inline constexpr std::uint32_t kHandoverWaitMs = 1000;

// Blocks until `flag` no longer holds `value`, or kHandoverWaitMs pass, whichever is first.
// Returns the flag's value after the wait (acquire load).
std::int32_t waitWhileFlag(const std::atomic<std::int32_t>& flag, std::int32_t value);

// Stores `value` into `flag` (release) and wakes a side blocked on it in waitWhileFlag. The
// wake costs a system call only while some side is blocked on this very flag; a thread
// blocked on a flag by other means is not seen and waits out its own limit.
void publishFlag(std::atomic<std::int32_t>& flag, std::int32_t value);

// Changes `flag` from `expected` to `value` (both release and acquire) and wakes a side
// blocked on it as publishFlag does; false, nothing changed, when it did not hold `expected`.
bool replaceFlag(std::atomic<std::int32_t>& flag, std::int32_t expected, std::int32_t value);

}  // namespace rmspi
