// The one-second tick: heartbeat, keep-alive check, supervision and restart
// budget, on the fake's manual clock and timer.
#include <thread>

#include "AgentTestSupport.h"

using namespace fake;

namespace {
const wchar_t kMissOnce[] = L"REZidodora进程失去响应一次";
const wchar_t kVanished[] = L"检测到REZidodora进程不存在，正在重新启动REZidodora进程...";
const wchar_t kRestarting[] = L"REZidodora失去响应，正在重新启动";
}  // namespace

class SuperviseTest : public AgentTest {
protected:
    // Two misses with a timeout of 0: the next check reports unresponsive.
    void MakeUnresponsive() {
        QVAP_SetProcKeepAliveTimeout(0);
        AdvanceTicks(1);
        ASSERT_TRUE(Agent().CheckKeepAlive());  // the forgiven first miss
        AdvanceTicks(1);
    }
};

TEST_F(SuperviseTest, SilenceBeyondTheTimeoutIsAMissAndAnyMessageEndsIt) {
    enum Kind { kCheck, kMessage, kReady };
    struct Step {
        Kind kind;
        uint32_t tick;
        bool result;     // of the check
        int miss_lines;  // first-miss lines written so far
    };
    struct Case {
        const char* name;
        uint32_t start;
        int timeout;
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {"exactly T is no miss, T+1 is; then the count grows", 1000, 30000,
         {{kCheck, 31000, true, 0}, {kCheck, 31001, true, 1}, {kCheck, 61001, true, 1},
          {kCheck, 61002, false, 1}, {kCheck, 91002, true, 1}, {kCheck, 91003, false, 1},
          {kCheck, 121004, false, 1}, {kCheck, 151005, false, 1}}},
        {"across the wrap: 4096 before to 4096 after is 8192", 0xFFFFF000u, 8191,
         {{kCheck, 4096, true, 1}}},
        {"across the wrap, timeout 8192: no miss", 0xFFFFF000u, 8192, {{kCheck, 4096, true, 0}}},
        {"timeout 0", 100, 0,
         {{kCheck, 100, true, 0}, {kCheck, 101, true, 1}, {kCheck, 102, false, 1}, {kCheck, 103, false, 1}}},
        {"timeout -1: never a miss", 5, -1, {{kCheck, 4, true, 0}, {kCheck, 0x80000000u, true, 0}}},
        {"timeout -2: only the longest silence", 5, -2, {{kCheck, 4, true, 1}}},
        {"a message between the first and second miss", 0, 1000,
         {{kCheck, 1001, true, 1}, {kMessage, 1500, true, 1}, {kCheck, 2500, true, 1},
          {kCheck, 2501, true, 2}, {kCheck, 3502, false, 2}}},
        // The reference service's only answer to a heartbeat.
        {"a repeated ready refreshes like any message", 0, 1000,
         {{kReady, 500, true, 0}, {kReady, 1500, true, 0}, {kCheck, 2500, true, 0}, {kCheck, 2501, true, 1}}},
        {"a message after the second miss makes it responsive again", 0, 1000,
         {{kCheck, 1001, true, 1}, {kCheck, 2002, false, 1}, {kMessage, 2100, true, 1},
          {kCheck, 3100, true, 1}, {kCheck, 3101, true, 2}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetTickCount(c.start);
        QVAP_SetProcKeepAliveTimeout(c.timeout);  // creates the agent: the silence starts now
        Connect();
        for (const Step& s : c.steps) {
            SCOPED_TRACE("tick " + std::to_string(s.tick));
            SetTickCount(s.tick);
            if (s.kind == kMessage) {
                EXPECT_TRUE(DeliverFromService(Message{0x3333, {}}));  // any id refreshes
            } else if (s.kind == kReady) {
                EXPECT_TRUE(DeliverFromService(Message{MSG_SERVICE_READY, {}}));
            } else {
                EXPECT_EQ(Agent().CheckKeepAlive(), s.result);
            }
            EXPECT_EQ(CountLogs(kMissOnce), s.miss_lines);
        }
    }
}

TEST_F(SuperviseTest, ForgedMessageDoesNotRefreshTheKeepAlive) {
    QVAP_SetProcKeepAliveTimeout(10);
    Connect();
    SetTickCount(11);
    ASSERT_TRUE(Agent().CheckKeepAlive());
    SetTickCount(15);
    ASSERT_TRUE(DeliverFrom(OtherHandle(), Message{0x3333, {}}));
    SetTickCount(22);
    EXPECT_FALSE(Agent().CheckKeepAlive());
}

// What a case sets up, by name.
enum Setup : unsigned {
    kConnected = 1 << 0,
    kEndpoint = 1 << 1,      // the service's endpoint is registered
    kWindow = 1 << 2,        // its window lives
    kProcess = 1 << 3,       // a process named REZidodora.exe (id 1234) runs
    kUnresponsive = 1 << 4,  // two misses: the next check reports unresponsive
    kOpenFails = 1 << 5,     // OpenProcess is denied (error 5)
};

TEST_F(SuperviseTest, LeavesAResponsiveServiceRelaunchesAVanishedOneAndReplacesAHungOne) {
    struct Case {
        const char* name;
        unsigned setup;
        uint32_t owner;  // the process owning the service's endpoint (0: none)
        int max_count;
        bool result;
        std::vector<std::string> events;  // platform calls and the callback, in order
        bool ready_after;
        int count_after;
        std::vector<std::wstring> lines;  // formatted
        std::vector<uint32_t> terminated;
        int name_lookups;  // GetProcessId("REZidodora.exe", false) calls
    };
    const std::vector<std::string> kill = {"OpenProcess", "TerminateProcess", "CloseHandle",
                                           "restart 1", "RunProcess"};
    const std::vector<std::string> no_kill = {"OpenProcess", "restart 1", "RunProcess"};
    auto line = [](const wchar_t* handle, const wchar_t* pid) {
        return std::wstring(L"REZidodora进程失去响应,强行终止进程 HANDLE:0x") + handle +
               L" PID:0x" + pid;
    };
    const unsigned present = kConnected | kEndpoint | kWindow;
    // clang-format off
    const Case cases[] = {
        {"budget used up", kConnected, 0, 0, false, {}, true, 0, {}, {}, 0},
        {"not connected", 0, 0, 10, false, {}, true, 0, {}, {}, 0},
        {"endpoint present, responsive", present | kProcess, 1234, 10, true, {}, true, 0, {}, {}, 0},
        {"process without endpoint, responsive", kConnected | kWindow | kProcess, 0, 10, true, {}, true, 0, {}, {}, 1},
        {"endpoint window gone, process, responsive", kConnected | kEndpoint | kProcess, 1234, 10, true, {}, true, 0,
         {}, {}, 1},
        {"no endpoint, no process", kConnected | kWindow, 0, 10, false, {"restart 0", "RunProcess"}, false, 1,
         {kVanished}, {}, 1},
        {"endpoint present, unresponsive", present | kProcess | kUnresponsive, 1234, 10, true, kill, false, 1,
         {line(L"1000", L"4d2"), kRestarting}, {1234}, 0},
        // The endpoint's owner is terminated only when its image is the
        // service's; another owner is left alone and the service is found
        // by name instead (or nothing is terminated when none runs).
        {"endpoint owned by another program, unresponsive", present | kProcess | kUnresponsive, 77, 10, true,
         kill, false, 1, {line(L"1000", L"4d2"), kRestarting}, {1234}, 1},
        {"endpoint owned by another program, no service process", present | kUnresponsive, 77, 10, true, no_kill,
         false, 1, {line(L"0", L"0"), kRestarting}, {}, 1},
        {"process without endpoint, unresponsive", kConnected | kWindow | kProcess | kUnresponsive, 0, 10, true,
         kill, false, 1, {line(L"1000", L"4d2"), kRestarting}, {1234}, 1},
        {"endpoint present, unresponsive, its owner gone", present | kUnresponsive, 0, 10, true, no_kill, false, 1,
         {line(L"0", L"0"), kRestarting}, {},1},
        {"unresponsive, access denied", present | kProcess | kUnresponsive | kOpenFails, 1234, 10, true, no_kill,
         false, 1, {line(L"0", L"4d2"), kRestarting}, {}, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        QVAP_SetRestartMaxCount(c.max_count);
        const bool connected = c.setup & kConnected;
        if (connected) {
            EXPECT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, true));  // launches it
            Ready();
        }
        // The process table and the endpoint as the case says.
        Reset();
        if (c.setup & kProcess) AddProcess(rez::kServiceImageName, 1234);
        if (c.owner && c.owner != 1234) AddProcess(L"Other.exe", c.owner);
        SetServiceOwner(c.owner);
        SetServiceRegistered(c.setup & kEndpoint);
        SetServiceWindowAlive(c.setup & kWindow);
        if (c.setup & kOpenFails) FailOpenProcess(5);
        if (c.setup & kUnresponsive) MakeUnresponsive();
        ClearLogs();

        EXPECT_EQ(Agent().SuperviseService(), c.result);
        EXPECT_EQ(Events(), c.events);
        EXPECT_EQ(Agent().IsServiceReady(), connected ? c.ready_after : false);
        EXPECT_EQ(g_restart_count, c.count_after);
        std::vector<std::wstring> lines;
        for (const LogEntry& e : Logs()) lines.push_back(e.text);
        EXPECT_EQ(lines, c.lines);
        for (const LogEntry& e : Logs()) {
            EXPECT_EQ(e.level, 0);
            EXPECT_EQ(e.source, L"REZidodoraAgent");
        }
        EXPECT_EQ(TerminatedPids(), c.terminated);
        EXPECT_EQ(TerminateExitCodes(), std::vector<uint32_t>(c.terminated.size(), 0u));
        // The lookup by name: the fixed image name with the flag false, at
        // most once, and only without a reachable endpoint.
        EXPECT_EQ(GetProcessIdCalls(), c.name_lookups);
        for (const ProcessLookup& l : ProcessLookups()) {
            EXPECT_EQ(l.image, L"REZidodora.exe");
            EXPECT_FALSE(l.include_self);
        }
        if (!c.events.empty() && c.events.back() == "RunProcess") {
            const RunCall r = RunCalls().back();
            EXPECT_EQ(r.path, kServicePathW);
            EXPECT_EQ(r.params, L"HostApp");
            EXPECT_TRUE(r.work_dir_null && !r.inherit && r.flags == 0 && r.close_handles);
        }
        // Every unresponsive service is opened for termination, with the id
        // found or with 0 when none was.
        if (connected && (c.setup & kUnresponsive)) {
            EXPECT_EQ(OpenCalls().size(), 1u);
            for (const OpenCall& o : OpenCalls()) {
                EXPECT_EQ(o.access, winapi::kProcessTerminate);
                EXPECT_FALSE(o.inherit);
                EXPECT_EQ(o.pid, !c.terminated.empty()    ? c.terminated[0]
                                 : (c.setup & kOpenFails) ? 1234u
                                                          : 0u);
            }
        } else {
            EXPECT_TRUE(OpenCalls().empty());
        }
        EXPECT_EQ(LeakedHandles(), 0);
    }
}

TEST_F(SuperviseTest, NullRestartCallbackIsNotCalled) {
    ASSERT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, true));
    Reset();
    SetServiceRegistered(false);
    EXPECT_FALSE(Agent().SuperviseService());
    EXPECT_EQ(Events(), std::vector<std::string>{"RunProcess"});
    EXPECT_EQ(g_restart_count, 1);
}

TEST_F(SuperviseTest, EveryTickSendsTheHeartbeatAlsoWithTheBudgetUsedUp) {
    Connect();
    QVAP_SetRestartMaxCount(0);
    EXPECT_EQ(FireTimers(), 1);
    EXPECT_EQ(FireTimers(), 1);
    EXPECT_EQ(PostedCount(MSG_HEARTBEAT), 2);
    // A tick from another timer does nothing.
    WTimer other;
    EXPECT_FALSE(Agent().OnTimer(&other));
    EXPECT_EQ(PostedCount(MSG_HEARTBEAT), 2);
}

TEST_F(SuperviseTest, RelaunchesStopAtTheBudgetAndReinitializingDoesNotRestoreIt) {
    // A service that cannot be started: found missing on every tick.
    Connect();
    Reset();
    SetServiceRegistered(false);
    SetRunProcessResult(2);
    auto tick_n = [](int n) {
        for (int i = 0; i < n; ++i) FireTimers();
    };
    tick_n(12);
    EXPECT_EQ(RunCalls().size(), 10u);  // the tenth relaunch is the last
    EXPECT_EQ(g_restart_count, 10);
    EXPECT_EQ(PostedCount(MSG_HEARTBEAT), 0);  // the service's endpoint is not registered
    QVAP_SetRestartMaxCount(11);               // raised at run time: one more
    tick_n(3);
    EXPECT_EQ(RunCalls().size(), 11u);
    // UnInitialize and Initialize do not restore it.
    QVAP_UnInitialize("x");
    ASSERT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, true));
    const size_t launches = RunCalls().size();
    tick_n(3);
    EXPECT_EQ(RunCalls().size(), launches);
    EXPECT_EQ(g_restart_count, 11);
}

TEST_F(SuperviseTest, BudgetZeroOrNegativeNeverSupervises) {
    for (int budget : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(budget);
        Fresh();
        QVAP_SetRestartMaxCount(budget);  // set before Initialize, stays in force
        EXPECT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, true));
        Reset();
        SetServiceRegistered(false);
        FireTimers();
        FireTimers();
        EXPECT_TRUE(RunCalls().empty());
        EXPECT_EQ(GetProcessIdCalls(), 0);
        EXPECT_TRUE(Recorder::Take().empty());
    }
}

TEST_F(SuperviseTest, RestartedServiceIsQueuedForAgainUntilItsReady) {
    Connect();
    Ready();
    Reset();
    SetServiceRegistered(false);  // vanished
    EXPECT_FALSE(Agent().SuperviseService());
    SetServiceRegistered(true);
    EXPECT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "e"));
    EXPECT_EQ(PostedCount(MSG_START_DOWNLOAD), 0);
    Ready();
    EXPECT_EQ(PostedCount(MSG_START_DOWNLOAD), 1);
}

TEST_F(SuperviseTest, AfterATerminationASilentNewServiceIsTerminatedOnePeriodLater) {
    QVAP_SetProcKeepAliveTimeout(1000);
    Connect();
    SetTickCount(1001);
    ASSERT_TRUE(Agent().SuperviseService());  // first miss, forgiven
    SetTickCount(2002);
    ASSERT_TRUE(Agent().SuperviseService());  // terminated and relaunched
    EXPECT_EQ(g_restart_count, 1);
    AddProcess(rez::kServiceImageName, 99);  // the new one, silent
    SetTickCount(3002);
    ASSERT_TRUE(Agent().SuperviseService());
    EXPECT_EQ(g_restart_count, 1);
    SetTickCount(3003);
    ASSERT_TRUE(Agent().SuperviseService());  // no forgiving first miss this time
    EXPECT_EQ(g_restart_count, 2);
    EXPECT_EQ(CountLogs(kMissOnce), 1);
}

namespace {
void REZ_STDCALL UnInitializeOnRestart(int kind) {
    fake::Trace("restart " + std::to_string(kind));
    QVAP_UnInitialize("from restart callback");
}
}  // namespace

// The restart callback runs inside the tick, without the agent's guard: it
// may close the endpoint and stop the very timer that is ticking.
TEST_F(SuperviseTest, RestartCallbackMayUnInitializeFromInsideTheTick) {
    Connect(UnInitializeOnRestart);
    Reset();
    SetServiceRegistered(false);  // vanished: callback 0
    EXPECT_EQ(FireTimers(), 1);
    EXPECT_EQ(Events(), (std::vector<std::string>{"restart 0", "RunProcess"}));
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_EQ(ArmedTimers(), 0);
    EXPECT_EQ(g_restart_count, 1);
}

namespace {
Latch* g_entered = nullptr;
Latch* g_release = nullptr;
void Block() {
    g_entered->Open();
    g_release->WaitOpen(30);
}
void REZ_STDCALL BlockingCounts(uintptr_t, uint64_t, uint64_t, uint32_t) { Block(); }
void REZ_STDCALL BlockingCodes(uintptr_t, uint64_t, uint64_t, int32_t, int32_t) { Block(); }
void REZ_STDCALL BlockingText(uintptr_t, const char*, int32_t) { Block(); }
}  // namespace

// A host callback that blocks (a GUI host's SendMessage to a busy window)
// stops the reads of the thread that calls it: that time is not the
// service's silence, whichever notification called it. A service that stays
// silent once the callback has returned is still terminated after the usual
// two periods.
TEST_F(SuperviseTest, TimeInsideACallbackIsNotTheServicesSilence) {
    struct Case {
        uint32_t id;
        void* callback;
    };
    const Case cases[] = {
        {MSG_NOTIFY_COUNTS, FnPtr(BlockingCounts)},
        {MSG_NOTIFY_CODES, FnPtr(BlockingCodes)},
        {MSG_NOTIFY_JSON, FnPtr(BlockingText)},
        {MSG_NOTIFY_TEXT, FnPtr(BlockingText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Fresh();
        Latch entered, release;
        g_entered = &entered;
        g_release = &release;
        QVAP_SetProcKeepAliveTimeout(1000);
        Connect();
        Ready();
        QVAP_StartUnpatchFile("a", "b", 0, 0, c.callback, nullptr);
        SetTickCount(100);
        const uint64_t callback = Addr(c.callback);
        std::thread delivery([&] {
            DeliverFromService(Message{c.id, {U64(callback), U64(0), Str("x")}});
        });
        ASSERT_TRUE(entered.WaitOpen(30));
        for (uint32_t t = 1100; t <= 6100; t += 1000) {  // six seconds inside the callback
            SetTickCount(t);
            EXPECT_TRUE(Agent().SuperviseService());
        }
        EXPECT_EQ(CountLogs(kMissOnce), 0);
        release.Open();
        delivery.join();
        ClearLogs();
        // The silence resumes where the callback began: one period from its return.
        struct After {
            uint32_t tick;
            int miss_lines;
            int restarts;
        };
        const After after[] = {{7100, 0, 0}, {7101, 1, 0}, {8101, 1, 0}, {8102, 1, 1}};
        for (const After& step : after) {
            SCOPED_TRACE(step.tick);
            SetTickCount(step.tick);
            EXPECT_TRUE(Agent().SuperviseService());
            EXPECT_EQ(CountLogs(kMissOnce), step.miss_lines);
            EXPECT_EQ(g_restart_count, step.restarts);
        }
        EXPECT_EQ(TerminatedPids(), std::vector<uint32_t>{1234});
    }
}

namespace {
int g_reinit_budget_calls = 0;
void REZ_STDCALL ReinitializeOnRestart(int kind) {
    ++g_reinit_budget_calls;
    fake::Trace("restart " + std::to_string(kind));
    QVAP_UnInitialize("from restart callback");
    QVAP_Initialize("t", kServicePath, ReinitializeOnRestart, true);
}
}  // namespace

// A restart callback that re-initialises (allowed: a callback may call any
// export) with a service that cannot start: every step still ends not ready,
// with one launch, its line, and the relaunch counted, so the budget holds.
TEST_F(SuperviseTest, RestartCallbackMayReinitialize) {
    g_reinit_budget_calls = 0;
    QVAP_SetRestartMaxCount(3);
    Connect(ReinitializeOnRestart);
    Ready();
    Reset();
    SetServiceRegistered(false);  // vanished, and every launch fails
    SetRunProcessResult(2);
    ASSERT_EQ(FireTimers(), 1);
    EXPECT_FALSE(Agent().IsServiceReady());
    EXPECT_EQ(Events(), (std::vector<std::string>{"restart 0", "RunProcess"}));
    for (int i = 0; i < 8; ++i) FireTimers();
    EXPECT_EQ(g_reinit_budget_calls, 3);
    EXPECT_EQ(g_restart_count, 3);
    EXPECT_EQ(RunCalls().size(),
              3u);  // the callback's QVAP_Initialize launched; the step did not again
    EXPECT_EQ(CountLogs(kVanished), 3);
    EXPECT_EQ(OpenEndpoints(), 1);
    EXPECT_EQ(ArmedTimers(), 1);
}

namespace {
void REZ_CDECL CdeclRestart(int kind) { RecordRestart(kind); }
}  // namespace

// A __cdecl restart callback (in the 32-bit build) leaves its argument on the
// stack; called through the guard on every tick, the supervision goes on.
TEST_F(SuperviseTest, CdeclRestartCallbackKeepsTheTickWorking) {
    Connect(reinterpret_cast<QVAP_RestartCallback>(FnPtr(CdeclRestart)));
    QVAP_SetRestartMaxCount(INT32_MAX);
    Reset();
    SetServiceRegistered(false);
    SetRunProcessResult(2);  // never starts: vanished on every tick
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(FireTimers(), 1);
    const std::vector<CallRecord> calls = Recorder::Take();
    ASSERT_EQ(calls.size(), 2000u);
    for (const CallRecord& r : calls) EXPECT_EQ(r, (CallRecord{"restart", 0, 0, 0, 0, 0, ""}));
    EXPECT_EQ(g_restart_count, 2000);
}

// A relaunch of a vanished service leaves the silence and the miss count as
// they were: a miss before it counts after it.
TEST_F(SuperviseTest, VanishedRelaunchLeavesTheKeepAliveState) {
    QVAP_SetProcKeepAliveTimeout(1000);
    Connect();
    SetTickCount(1001);
    ASSERT_TRUE(Agent().SuperviseService());  // first miss, forgiven
    Reset();
    SetTickCount(1500);
    SetServiceRegistered(false);  // vanished
    ASSERT_FALSE(Agent().SuperviseService());
    ASSERT_EQ(g_restart_count, 1);
    SetServiceRegistered(true);  // the new one, silent
    SetTickCount(2002);          // one period after the first miss
    EXPECT_TRUE(Agent().SuperviseService());
    EXPECT_EQ(CountLogs(kRestarting), 1) << "the miss before the relaunch was forgotten";
    EXPECT_EQ(g_restart_count, 2);
}
