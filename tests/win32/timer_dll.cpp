// A DLL with a timer in static storage, as the adapter keeps its own: the
// unload tests load it, arm it, stop it (from outside, or from inside a tick
// once an event of the test is set) and free it.
#include "oskel/Oskel.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

class Counter : public ITimerEvent {
public:
    bool OnTimer(WTimer* timer) override {
        HANDLE stop = stop_event.load();
        if (stop && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
            timer->KillTimer();  // from inside the tick: no wait for itself
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++ticks_;
        }
        cv_.notify_all();
        return true;
    }
    bool WaitFor(unsigned n, unsigned timeout_ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return ticks_ >= n; });
    }
    unsigned Ticks() {
        std::lock_guard<std::mutex> lock(mu_);
        return ticks_;
    }
    std::atomic<HANDLE> stop_event{nullptr};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned ticks_ = 0;
};

Counter g_counter;
WTimer g_timer;

}  // namespace

extern "C" __declspec(dllexport) int TimerDllStart(unsigned period_ms) {
    return g_timer.SetTimer(&g_counter, period_ms);
}
extern "C" __declspec(dllexport) void TimerDllStop() { g_timer.KillTimer(); }
// The next tick after event is set stops the timer from inside itself.
extern "C" __declspec(dllexport) void TimerDllStopInTickOn(HANDLE event) {
    g_counter.stop_event = event;
}
extern "C" __declspec(dllexport) unsigned TimerDllTicks() { return g_counter.Ticks(); }
extern "C" __declspec(dllexport) int TimerDllWaitTicks(unsigned n, unsigned timeout_ms) {
    return g_counter.WaitFor(n, timeout_ms);
}
