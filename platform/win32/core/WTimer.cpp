// The periodic timer on Win32: one library thread per armed period.
//
// The thread waits for a fixed deadline that advances by the period after
// each tick, so ticks do not drift; a late or long tick skips the ticks it
// came too close to (less than half a period) instead of firing them back to
// back, so no two ticks start closer than half a period.
//
// Unload and exit: each thread is a rezwin::ModuleThread (see its header
// for the rule). KillTimer is the explicit stop: it waits until no tick is in
// progress and then, called from another thread, joins the threads of earlier
// armings, also those already past their loop. Called from inside a tick it
// waits for neither: that thread leaves once the tick returns. A destructor
// at process exit touches nothing.
//
// State shared by a WTimer and its threads is owned by all of them (a
// shared_ptr), so a thread that is still on its way out never reads freed
// memory.
#include "oskel/Oskel.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "rezwin/ModuleThread.h"
#include "rezwin/ShutdownProbe.h"
#include "rezwin/SrwGuard.h"

namespace {

using rezwin::SrwGuard;

// A thread whose handle is still open.
struct Worker {
    rezwin::ModuleThread thread;
    uint64_t epoch;  // the epoch it was started for
    bool left;       // it has left its loop and lets go of the module
};

struct Shared {
    rezwin::SrwLock lock;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;  // waited on under lock
    uint64_t epoch GUARDED_BY(lock) = 0;                   // a thread of another epoch leaves
    bool running GUARDED_BY(lock) = false;                 // a thread of the current epoch ticks
    ITimerEvent* sink GUARDED_BY(lock) = nullptr;
    WTimer* owner GUARDED_BY(lock) = nullptr;
    uint32_t period GUARDED_BY(lock) = 0;
    ULONGLONG deadline GUARDED_BY(lock) = 0;  // GetTickCount64 time of the next tick
    bool in_tick GUARDED_BY(lock) = false;    // some thread is inside OnTimer
    DWORD tick_thread GUARDED_BY(lock) = 0;   // that thread's id
    std::vector<Worker> workers GUARDED_BY(lock);
};

// A timed wait can end a few milliseconds before GetTickCount64 reaches its
// deadline (the wait and the tick count keep different clocks); under Wine
// every tick of a one-second timer did, and waited once to three times more.
// A wake within this much of the deadline is the tick.
constexpr ULONGLONG kWakeSlackMs = 16;

void TickLoop(Shared* s, uint64_t epoch) EXCLUDES(s->lock) {
    SrwGuard guard(s->lock);
    while (s->epoch == epoch) {
        const ULONGLONG now = ::GetTickCount64();
        if (now + kWakeSlackMs < s->deadline) {
            // Past the deadline by up to the slack, so that a wait that ends
            // early by the clock's granularity needs no second wait.
            const ULONGLONG wait = s->deadline - now + kWakeSlackMs;
            guard.Wait(s->changed, wait > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(wait));
            continue;
        }
        if (s->in_tick) {  // the tick of a thread being replaced is still running
            guard.Wait(s->changed, INFINITE);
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
        guard.Unlocked([&] {
            try {
                sink->OnTimer(owner);  // its result does not change the ticking
            } catch (...) {
            }
        });
        s->in_tick = false;
        s->tick_thread = 0;
        ::WakeAllConditionVariable(&s->changed);
    }
    for (Worker& w : s->workers) {
        if (w.epoch == epoch) w.left = true;
    }
}

// Waits, through guard's hold of the lock, until no tick is in progress,
// unless the caller is that tick.
void WaitForTickToEnd(Shared* s, SrwGuard& guard) REQUIRES(s->lock) {
    const DWORD self = ::GetCurrentThreadId();
    while (s->in_tick && s->tick_thread != self) guard.Wait(s->changed, INFINITE);
}

// Closes the handles of threads that have left their loop.
void CloseLeftWorkers(Shared* s) REQUIRES(s->lock) {
    auto& workers = s->workers;
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->left) {
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

struct WTimer::Impl {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

WTimer::WTimer() : impl_(std::make_unique<Impl>()) {}

WTimer::~WTimer() {
    if (rezwin::ProcessExiting()) {
        // The threads are gone, maybe holding the lock: nothing may wait,
        // lock or free, so the state is left to the process's end.
        static_cast<void>(impl_.release());
        return;
    }
    KillTimer();
    // What KillTimer kept is the caller's own thread (destroyed from inside
    // its tick): nobody stops it any more, so its handle goes now.
    Shared* s = impl_->shared.get();
    SrwGuard guard(s->lock);
    s->workers.clear();
}

bool WTimer::SetTimer(ITimerEvent* sink, uint32_t period_ms) {
    if (sink == nullptr || period_ms == 0) return false;
    rezwin::ResolveShutdownProbe();
    const std::shared_ptr<Shared>& shared = impl_->shared;
    Shared* s = shared.get();

    SrwGuard guard(s->lock);
    const bool sink_changes = s->running && s->sink != sink;
    if (!s->running) {
        // Set before the thread runs; a failed start leaves a harmless gap.
        const uint64_t epoch = ++s->epoch;
        rezwin::ModuleThread thread;
        // The thread takes the lock before it looks at the epoch or the
        // workers, and owns the state with the WTimer until its end.
        if (!thread.Start([shared, epoch] { TickLoop(shared.get(), epoch); })) return false;
        // Kept for KillTimer.
        CloseLeftWorkers(s);
        s->workers.push_back(Worker{std::move(thread), epoch, false});
        s->running = true;
    }
    s->sink = sink;
    s->owner = this;
    s->period = period_ms;
    s->deadline = ::GetTickCount64() + period_ms;  // a re-armed timer starts a whole period anew
    ::WakeAllConditionVariable(&s->changed);
    // The replaced receiver is not called once this returns.
    if (sink_changes) WaitForTickToEnd(s, guard);
    return true;
}

void WTimer::KillTimer() {
    Shared* s = impl_->shared.get();
    const DWORD self = ::GetCurrentThreadId();
    std::vector<rezwin::ModuleThread> ending;  // threads of earlier armings: joined
    {
        SrwGuard guard(s->lock);
        if (s->running) {
            ++s->epoch;
            s->running = false;
            ::WakeAllConditionVariable(&s->changed);
        }
        // Threads started from here on belong to a later arming (a SetTimer
        // made while this waits for a tick, e.g. from inside that tick): not
        // stopped here, and they stay listed for the stop that ends them.
        const uint64_t stop_epoch = s->epoch;
        WaitForTickToEnd(s, guard);
        // Every thread of an earlier arming is joined, also one that has
        // already left its loop: it holds its module reference until its very
        // end. The caller's own thread stays listed: it leaves after its
        // tick, and a later stop from another thread waits for it.
        auto& workers = s->workers;
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->thread.id() != self && it->epoch < stop_epoch) {
                ending.push_back(std::move(it->thread));
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Each of these threads is in its loop or on its way out, its module
    // reference still held, and none is the caller.
    const bool may_wait = !rezwin::ProcessExiting();
    const ULONGLONG deadline = ::GetTickCount64() + rezwin::kThreadEndWaitMs;
    for (rezwin::ModuleThread& thread : ending) {
        const ULONGLONG now = ::GetTickCount64();
        thread.Join(may_wait && now < deadline ? static_cast<DWORD>(deadline - now) : 0);
    }
}
