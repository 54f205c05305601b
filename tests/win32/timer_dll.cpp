// A DLL with a timer in static storage, as the adapter keeps its own: the
// unload tests load it, arm it, stop it and free it.
#include "oskel/Oskel.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace {

class Counter : public ITimerEvent {
public:
    bool OnTimer(WTimer*) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++ticks_;
        }
        cv_.notify_all();
        return true;
    }
    bool WaitFor(unsigned n, unsigned timeout_ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ticks_ >= n; });
    }
    unsigned Ticks() {
        std::lock_guard<std::mutex> lock(mu_);
        return ticks_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned ticks_ = 0;
};

Counter g_counter;
WTimer g_timer;

}  // namespace

extern "C" __declspec(dllexport) int TimerDllStart(unsigned period_ms) { return g_timer.SetTimer(&g_counter, period_ms); }
extern "C" __declspec(dllexport) void TimerDllStop() { g_timer.KillTimer(); }
extern "C" __declspec(dllexport) unsigned TimerDllTicks() { return g_counter.Ticks(); }
extern "C" __declspec(dllexport) int TimerDllWaitTicks(unsigned n, unsigned timeout_ms) {
    return g_counter.WaitFor(n, timeout_ms);
}
