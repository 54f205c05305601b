// A timer inside a DLL and the DLL's unload: the timer's thread keeps the
// module mapped while it runs, so a FreeLibrary of an armed timer unloads
// nothing and ticks go on; once the timer is stopped the DLL unloads. And a
// process that exits with a timer still armed ends without hanging.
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

template <class F>
F Export(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// The timer thread lets go of the module as it leaves; give it a generous
// bound to do so.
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
    EXPECT_TRUE(WaitUntilUnloaded());
}

TEST(WTimerInADll, FreeLibraryOfAnArmedTimerKeepsTheDllUntilItStops) {
    HMODULE m = LoadLibraryW(kDll);
    ASSERT_NE(m, nullptr) << GetLastError();
    ASSERT_TRUE(Export<StartFn>(m, "TimerDllStart")(20));
    ASSERT_TRUE(Export<WaitFn>(m, "TimerDllWaitTicks")(2, kBoundMs));
    ASSERT_TRUE(FreeLibrary(m));

    // Still mapped, held by the timer's thread, and still ticking.
    HMODULE still = GetModuleHandleW(kDll);
    ASSERT_EQ(still, m);
    const unsigned ticks = Export<TicksFn>(still, "TimerDllTicks")();
    EXPECT_TRUE(Export<WaitFn>(still, "TimerDllWaitTicks")(ticks + 2, kBoundMs));
    Export<StopFn>(still, "TimerDllStop")();  // nothing of the DLL is called after this
    EXPECT_TRUE(WaitUntilUnloaded());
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

TEST(WTimerAtExit, ArmedTimerInStaticStorage) {
    EXPECT_TRUE(g_left_armed.SetTimer(&g_idle, 1));
}

}  // namespace
