// Waiting on the line ring's slot flags: block on the flag's word, wake only a side that
// waits on that very flag.
#include "state/slot_handover.h"

#include <array>

#include "platform/platform.h"

namespace rmspi {

namespace {

using Flag = std::atomic<std::int32_t>;

// The flags that sides inside waitWhileFlag block on, one entry per blocked side (a scan has
// two sides: the converter and the acquisition thread). A side that finds every entry taken
// counts itself in `unlisted`, and while that count is nonzero every publish wakes.
//
// A publisher wakes only when the flag it stored is listed, so the common cases (nobody
// waits, or the converter waits on a later line than the one just handed over) cost no
// system call. The waiter lists its flag before it looks at the flag a last time, the
// publisher stores the flag before it reads the list (both sequentially consistent): either
// the waiter sees the new value and does not block, or the publisher sees the waiter and
// wakes it.
constexpr std::size_t kListed = 4;
std::array<std::atomic<const Flag*>, kListed> awaited{};
std::atomic<std::int32_t> unlisted{0};

// Lists `flag`; the entry taken, or kListed when every entry is taken.
std::size_t list(const Flag& flag) {
    for (std::size_t i = 0; i < kListed; ++i) {
        const Flag* free = nullptr;
        if (awaited[i].compare_exchange_strong(free, &flag, std::memory_order_seq_cst))
            return i;
    }
    unlisted.fetch_add(1, std::memory_order_seq_cst);
    return kListed;
}

void unlist(std::size_t entry) {
    if (entry < kListed)
        awaited[entry].store(nullptr, std::memory_order_relaxed);
    else
        unlisted.fetch_sub(1, std::memory_order_relaxed);
}

bool isAwaited(const Flag& flag) {
    if (unlisted.load(std::memory_order_seq_cst) != 0) return true;
    for (const auto& entry : awaited)
        if (entry.load(std::memory_order_seq_cst) == &flag) return true;
    return false;
}

}  // namespace

std::int32_t waitWhileFlag(const Flag& flag, std::int32_t value) {
    std::int32_t current = flag.load(std::memory_order_acquire);
    if (current != value) return current;
    const std::size_t entry = list(flag);
    if (flag.load(std::memory_order_seq_cst) == value)
        platform::waitOnAddress(flag, value, kHandoverWaitMs);
    unlist(entry);
    return flag.load(std::memory_order_acquire);
}

bool replaceFlag(Flag& flag, std::int32_t expected, std::int32_t value) {
    // Sequentially consistent, as in publishFlag: ordered before the list is read.
    if (!flag.compare_exchange_strong(expected, value, std::memory_order_seq_cst)) return false;
    if (isAwaited(flag)) platform::wakeByAddress(flag);
    return true;
}

void publishFlag(Flag& flag, std::int32_t value) {
    // Sequentially consistent: a release store that is also ordered before the list is read.
    flag.store(value, std::memory_order_seq_cst);
    if (isAwaited(flag)) platform::wakeByAddress(flag);
}

}  // namespace rmspi
