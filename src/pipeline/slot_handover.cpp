// Waiting on the line ring's slot flags: block on the flag's word, wake only when someone waits.
#include "pipeline/slot_handover.h"

#include "platform/platform.h"

namespace rmspi::pipeline {

namespace {

// Sides currently inside waitWhileFlag. A publisher wakes only while this is nonzero, so
// the common case (nobody waits) costs no system call per line. The waiter raises the count
// before it looks at the flag a last time, the publisher stores the flag before it reads the
// count (both sequentially consistent): either the waiter sees the new value and does not
// block, or the publisher sees the waiter and wakes it.
std::atomic<std::int32_t> waiters{0};

}  // namespace

std::int32_t waitWhileFlag(const std::atomic<std::int32_t>& flag, std::int32_t value) {
    std::int32_t current = flag.load(std::memory_order_acquire);
    if (current != value) return current;
    waiters.fetch_add(1, std::memory_order_seq_cst);
    if (flag.load(std::memory_order_seq_cst) == value)
        platform::waitOnAddress(flag, value, kHandoverWaitMs);
    waiters.fetch_sub(1, std::memory_order_relaxed);
    return flag.load(std::memory_order_acquire);
}

void publishFlag(std::atomic<std::int32_t>& flag, std::int32_t value) {
    // Sequentially consistent: a release store that is also ordered before the waiter count
    // read below.
    flag.store(value, std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_seq_cst) != 0) platform::wakeByAddress(flag);
}

}  // namespace rmspi::pipeline
