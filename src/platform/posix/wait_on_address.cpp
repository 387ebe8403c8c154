// Futex-style waits on a 32-bit word, using the Linux futex call on the atomic's own address.
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock_seam.h"
#include "platform/platform.h"

namespace rmspi::platform {

// The kernel waits on the plain 32-bit word; the atomic must be exactly that word.
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));
static_assert(alignof(std::atomic<std::int32_t>) == alignof(std::int32_t));

namespace {

// The futex word, as the kernel sees it. The kernel only reads it; the cast drops the const
// of the caller's reference because the call takes a plain pointer.
std::uint32_t* futexWord(const std::atomic<std::int32_t>& address) {
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::int32_t>*>(&address));
}

long futex(std::uint32_t* word, int operation, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

timespec toTimespec(std::chrono::steady_clock::duration remaining) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>(nanoseconds.count());
    return result;
}

// What a waiter waits for: the word no longer holds the value.
struct AddressWait {
    const std::atomic<std::int32_t>* address;
    std::int32_t undesired;
    static bool ready(const void* context, bool) {
        const auto* self = static_cast<const AddressWait*>(context);
        return self->address->load(std::memory_order_acquire) != self->undesired;
    }
    static bool systemWait(void* context, std::uint32_t timeoutMs);
};

bool AddressWait::systemWait(void* context, std::uint32_t timeoutMs) {
    const AddressWait& self = *static_cast<const AddressWait*>(context);
    const std::atomic<std::int32_t>& address = *self.address;
    const std::int32_t undesired = self.undesired;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto expected = static_cast<std::uint32_t>(undesired);
    for (;;) {
        if (address.load(std::memory_order_acquire) != undesired) return true;
        long result;
        if (timeoutMs == kInfinite) {
            result = futex(futexWord(address), FUTEX_WAIT_PRIVATE, expected, nullptr);
        } else {
            const auto remaining = deadline - std::chrono::steady_clock::now();
            if (remaining <= std::chrono::steady_clock::duration::zero())
                return address.load(std::memory_order_acquire) != undesired;
            const timespec relative = toTimespec(remaining);
            result = futex(futexWord(address), FUTEX_WAIT_PRIVATE, expected, &relative);
        }
        if (result == 0) return true;  // woken; the caller re-checks the value
        switch (errno) {
            case EAGAIN:  // the word no longer held `undesired` when the kernel looked
                return true;
            case ETIMEDOUT:
                return address.load(std::memory_order_acquire) != undesired;
            case EINTR:  // a signal handler ran: wait again for what is left of the limit
                continue;
            default:
                // The call itself is unusable (should not happen). Callers loop on spurious
                // returns, so pause briefly before reporting one rather than let them spin.
                sleepMs(1);
                return true;
        }
    }
}

}  // namespace

bool waitOnAddress(const std::atomic<std::int32_t>& address, std::int32_t undesired,
                   std::uint32_t timeoutMs) {
    AddressWait wait{&address, undesired};
    return clock::wait(timeoutMs, &AddressWait::ready, &wait, &AddressWait::systemWait, &wait);
}

void wakeByAddress(const std::atomic<std::int32_t>& address) {
    clock::changed();
    futex(futexWord(address), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace rmspi::platform
