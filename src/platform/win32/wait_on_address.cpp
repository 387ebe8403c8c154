// Futex-style waits on a 32-bit word: WaitOnAddress where the system has it (Windows 8 and
// later), else the condition-variable equivalent of address_wait_fallback.cpp.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/address_wait_fallback.h"

namespace rmspi::platform {

// The system compares the plain 32-bit word; the atomic must be exactly that word.
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));
static_assert(alignof(std::atomic<std::int32_t>) == alignof(std::int32_t));

namespace {

using WaitOnAddressFunction = BOOL(WINAPI*)(volatile VOID* address, PVOID compare,
                                            SIZE_T size, DWORD milliseconds);
using WakeByAddressFunction = VOID(WINAPI*)(PVOID address);

struct SystemFunctions {
    WaitOnAddressFunction wait = nullptr;
    WakeByAddressFunction wakeAll = nullptr;
    bool available() const { return wait != nullptr && wakeAll != nullptr; }
};

template <typename Function>
Function lookUp(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    // Through void(*)(), the one function type every other converts from without complaint.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

SystemFunctions functionsOf(HMODULE module) {
    SystemFunctions functions;
    functions.wait = lookUp<WaitOnAddressFunction>(module, "WaitOnAddress");
    functions.wakeAll = lookUp<WakeByAddressFunction>(module, "WakeByAddressAll");
    return functions;
}

SystemFunctions findSystemFunctions() {
    // kernelbase is loaded in every process of a system that has the functions. Where it lacks
    // them, the API set may still name them; the loader resolves an API set name itself, so
    // loading it searches no folder for a file of that name.
    if (SystemFunctions functions = functionsOf(GetModuleHandleA("kernelbase.dll"));
        functions.available())
        return functions;
    if (SystemFunctions functions = functionsOf(LoadLibraryA("api-ms-win-core-synch-l1-2-0.dll"));
        functions.available())
        return functions;
    return {};
}

// Chosen once per process, on first use (never while the loader runs the library's
// initialisation): waiters and wakers must use the same mechanism.
const SystemFunctions& systemFunctions() {
    static const SystemFunctions functions = findSystemFunctions();
    return functions;
}

volatile VOID* word(const std::atomic<std::int32_t>& address) {
    // The system only reads the word; the cast drops the const of the caller's reference.
    return const_cast<std::atomic<std::int32_t>*>(&address);
}

}  // namespace

bool waitOnAddress(const std::atomic<std::int32_t>& address, std::int32_t undesired,
                   std::uint32_t timeoutMs) {
    const SystemFunctions& system = systemFunctions();
    if (!system.available()) return win32::fallbackWaitOnAddress(address, undesired, timeoutMs);
    const std::uint64_t deadline = monotonicMs() + timeoutMs;
    std::int32_t compare = undesired;
    for (;;) {
        if (address.load(std::memory_order_acquire) != undesired) return true;
        DWORD limit = INFINITE;
        if (timeoutMs != kInfinite) {
            const std::uint64_t now = monotonicMs();
            if (now >= deadline) return address.load(std::memory_order_acquire) != undesired;
            limit = static_cast<DWORD>(deadline - now);
        }
        // True when woken or when the word did not hold `undesired`; the caller re-checks.
        if (system.wait(word(address), &compare, sizeof compare, limit)) return true;
        if (GetLastError() != ERROR_TIMEOUT) {
            // Not expected; report a spurious return after a pause so that callers do not spin.
            sleepMs(1);
            return true;
        }
        // Timed out by the system's count: the loop checks the value and the library's clock.
    }
}

void wakeByAddress(const std::atomic<std::int32_t>& address) {
    const SystemFunctions& system = systemFunctions();
    if (!system.available()) {
        win32::fallbackWakeByAddress(address);
        return;
    }
    system.wakeAll(const_cast<std::atomic<std::int32_t>*>(&address));
}

}  // namespace rmspi::platform
