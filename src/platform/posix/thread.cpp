// Joinable threads with a bounded join, built on std::thread and a completion event.
#include <unistd.h>

#include <new>
#include <system_error>
#include <thread>

#include "platform/clock_seam.h"
#include "platform/platform.h"

namespace rmspi::platform {

namespace {
// Identifiers are handed out in start order; 0 stays reserved for "no thread".
std::atomic<std::uint32_t> nextThreadId{1};
}  // namespace

struct Thread::Impl {
    Routine routine = nullptr;
    void* argument = nullptr;
    std::uint32_t id = 0;
    // Set by the thread itself once the routine has returned, so that a join can wait for
    // it with a limit (std::thread::join alone cannot).
    Event finished{true, false};
    std::thread thread;
    // Set when the routine let go of its own Thread object (destroyed or assigned over it
    // from inside the routine): nobody will join, so the thread frees this record itself.
    // Only the thread itself writes and reads it, so it needs no synchronisation.
    bool orphaned = false;
    // The process that started the thread: a child made by fork() has none of its threads,
    // and a join there would wait for ever.
    pid_t process = getpid();
    // Whether the thread takes part in the clock of the test programs (see clock_seam.h).
    bool onTestClock = false;

    bool inThisProcess() const { return process == getpid(); }

    bool onItsOwnThread() const { return thread.get_id() == std::this_thread::get_id(); }

    // Ends the ownership of `impl` without abandoning a running thread: waits for it, or,
    // when called from that very thread (which would wait for itself), leaves it to free
    // its record when the routine returns.
    static void release(std::unique_ptr<Impl>& impl) {
        if (!impl) return;
        if (!impl->inThisProcess()) {
            // Nothing to wait for; std::thread must not be destroyed joinable.
            impl->thread.detach();
            impl.reset();
            return;
        }
        if (impl->onItsOwnThread()) {
            impl->orphaned = true;
            impl->thread.detach();
            static_cast<void>(impl.release());
            return;
        }
        impl->finished.wait(kInfinite);
        impl->thread.join();
        impl.reset();
    }

    static void run(Impl* self) {
        const bool onTestClock = self->onTestClock;
        clock::threadStarted(onTestClock);
        self->routine(self->argument);
        if (self->orphaned) {
            delete self;
        } else {
            self->finished.set();
        }
        // Only after the routine's last signal: until then a join's limit must not pass.
        clock::threadEnding(onTestClock);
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
    try {
        auto impl = std::make_unique<Impl>();
        impl->routine = routine;
        impl->argument = argument;
        impl->id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
        if (impl->id == 0) impl->id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
        impl->onTestClock = clock::threadStarting();
        // The Impl lives on the heap, so its address stays valid for the thread even when
        // this Thread object is moved.
        try {
            impl->thread = std::thread(&Impl::run, impl.get());
        } catch (...) {
            clock::threadNotStarted(impl->onTestClock);
            throw;
        }
        Impl::release(impl_);  // a record inherited through fork(), if any
        impl_ = std::move(impl);
        return true;
    } catch (const std::system_error&) {
        return false;  // the OS refused the thread
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool Thread::running() const { return impl_ != nullptr && impl_->inThisProcess(); }

bool Thread::join(std::uint32_t timeoutMs) {
    if (!running()) {
        Impl::release(impl_);  // nothing left to wait for
        return true;
    }
    // A thread waiting for its own end would wait forever.
    if (impl_->onItsOwnThread()) return false;
    if (!impl_->finished.wait(timeoutMs)) return false;
    // The routine has returned; what is left of the thread ends at once.
    impl_->thread.join();
    impl_.reset();
    return true;
}

std::uint32_t Thread::id() const { return impl_ ? impl_->id : 0; }

}  // namespace rmspi::platform
