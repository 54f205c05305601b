// The one-second tick: heartbeat, keep-alive check, supervision and restart
// budget, on the fake's manual clock and timer.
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

TEST_F(SuperviseTest, KeepAliveTimeline) {
    enum Kind { kCheck, kMessage };
    struct Step {
        Kind kind;
        uint32_t tick;
        bool result;       // of the check
        int miss_lines;    // first-miss lines written so far
    };
    struct Case {
        const char* name;
        uint32_t start;
        int timeout;
        std::vector<Step> steps;
    };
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
        {"a message after the second miss makes it responsive again", 0, 1000,
         {{kCheck, 1001, true, 1}, {kCheck, 2002, false, 1}, {kMessage, 2100, true, 1},
          {kCheck, 3100, true, 1}, {kCheck, 3101, true, 2}}},
    };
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
                ASSERT_TRUE(DeliverFromService(Message{0x3333, {}}));  // any id refreshes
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

TEST_F(SuperviseTest, Situations) {
    struct Case {
        const char* name;
        bool connect;
        bool registered, window_alive, process, unresponsive, open_fails;
        int max_count;
        bool result;
        std::vector<std::string> events;  // platform calls and the callback, in order
        bool ready_after;
        int count_after;
        std::vector<std::wstring> lines;  // formatted
    };
    const std::wstring terminated_1234 = L"REZidodora进程失去响应,强行终止进程 HANDLE:0x1000 PID:0x4d2";
    const Case cases[] = {
        {"budget used up", true, false, false, false, false, false, 0, false, {}, true, 0, {}},
        {"not connected", false, false, false, false, false, false, 10, false, {}, true, 0, {}},
        {"endpoint present, responsive", true, true, true, true, false, false, 10, true, {}, true, 0, {}},
        {"process without endpoint, responsive", true, false, true, true, false, false, 10, true, {}, true, 0, {}},
        {"endpoint window gone, process, responsive", true, true, false, true, false, false, 10, true, {}, true, 0, {}},
        {"no endpoint, no process", true, false, true, false, false, false, 10, false,
         {"restart 0", "RunProcess"}, false, 1, {kVanished}},
        {"endpoint present, unresponsive", true, true, true, true, true, false, 10, true,
         {"OpenProcess", "TerminateProcess", "CloseHandle", "restart 1", "RunProcess"}, false, 1,
         {terminated_1234, kRestarting}},
        {"process without endpoint, unresponsive", true, false, true, true, true, false, 10, true,
         {"OpenProcess", "TerminateProcess", "CloseHandle", "restart 1", "RunProcess"}, false, 1,
         {terminated_1234, kRestarting}},
        {"endpoint present, unresponsive, no such process", true, true, true, false, true, false, 10, true,
         {"OpenProcess", "restart 1", "RunProcess"}, false, 1,
         {L"REZidodora进程失去响应,强行终止进程 HANDLE:0x0 PID:0x0", kRestarting}},
        {"unresponsive, access denied", true, true, true, true, true, true, 10, true,
         {"OpenProcess", "restart 1", "RunProcess"}, false, 1,
         {L"REZidodora进程失去响应,强行终止进程 HANDLE:0x0 PID:0x4d2", kRestarting}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        QVAP_SetRestartMaxCount(c.max_count);
        if (c.connect) {
            ASSERT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, true));  // launches it
            Ready();
        }
        // The process table and the endpoint as the case says.
        Reset();
        if (c.process) AddProcess(rez::kServiceImageName, 1234);
        SetServiceRegistered(c.registered);
        SetServiceWindowAlive(c.window_alive);
        if (c.open_fails) FailOpenProcess(5);
        if (c.unresponsive) MakeUnresponsive();
        ClearLogs();
        const int lookups_before = GetProcessIdCalls();

        EXPECT_EQ(Agent().SuperviseService(), c.result);
        EXPECT_EQ(Events(), c.events);
        EXPECT_EQ(Agent().IsServiceReady(), c.connect ? c.ready_after : false);
        EXPECT_EQ(g_restart_count, c.count_after);
        std::vector<std::wstring> lines;
        for (const LogEntry& e : Logs()) lines.push_back(e.text);
        EXPECT_EQ(lines, c.lines);
        for (const LogEntry& e : Logs()) {
            EXPECT_EQ(e.level, 0);
            EXPECT_EQ(e.source, L"REZidodoraAgent");
        }
        EXPECT_LE(GetProcessIdCalls() - lookups_before, 1);  // never a second lookup
        if (!c.events.empty() && c.events.back() == "RunProcess") {
            const RunCall r = RunCalls().back();
            EXPECT_EQ(r.path, kServicePathW);
            EXPECT_EQ(r.params, L"HostApp");
            EXPECT_TRUE(r.work_dir_null && !r.inherit && r.flags == 0 && r.close_handles);
        }
        if (c.process && c.unresponsive && !c.open_fails) {
            EXPECT_EQ(TerminatedPids(), std::vector<uint32_t>{1234});
        }
        // Every unresponsive service is opened for termination, with the id
        // found or with 0 when none was.
        if (c.connect && c.unresponsive) {
            ASSERT_EQ(OpenCalls().size(), 1u);
            EXPECT_EQ(OpenCalls()[0].access, winapi::kProcessTerminate);
            EXPECT_FALSE(OpenCalls()[0].inherit);
            EXPECT_EQ(OpenCalls()[0].pid, c.process ? 1234u : 0u);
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

TEST_F(SuperviseTest, RestartBudget) {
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
    QVAP_SetRestartMaxCount(11);  // raised at run time: one more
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
        ASSERT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, true));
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
    AddProcess(rez::kServiceImageName, 99);        // the new one, silent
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
