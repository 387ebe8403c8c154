// A join ends once the thread's routine has returned, even while the thread itself cannot
// exit yet: its exit waits for the loader lock, which an unload holds while the library's
// detach joins the acquisition thread.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace rmspi::platform {
namespace {

using LockLoader = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoader = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

struct Steps {
    Event started;
    Event go;
};

void routine(void* argument) {
    auto* steps = static_cast<Steps*>(argument);
    steps->started.set();
    (void)steps->go.wait(kInfinite);
}

TEST(ThreadJoin, EndsWhenTheRoutineHasReturnedThoughTheThreadCannotExitYet) {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    const auto lock = reinterpret_cast<LockLoader>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    const auto unlock = reinterpret_cast<UnlockLoader>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    ASSERT_TRUE(lock != nullptr && unlock != nullptr);

    Steps steps;
    Thread thread;
    ASSERT_TRUE(thread.start(&routine, &steps));
    ASSERT_TRUE(steps.started.wait(10000));
    // From here the thread can return from its routine but not finish its exit.
    ULONG_PTR cookie = 0;
    ASSERT_EQ(lock(0, nullptr, &cookie), 0);
    steps.go.set();
    const bool joined = thread.join(5000);
    const bool running = thread.running();
    unlock(0, cookie);
    EXPECT_TRUE(joined) << "the join waited for the thread's exit, which the loader lock holds up";
    EXPECT_FALSE(running);
}

}  // namespace
}  // namespace rmspi::platform
