// Joinable threads with a bounded join: CreateThread, a wait on the thread's handle, CloseHandle.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/platform.h"
#include "platform/win32/handle_wait.h"
#include "platform/win32/unique_handle.h"

namespace rmspi::platform {

struct Thread::Impl {
    Routine routine = nullptr;
    void* argument = nullptr;
    win32::UniqueHandle handle;
    DWORD id = 0;
    // The module holding this code, kept loaded while the thread runs: a host that unloads the
    // library while a thread still runs would otherwise pull the code from under it, and
    // waiting for the thread inside the unload cannot work (the thread's exit needs the
    // loader, which the unload holds). The thread lets go of it as its very last act.
    HMODULE module = nullptr;
    // orphaned: the routine let go of its own Thread object (destroyed or assigned over it
    // from inside the routine): nobody will join, so the thread frees this record itself.
    // Only the thread itself writes and reads it.
    bool orphaned = false;
    // returned: the routine has returned and the thread no longer touches this record. From
    // then on the thread only exits, and a joiner does not wait for that: the exit needs the
    // loader lock, which an unload that joins from the library's detach holds (the module's
    // last reference may be the one the thread has just given back). The thread may even be
    // the one unloading, whose Thread object the unload then destroys on the thread itself.
    std::atomic<bool> returned{false};

    bool onItsOwnThread() const { return id == GetCurrentThreadId(); }

    // Ends the ownership of `impl` without abandoning a running thread: waits for it, or,
    // when called from that very thread (which would wait for itself), leaves it to free its
    // record when the routine returns.
    static void release(std::unique_ptr<Impl>& impl) {
        if (!impl) return;
        if (impl->onItsOwnThread() && !impl->returned.load(std::memory_order_acquire)) {
            impl->orphaned = true;
            static_cast<void>(impl.release());
            return;
        }
        // Until the routine has returned, or the thread has ended (also when the process
        // exit ended it).
        impl->waitForRoutine(kInfinite);
        impl.reset();
    }

    // Waits up to `timeoutMs` for the routine to return; true when it has. In slices, so that
    // a routine that returns while its thread cannot exit yet ends the wait all the same.
    bool waitForRoutine(std::uint32_t timeoutMs) const {
        constexpr std::uint32_t kLookMs = 20;
        const std::uint64_t deadline = timeoutMs == kInfinite ? 0 : monotonicMs() + timeoutMs;
        for (;;) {
            if (returned.load(std::memory_order_acquire)) return true;
            std::uint32_t slice = kLookMs;
            if (timeoutMs != kInfinite) {
                const std::uint64_t now = monotonicMs();
                slice = static_cast<std::uint32_t>(
                    deadline > now ? std::min<std::uint64_t>(deadline - now, kLookMs) : 0);
            }
            if (win32::waitForHandle(handle.get(), slice) == win32::WaitOutcome::Signalled)
                return true;
            if (timeoutMs != kInfinite && monotonicMs() >= deadline)
                return returned.load(std::memory_order_acquire);
        }
    }

    static DWORD WINAPI run(LPVOID argument) {
        auto* self = static_cast<Impl*>(argument);
        const HMODULE module = self->module;
        self->routine(self->argument);
        if (self->orphaned) {
            delete self;
        } else {
            self->returned.store(true, std::memory_order_release);
        }
        // Returns into no code of the module: the reference may be the module's last.
        FreeLibraryAndExitThread(module, 0);
    }
};

// Out of line: unique_ptr<Impl> needs the complete Impl wherever it may be destroyed.
Thread::Thread() = default;

Thread::~Thread() { Impl::release(impl_); }

Thread::Thread(Thread&& other) noexcept : impl_(std::move(other.impl_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The thread this object held must not be abandoned while it still runs.
        Impl::release(impl_);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

bool Thread::start(Routine routine, void* argument) {
    // One object holds one thread: starting again while the first still runs would lose it.
    if (running() || routine == nullptr) return false;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) return false;
    impl->routine = routine;
    impl->argument = argument;
    // A counted reference to the module holding run().
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&Impl::run), &impl->module))
        return false;
    // The default stack size; the Impl lives on the heap, so its address stays valid for the
    // thread even when this Thread object is moved. The thread may run before CreateThread
    // returns, so its identifier is written into the record before it starts.
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, &Impl::run, impl.get(), CREATE_SUSPENDED, &id);
    if (handle == nullptr) {
        FreeLibrary(impl->module);
        return false;
    }
    impl->handle.reset(handle);
    impl->id = id;
    if (ResumeThread(handle) == static_cast<DWORD>(-1)) {
        // Never ran: end it where it stands and give its module reference back ourselves.
        TerminateThread(handle, 0);
        win32::waitForHandle(handle, kInfinite);
        FreeLibrary(impl->module);
        return false;
    }
    impl_ = std::move(impl);
    return true;
}

bool Thread::join(std::uint32_t timeoutMs) {
    if (!running()) return true;  // nothing left to wait for
    // A thread waiting for its own end would wait forever.
    if (impl_->onItsOwnThread() && !impl_->returned.load(std::memory_order_acquire)) return false;
    // The routine's return is what a join waits for; the thread's exit is not.
    if (!impl_->waitForRoutine(timeoutMs)) return false;
    impl_.reset();
    return true;
}

bool Thread::running() const { return impl_ != nullptr; }

std::uint32_t Thread::id() const { return impl_ ? static_cast<std::uint32_t>(impl_->id) : 0; }

}  // namespace rmspi::platform
