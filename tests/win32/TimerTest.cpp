// The periodic timer: ticks arrive on the library's thread, re-arming never
// doubles them, and no tick comes after KillTimer or the destructor, also
// when those are called from inside a tick.
#include "oskel/Oskel.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(15);

// Records every tick; an optional action runs inside the tick.
class Sink : public ITimerEvent {
public:
    bool OnTimer(WTimer* timer) override {
        std::function<void(WTimer*)> action;
        {
            std::lock_guard<std::mutex> lock(mu_);
            times_.push_back(Clock::now());
            timers_.push_back(timer);
            threads_.push_back(GetCurrentThreadId());
            in_tick_ = true;
            action = action_;
        }
        cv_.notify_all();
        if (action) action(timer);
        {
            std::lock_guard<std::mutex> lock(mu_);
            in_tick_ = false;
            ++finished_;
        }
        cv_.notify_all();
        return true;
    }

    void SetAction(std::function<void(WTimer*)> action) {
        std::lock_guard<std::mutex> lock(mu_);
        action_ = std::move(action);
    }
    bool WaitForTicks(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kBound, [&] { return times_.size() >= n; });
    }
    bool WaitForFinished(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kBound, [&] { return finished_ >= n; });
    }
    bool WaitInTick() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kBound, [&] { return in_tick_; });
    }
    // True when a tick beyond n arrives within the window: used to show that
    // none comes.
    bool TickBeyond(size_t n, std::chrono::milliseconds window) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, window, [&] { return times_.size() > n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return times_.size();
    }
    bool InTick() {
        std::lock_guard<std::mutex> lock(mu_);
        return in_tick_;
    }
    std::vector<Clock::time_point> Times() {
        std::lock_guard<std::mutex> lock(mu_);
        return times_;
    }
    std::vector<WTimer*> Timers() {
        std::lock_guard<std::mutex> lock(mu_);
        return timers_;
    }
    std::vector<DWORD> Threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
    std::vector<WTimer*> timers_;
    std::vector<DWORD> threads_;
    std::function<void(WTimer*)> action_;
    bool in_tick_ = false;
    size_t finished_ = 0;
};

// The ticks from index `from` on, against a schedule armed at `armed`: under
// load a tick may come late, and the one after it soon after, but none comes
// before its place on the grid. A shorter period or a doubled tick shows as a
// tick ahead of it. The margin is the timer's wake slack (16 ms) and the tick
// clock's granularity.
::testing::AssertionResult NoTickAheadOfSchedule(const std::vector<Clock::time_point>& t,
                                                 size_t from, Clock::time_point armed,
                                                 std::chrono::milliseconds period) {
    const auto margin = std::chrono::milliseconds(32);
    for (size_t i = from; i < t.size(); ++i) {
        const auto due = armed + period * static_cast<int>(i - from + 1) - margin;
        if (t[i] < due) {
            const auto early =
                std::chrono::duration_cast<std::chrono::milliseconds>(due + margin - t[i]);
            return ::testing::AssertionFailure()
                   << "tick " << i - from + 1 << " came " << early.count() << " ms before its time";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(WTimer, TicksArriveOnTheLibraryThreadWithTheFiringTimer) {
    Sink sink;
    WTimer timer;
    const Clock::time_point armed = Clock::now();
    ASSERT_TRUE(timer.SetTimer(&sink, 40));
    ASSERT_TRUE(sink.WaitForTicks(5));
    timer.KillTimer();
    for (WTimer* t : sink.Timers()) EXPECT_TRUE(*t == timer);
    for (DWORD id : sink.Threads()) EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(NoTickAheadOfSchedule(sink.Times(), 0, armed, std::chrono::milliseconds(40)));
}

TEST(WTimer, RefusesAMissingSinkOrAZeroPeriod) {
    Sink sink;
    WTimer timer;
    EXPECT_FALSE(timer.SetTimer(nullptr, 100));
    EXPECT_FALSE(timer.SetTimer(&sink, 0));
}

TEST(WTimer, EqualityIsIdentity) {
    WTimer a, b;
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
}

TEST(WTimer, RearmingReplacesThePeriodWithoutDoubleTicks) {
    Sink sink;
    WTimer timer;
    ASSERT_TRUE(timer.SetTimer(&sink, 30));
    ASSERT_TRUE(sink.WaitForTicks(2));
    // Arming an armed timer, several times over: still one tick per period.
    const Clock::time_point armed = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(timer.SetTimer(&sink, 200));
    const size_t before = sink.Count();
    ASSERT_TRUE(sink.WaitForTicks(before + 4));
    timer.KillTimer();
    // The old 30 ms period or a double tick would put a tick ahead of the new grid.
    EXPECT_TRUE(NoTickAheadOfSchedule(sink.Times(), before, armed, std::chrono::milliseconds(200)));
}

TEST(WTimer, RearmingWithAnotherSinkStopsTheOldOne) {
    Sink first, second;
    WTimer timer;
    ASSERT_TRUE(timer.SetTimer(&first, 30));
    ASSERT_TRUE(first.WaitForTicks(2));
    ASSERT_TRUE(timer.SetTimer(&second, 30));
    const size_t first_count = first.Count();
    EXPECT_FALSE(first.InTick());
    ASSERT_TRUE(second.WaitForTicks(3));
    timer.KillTimer();
    EXPECT_EQ(first.Count(), first_count);
}

TEST(WTimer, NoTickAfterKillTimerAndItWaitsForARunningTick) {
    Sink sink;
    WTimer timer;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sink.SetAction([release](WTimer*) { WaitForSingleObject(release, 20000); });
    ASSERT_TRUE(timer.SetTimer(&sink, 30));
    ASSERT_TRUE(sink.WaitInTick());
    // KillTimer must not return while the tick runs: release it from another
    // thread a little later.
    std::thread releaser([release] {
        Sleep(100);
        SetEvent(release);
    });
    timer.KillTimer();
    EXPECT_FALSE(sink.InTick());
    const size_t count = sink.Count();
    EXPECT_FALSE(sink.TickBeyond(count, std::chrono::milliseconds(300)));
    releaser.join();
    CloseHandle(release);
}

TEST(WTimer, KillTimerFromInsideTheTickReturnsAndNoTickFollows) {
    Sink sink;
    WTimer timer;
    sink.SetAction([](WTimer* t) { t->KillTimer(); });
    ASSERT_TRUE(timer.SetTimer(&sink, 30));
    ASSERT_TRUE(sink.WaitForFinished(1));
    EXPECT_FALSE(sink.TickBeyond(1, std::chrono::milliseconds(300)));

    // Armed again afterwards, it ticks again.
    sink.SetAction(nullptr);
    ASSERT_TRUE(timer.SetTimer(&sink, 30));
    EXPECT_TRUE(sink.WaitForTicks(3));
}

TEST(WTimer, DestroyedFromInsideTheTick) {
    Sink sink;
    WTimer* timer = new WTimer;
    sink.SetAction([](WTimer* t) { delete t; });
    ASSERT_TRUE(timer->SetTimer(&sink, 30));
    ASSERT_TRUE(sink.WaitForFinished(1));
    EXPECT_FALSE(sink.TickBeyond(1, std::chrono::milliseconds(300)));
}

TEST(WTimer, NoTickAfterTheDestructorReturns) {
    Sink sink;
    {
        WTimer timer;
        ASSERT_TRUE(timer.SetTimer(&sink, 20));
        ASSERT_TRUE(sink.WaitForTicks(2));
    }
    const size_t count = sink.Count();
    EXPECT_FALSE(sink.InTick());
    EXPECT_FALSE(sink.TickBeyond(count, std::chrono::milliseconds(300)));
}

// True when the thread has ended (or no longer exists).
bool ThreadEnded(DWORD id) {
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id);
    if (!h) return true;
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

// A tick that arms the timer again while KillTimer (on another thread) waits
// for it: that arming stands, and the stop that ends it later also waits for
// its thread to end. Nothing shows when KillTimer has begun to wait, so the
// tick gives it a lead, longer on each attempt.
TEST(WTimer, ArmedAgainFromTheTickThatKillTimerWaitsFor) {
    bool rearmed = false;
    for (DWORD lead : {100, 400, 1600}) {
        Sink sink;
        WTimer timer;
        HANDLE killing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sink.SetAction([&sink, killing, lead](WTimer* t) {
            sink.SetAction(nullptr);
            WaitForSingleObject(killing, 20000);
            Sleep(lead);
            t->SetTimer(&sink, 30);
        });
        ASSERT_TRUE(timer.SetTimer(&sink, 30));
        ASSERT_TRUE(sink.WaitInTick());
        SetEvent(killing);
        timer.KillTimer();  // returns after the tick, which armed the timer again
        CloseHandle(killing);
        const size_t count = sink.Count();
        // Had the arming come before the stop, the stop ended it: longer lead.
        if (!sink.TickBeyond(count + 1, std::chrono::milliseconds(2000))) continue;
        rearmed = true;
        const DWORD last_thread = sink.Threads().back();
        timer.KillTimer();
        EXPECT_TRUE(ThreadEnded(last_thread));
        break;
    }
    EXPECT_TRUE(rearmed) << "the tick never armed the timer while KillTimer waited";
}

}  // namespace
