// The fake clock and timers: GetTickCount as the tests set it, and WTimer
// objects that fire only when a test fires them.
#include <algorithm>

#include "FakeState.h"

using namespace fake::detail;

namespace fake {

void SetTickCount(uint32_t tick) { g_tick.store(tick); }
// Unsigned wrap: 0xFFFFFFF0 advanced by 0x20 gives 0x10.
void AdvanceTicks(uint32_t ms) { g_tick.fetch_add(ms); }

int ArmedTimers() {
    rez::MutexLock lock(StateMutex());
    int armed = 0;
    for (const std::shared_ptr<TimerState>& t : S().timers) armed += t->armed;
    return armed;
}
uint32_t LastTimerPeriod() { FAKE_GET(records.last_period); }
int SetTimerCalls() { FAKE_GET(records.set_timer_calls); }
int KillTimerCalls() { FAKE_GET(records.kill_timer_calls); }

int FireTimers() {
    State& s = S();
    std::vector<std::shared_ptr<TimerState>> firing;
    {
        rez::MutexLock lock(StateMutex());
        for (auto& t : s.timers) {
            if (t->armed && t->sink) {
                t->in_flight.threads.insert(std::this_thread::get_id());
                firing.push_back(t);
            }
        }
    }
    for (auto& t : firing) {
        ITimerEvent* sink = nullptr;
        WTimer* timer = nullptr;
        {
            rez::MutexLock lock(StateMutex());
            if (t->armed) {
                sink = t->sink;
                timer = t->timer;
            }
        }
        if (sink) sink->OnTimer(timer);
        {
            rez::MutexLock lock(StateMutex());
            t->in_flight.threads.erase(t->in_flight.threads.find(std::this_thread::get_id()));
        }
        s.idle.notify_all();
    }
    return static_cast<int>(firing.size());
}

}  // namespace fake

struct WTimer::Impl {
    // Shared with FireTimers, whose snapshot can outlive the WTimer.
    std::shared_ptr<TimerState> state;
};

WTimer::WTimer() : impl_(std::make_unique<Impl>()) {
    auto state = std::make_shared<TimerState>();
    state->timer = this;
    impl_->state = state;
    rez::MutexLock lock(StateMutex());
    S().timers.push_back(state);
}

WTimer::~WTimer() {
    State& s = S();
    {
        rez::MutexLock lock(StateMutex());
        impl_->state->armed = false;
        s.timers.erase(std::remove(s.timers.begin(), s.timers.end(), impl_->state), s.timers.end());
        while (impl_->state->in_flight.OthersBusy()) lock.Wait(s.idle);
    }
}

bool WTimer::SetTimer(ITimerEvent* sink, uint32_t period_ms) {
    rez::MutexLock lock(StateMutex());
    ++S().records.set_timer_calls;
    S().records.last_period = period_ms;
    impl_->state->sink = sink;
    impl_->state->period = period_ms;
    impl_->state->armed = sink != nullptr;
    return sink != nullptr;
}

void WTimer::KillTimer() {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    ++s.records.kill_timer_calls;
    impl_->state->armed = false;
    while (impl_->state->in_flight.OthersBusy()) lock.Wait(s.idle);
}

namespace winapi {

uint32_t GetTickCount() { return g_tick.load(); }

}  // namespace winapi
