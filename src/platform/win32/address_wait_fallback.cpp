// Futex-style waits for systems without WaitOnAddress: condition variables keyed by address.
#include "platform/win32/address_wait_fallback.h"

#include <windows.h>

#include <array>
#include <cstddef>

#include "platform/platform.h"

namespace rmspi::platform::win32 {

namespace {

// Waiters on words that share a bucket wake each other now and then; callers re-check the
// value, so a spare wake costs a look, not a wrong result. A handful of words are waited on
// at a time (the slot flags of one ring), so a few dozen buckets keep that rare.
constexpr std::size_t kBuckets = 64;

struct Bucket {
    SRWLOCK lock;                 // all-zero is SRWLOCK_INIT
    CONDITION_VARIABLE changed;   // all-zero is CONDITION_VARIABLE_INIT
};

// Zero-initialised static storage: usable before any constructor runs and never destroyed.
std::array<Bucket, kBuckets> buckets;

Bucket& bucketOf(const std::atomic<std::int32_t>& address) {
    // Words are 4-byte aligned: the low bits carry nothing.
    const auto key = reinterpret_cast<std::uintptr_t>(&address) >> 2;
    return buckets[(key ^ (key >> 6) ^ (key >> 12)) % kBuckets];
}

}  // namespace

bool fallbackWaitOnAddress(const std::atomic<std::int32_t>& address, std::int32_t undesired,
                           std::uint32_t timeoutMs) {
    Bucket& bucket = bucketOf(address);
    const std::uint64_t deadline = monotonicMs() + timeoutMs;
    AcquireSRWLockExclusive(&bucket.lock);
    bool result = true;
    for (;;) {
        // Looked at under the bucket's lock: a waker takes the lock after it changed the value,
        // so either this sees the change or the wake finds this thread asleep.
        if (address.load(std::memory_order_acquire) != undesired) break;
        DWORD limit = INFINITE;
        if (timeoutMs != kInfinite) {
            const std::uint64_t now = monotonicMs();
            if (now >= deadline) {
                result = false;
                break;
            }
            limit = static_cast<DWORD>(deadline - now);
        }
        if (SleepConditionVariableSRW(&bucket.changed, &bucket.lock, limit, 0)) break;  // woken
        if (GetLastError() != ERROR_TIMEOUT) {
            // Not expected; report a spurious return after a pause so that callers do not spin.
            ReleaseSRWLockExclusive(&bucket.lock);
            sleepMs(1);
            return true;
        }
        // Timed out by the system's count: the loop checks the value and the library's clock.
    }
    ReleaseSRWLockExclusive(&bucket.lock);
    return result;
}

void fallbackWakeByAddress(const std::atomic<std::int32_t>& address) {
    Bucket& bucket = bucketOf(address);
    // Passing through the lock orders this wake after any waiter's look at the value.
    AcquireSRWLockExclusive(&bucket.lock);
    ReleaseSRWLockExclusive(&bucket.lock);
    WakeAllConditionVariable(&bucket.changed);
}

}  // namespace rmspi::platform::win32
