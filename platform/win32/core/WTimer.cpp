// The periodic timer on Win32: one library thread per armed period.
//
// The thread waits for a fixed deadline that advances by the period after
// each tick, so ticks do not drift; a late or long tick skips the ticks it
// came too close to (less than half a period) instead of firing them back to
// back, so no two ticks start closer than half a period.
//
// Unload and exit: the thread is made with CreateThread, holds its own
// reference to this module (taken before CreateThread) and leaves through
// FreeLibraryAndExitThread, so the code it runs stays mapped while it runs.
// KillTimer ends it: it waits until no tick is in progress and then, called
// from another thread, until the thread has ended (up to kThreadEndWaitMs),
// so that the module reference is given back and the owner's FreeLibrary
// unloads the module at once. Called from inside a tick it waits for
// neither: that thread leaves once the tick returns.
//
// Waiting for a thread's end under the loader lock deadlocks (the thread's
// exit takes it), which is why KillTimer belongs outside it, in the owner's
// explicit stop. The waits are only for threads still inside their loop:
// such a thread holds its module reference, so this module is not being
// unloaded. A static destructor at FreeLibrary therefore never waits here:
// it runs only once every thread has left its loop and let go of the module.
// A destructor at process exit touches nothing: the thread is already gone,
// maybe in the middle of holding the lock.
//
// The caller of KillTimer must hold a reference to this module of its own
// (as any caller of its code does): otherwise the thread's reference is the
// last one, and the module is unloaded under the waiting caller.
//
// State shared by a WTimer and its threads lives in a reference-counted
// block, so a thread that is still on its way out never reads freed memory.
#include "oskel/Oskel.h"

#include <windows.h>

#include <vector>

#include "ShutdownProbe.h"

namespace {

constexpr DWORD kThreadEndWaitMs = 5000;

// A thread whose handle is still open.
struct Worker {
    HANDLE handle;
    DWORD id;
    uint64_t epoch;  // the epoch it was started for
    bool left;       // it has left its loop and lets go of the module
};

struct Shared {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    LONG refs = 1;            // the WTimer, plus one per thread
    uint64_t epoch = 0;       // a thread of another epoch leaves
    bool running = false;     // a thread of the current epoch ticks
    ITimerEvent* sink = nullptr;
    WTimer* owner = nullptr;
    uint32_t period = 0;
    ULONGLONG deadline = 0;   // GetTickCount64 time of the next tick
    bool in_tick = false;     // some thread is inside OnTimer
    DWORD tick_thread = 0;    // that thread's id
    std::vector<Worker> workers;
};

void Release(Shared* s) {
    if (::InterlockedDecrement(&s->refs) == 0) delete s;
}

struct ThreadStart {
    Shared* shared;
    uint64_t epoch;
    HMODULE module;
};

DWORD WINAPI TimerThread(void* param) {
    ThreadStart start = *static_cast<ThreadStart*>(param);
    delete static_cast<ThreadStart*>(param);
    Shared* s = start.shared;

    ::AcquireSRWLockExclusive(&s->lock);
    while (s->epoch == start.epoch) {
        const ULONGLONG now = ::GetTickCount64();
        if (now < s->deadline) {
            const ULONGLONG wait = s->deadline - now;
            ::SleepConditionVariableSRW(&s->changed, &s->lock, wait > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(wait), 0);
            continue;
        }
        if (s->in_tick) {  // the tick of a thread being replaced is still running
            ::SleepConditionVariableSRW(&s->changed, &s->lock, INFINITE, 0);
            continue;
        }
        ITimerEvent* sink = s->sink;
        WTimer* owner = s->owner;
        // The next deadline stays on the fixed grid, but at least half a
        // period away: a late tick skips the grid points it came too close
        // to instead of being followed at once by another.
        const ULONGLONG half = (s->period + 1) / 2;
        s->deadline += s->period;
        if (s->deadline < now + half) {
            const ULONGLONG behind = now + half - s->deadline;
            s->deadline += (behind + s->period - 1) / s->period * s->period;
        }
        s->in_tick = true;
        s->tick_thread = ::GetCurrentThreadId();
        ::ReleaseSRWLockExclusive(&s->lock);

        try {
            sink->OnTimer(owner);  // its result does not change the ticking
        } catch (...) {
        }

        ::AcquireSRWLockExclusive(&s->lock);
        s->in_tick = false;
        s->tick_thread = 0;
        ::WakeAllConditionVariable(&s->changed);
    }
    for (Worker& w : s->workers) {
        if (w.epoch == start.epoch) w.left = true;
    }
    ::ReleaseSRWLockExclusive(&s->lock);
    Release(s);
    ::FreeLibraryAndExitThread(start.module, 0);
    return 0;
}

// With the lock held: waits until no tick is in progress, unless the caller
// is that tick.
void WaitForTickToEnd(Shared* s) {
    const DWORD self = ::GetCurrentThreadId();
    while (s->in_tick && s->tick_thread != self) ::SleepConditionVariableSRW(&s->changed, &s->lock, INFINITE, 0);
}

// With the lock held: closes the handles of threads that have left their loop.
void CloseLeftWorkers(Shared* s) {
    auto& workers = s->workers;
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->left) {
            ::CloseHandle(it->handle);
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

struct WTimer::Impl {
    Shared* shared = new Shared;
};

WTimer::WTimer() : impl_(new Impl) {}

WTimer::~WTimer() {
    if (ProcessShuttingDown()) return;  // threads are gone; nothing may wait or lock
    KillTimer();
    // What KillTimer kept is the caller's own thread (destroyed from inside
    // its tick): nobody stops it any more, so its handle goes now.
    Shared* s = impl_->shared;
    ::AcquireSRWLockExclusive(&s->lock);
    for (Worker& w : s->workers) ::CloseHandle(w.handle);
    s->workers.clear();
    ::ReleaseSRWLockExclusive(&s->lock);
    Release(s);
    delete impl_;
}

bool WTimer::SetTimer(ITimerEvent* sink, uint32_t period_ms) {
    if (sink == nullptr || period_ms == 0) return false;
    ResolveShutdownProbe();
    Shared* s = impl_->shared;

    ::AcquireSRWLockExclusive(&s->lock);
    const bool sink_changes = s->running && s->sink != sink;
    if (!s->running) {
        // The module reference is the thread's: it keeps this code mapped
        // until FreeLibraryAndExitThread.
        HMODULE module = nullptr;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&TimerThread)), &module)) {
            ::ReleaseSRWLockExclusive(&s->lock);
            return false;
        }
        // Set before the thread runs; a failed start leaves a harmless gap.
        ++s->epoch;
        ThreadStart* start = new ThreadStart{s, s->epoch, module};
        ::InterlockedIncrement(&s->refs);
        DWORD thread_id = 0;
        HANDLE thread = ::CreateThread(nullptr, 0, &TimerThread, start, 0, &thread_id);
        if (thread == nullptr) {
            ::InterlockedDecrement(&s->refs);  // the WTimer's own reference remains
            delete start;
            ::FreeLibrary(module);
            ::ReleaseSRWLockExclusive(&s->lock);
            return false;
        }
        // Kept for KillTimer; the thread takes the lock before it looks at it.
        CloseLeftWorkers(s);
        s->workers.push_back(Worker{thread, thread_id, s->epoch, false});
        s->running = true;
    }
    s->sink = sink;
    s->owner = this;
    s->period = period_ms;
    s->deadline = ::GetTickCount64() + period_ms;  // a re-armed timer starts a whole period anew
    ::WakeAllConditionVariable(&s->changed);
    // The replaced receiver is not called once this returns.
    if (sink_changes) WaitForTickToEnd(s);
    ::ReleaseSRWLockExclusive(&s->lock);
    return true;
}

void WTimer::KillTimer() {
    Shared* s = impl_->shared;
    const DWORD self = ::GetCurrentThreadId();
    std::vector<HANDLE> ending;  // threads still in their loop: waited for, then closed
    ::AcquireSRWLockExclusive(&s->lock);
    if (s->running) {
        ++s->epoch;
        s->running = false;
        ::WakeAllConditionVariable(&s->changed);
    }
    // Threads started from here on belong to a later arming (a SetTimer made
    // while this waits for a tick, e.g. from inside that tick): not stopped
    // here, and they stay listed for the stop that ends them.
    const uint64_t stop_epoch = s->epoch;
    WaitForTickToEnd(s);
    CloseLeftWorkers(s);
    // The caller's own thread stays listed: it leaves after its tick, and a
    // later stop from another thread waits for it.
    auto& workers = s->workers;
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->id != self && it->epoch < stop_epoch) {
            ending.push_back(it->handle);
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    ::ReleaseSRWLockExclusive(&s->lock);

    // Each of these threads is in its loop or on its way out, its module
    // reference still held, and none is the caller: no loader lock is held on
    // this module's behalf, and the threads need nothing the caller holds.
    const bool may_wait = !ProcessShuttingDown();
    const ULONGLONG deadline = ::GetTickCount64() + kThreadEndWaitMs;
    for (HANDLE thread : ending) {
        if (may_wait) {
            const ULONGLONG now = ::GetTickCount64();
            ::WaitForSingleObject(thread, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
        }
        ::CloseHandle(thread);
    }
}
