// Futex-style waits for systems without WaitOnAddress: condition variables keyed by address.
#pragma once

#include <atomic>
#include <cstdint>

namespace rmspi::platform::win32 {

// The same contracts as platform::waitOnAddress and platform::wakeByAddress. A process uses
// either these or the system's functions, never both: a wake of one kind does not reach a
// waiter of the other. Declared here so that the tests can run them on systems that have the
// system's functions.
bool fallbackWaitOnAddress(const std::atomic<std::int32_t>& address, std::int32_t undesired,
                           std::uint32_t timeoutMs);
void fallbackWakeByAddress(const std::atomic<std::int32_t>& address);

}  // namespace rmspi::platform::win32
