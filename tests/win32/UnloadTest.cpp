// A timer inside a DLL and the DLL's unload: the timer's thread keeps the
// module mapped while it runs, so a FreeLibrary of an armed timer unloads
// nothing and ticks go on. KillTimer from outside waits for the thread's end,
// so the FreeLibrary after it unloads the DLL at once; a timer stopped from
// inside its tick lets the DLL go when its thread has left (the last
// reference is then the thread's, and the DLL's static destructors run on it
// under the loader lock). And a process that exits with a timer still armed
// ends without hanging.
#include "oskel/Oskel.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

const wchar_t kDll[] = L"rezcore_timer_dll.dll";
constexpr DWORD kBoundMs = 15000;

using StartFn = int (*)(unsigned);
using StopFn = void (*)();
using TicksFn = unsigned (*)();
using WaitFn = int (*)(unsigned, unsigned);
using StopOnFn = void (*)(HANDLE);

template <class F>
F Export(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// A thread stopped from inside its own tick lets go of the module as it
// leaves, and nobody waits for it: give it a generous bound to do so.
bool WaitUntilUnloaded() {
    const DWORD start = GetTickCount();
    while (GetModuleHandleW(kDll) != nullptr) {
        if (GetTickCount() - start > kBoundMs) return false;
        Sleep(10);
    }
    return true;
}

TEST(WTimerInADll, StoppedTimerLetsTheDllUnload) {
    HMODULE m = LoadLibraryW(kDll);
    ASSERT_NE(m, nullptr) << GetLastError();
    ASSERT_TRUE(Export<StartFn>(m, "TimerDllStart")(20));
    ASSERT_TRUE(Export<WaitFn>(m, "TimerDllWaitTicks")(3, kBoundMs));
    Export<StopFn>(m, "TimerDllStop")();
    ASSERT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleW(kDll), nullptr);  // at once: the thread has ended
}

// Loads the DLL, arms its timer, frees it and checks that the timer's thread
// still holds it and ticks go on. The DLL's functions are called only while
// its thread cannot leave: the test holds a reference, or the thread runs
// until the test's event is set.
HMODULE ArmAndFree(HANDLE stop_in_tick) {
    HMODULE m = LoadLibraryW(kDll);
    EXPECT_NE(m, nullptr) << GetLastError();
    if (!m) return nullptr;
    Export<StopOnFn>(m, "TimerDllStopInTickOn")(stop_in_tick);
    EXPECT_TRUE(Export<StartFn>(m, "TimerDllStart")(20));
    EXPECT_TRUE(Export<WaitFn>(m, "TimerDllWaitTicks")(2, kBoundMs));
    EXPECT_TRUE(FreeLibrary(m));
    HMODULE still = GetModuleHandleW(kDll);
    EXPECT_EQ(still, m);
    if (still != m) return nullptr;
    const unsigned ticks = Export<TicksFn>(m, "TimerDllTicks")();
    EXPECT_TRUE(Export<WaitFn>(m, "TimerDllWaitTicks")(ticks + 2, kBoundMs));
    return m;
}

TEST(WTimerInADll, FreedArmedTimerStoppedByItsOwnerAgainUnloadsAtOnce) {
    HMODULE m = ArmAndFree(nullptr);
    ASSERT_NE(m, nullptr);
    // The owner takes the module again to stop it, as a caller must hold it.
    ASSERT_EQ(LoadLibraryW(kDll), m);
    Export<StopFn>(m, "TimerDllStop")();
    ASSERT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleW(kDll), nullptr);
}

TEST(WTimerInADll, FreedArmedTimerStoppedInsideItsTickLetsTheDllGo) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    HMODULE m = ArmAndFree(stop);
    EXPECT_NE(m, nullptr);
    // Nothing of the DLL is called after this: the next tick kills the timer,
    // its thread leaves and gives back the last reference.
    SetEvent(stop);
    EXPECT_TRUE(WaitUntilUnloaded());
    CloseHandle(stop);
}

// Runs last: the DLL stays loaded with its timer armed, so its static
// destructor runs at process exit, after the system has ended the timer's
// thread (maybe in the middle of a tick). It must return at once there; a
// hang shows as the test program's timeout.
TEST(WTimerInADllAtExit, ArmedWhenTheProcessExits) {
    HMODULE m = LoadLibraryW(kDll);
    ASSERT_NE(m, nullptr) << GetLastError();
    ASSERT_TRUE(Export<StartFn>(m, "TimerDllStart")(1));
    ASSERT_TRUE(Export<WaitFn>(m, "TimerDllWaitTicks")(3, kBoundMs));
}

class Idle : public ITimerEvent {
public:
    bool OnTimer(WTimer*) override { return true; }
};

// Destroyed by the exit code of the program while its thread still runs.
Idle g_idle;
WTimer g_left_armed;

TEST(WTimerAtExit, ArmedTimerInStaticStorageLetsTheProcessExit) {
    EXPECT_TRUE(g_left_armed.SetTimer(&g_idle, 1));
}

}  // namespace
