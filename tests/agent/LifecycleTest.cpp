// QVAP_Initialize, QVAP_UnInitialize, the agent's creation and destruction,
// the settings, and exports when memory runs out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "AgentTestSupport.h"

using namespace fake;

namespace {
const wchar_t kInitError[] = L"_theREZidoDoraAgent Init Error";
const wchar_t kInitRet[] = L"AssistantAgent Init ret:%d";

Message TextNotification(uintptr_t callback) {
    return Message{MSG_NOTIFY_TEXT, {U64(callback), U64(0), Str("")}};
}

bool g_reopened = false;
void Reopen() {
    QVAP_UnInitialize("again");
    g_reopened = QVAP_Initialize("tag-2", kServicePath, nullptr, true);
}
void REZ_STDCALL ReopenFromNotification(uintptr_t, const char*, int32_t) { Reopen(); }
void REZ_STDCALL ReopenFromRestart(int) { Reopen(); }

Latch* g_entered = nullptr;
void REZ_STDCALL ReturnOnceTheCloseWaits(uintptr_t, const char*, int32_t) {
    g_entered->Open();
    EXPECT_TRUE(WaitForCloseWaitingForDelivery(20));
    Trace("callback returns");
}

void REZ_STDCALL InitializeOnceTheCloseWaits(uintptr_t, const char*, int32_t) {
    g_entered->Open();
    EXPECT_TRUE(WaitForCloseWaitingForDelivery(20));
    g_reopened = QVAP_Initialize("tag-2", kServicePath, nullptr, true);
}

Latch* g_closing = nullptr;
void REZ_STDCALL CloseFromCallback(uintptr_t, const char*, int32_t) {
    g_closing->Open();
    QVAP_UnInitialize("bye");
}

// Until QVAP_UnInitialize has taken the endpoint away: only then does the
// completed-size query answer 0 for a non-null text.
bool WaitUntilDisconnected(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (QVAP_GetDownloadCompletedSize("x") != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The entries of Events() that are among names, in order.
std::vector<std::string> EventsAmong(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
        if (std::find(names.begin(), names.end(), e) != names.end()) out.push_back(e);
    }
    return out;
}
}  // namespace

class LifecycleTest : public AgentTest {};

TEST_F(LifecycleTest, FirstExportCreatesTheAgentWithTheHostsName) {
    EXPECT_FALSE(AgentAccess::Exists());
    QVAP_SetRestartMaxCount(3);
    EXPECT_TRUE(AgentAccess::Exists());
    ASSERT_EQ(AppNameModules().size(), 1u);
    EXPECT_EQ(AppNameModules()[0], HostModule());
    ClearPosted();
    Connect();
    EXPECT_EQ(Agent().HeartbeatNotify(), CShareAgent::PostResult::kPosted);
    EXPECT_EQ(Posted().at(0), (Message{MSG_HEARTBEAT, {WStr(L"HostApp")}}));
}

TEST_F(LifecycleTest, InitializeLaunchesOpensAndLogsAsItsSituationRequires) {
    struct Case {
        const char* name;
        bool process_running;
        bool start_service;
        const char* tag;
        int32_t init_result;
        bool expected;
        int launches;  // RunProcess calls by Initialize
        bool endpoint_open;
        bool ret_line;      // "AssistantAgent Init ret:%d" written
        bool started_flag;  // g_service_started afterwards
        uint32_t run_result = 0;
    };
    const Case cases[] = {
        {"start flag false", false, false, "t", 0, true, 0, false, false, false},
        {"connect, service running", true, true, "t", 0, true, 0, true, true, true},
        {"connect, service missing", false, true, "t", 0, true, 1, true, true, true},
        {"null tag", false, true, nullptr, 0, false, 1, false, false, false},
        {"init result 5", true, true, "t", 5, false, 0, false, true, false},
        // The launch's result is not examined: the endpoint opens all the same.
        {"launch fails", false, true, "t", 0, true, 1, true, true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.process_running) AddProcess(L"rezidodora.EXE", 77);  // matched case-insensitively
        SetInitResult(c.init_result);
        SetRunProcessResult(c.run_result);
        EXPECT_EQ(QVAP_Initialize(c.tag, kServicePath, RecordRestart, c.start_service), c.expected);
        EXPECT_EQ(static_cast<int>(RunCalls().size()), c.launches);
        for (const RunCall& r : RunCalls()) {
            EXPECT_EQ(r.path, kServicePathW);
            EXPECT_EQ(r.params, L"HostApp");
            EXPECT_TRUE(r.work_dir_null);
            EXPECT_FALSE(r.inherit);
            EXPECT_EQ(r.flags, 0u);
            EXPECT_TRUE(r.close_handles);
        }
        EXPECT_EQ(OpenEndpoints(), c.endpoint_open ? 1 : 0);
        EXPECT_EQ(ArmedTimers(), c.endpoint_open ? 1 : 0);
        if (c.endpoint_open) {
            EXPECT_EQ(LastTimerPeriod(), 1000u);
        }
        EXPECT_EQ(g_service_started, c.started_flag);
        // Lines: the ret line (level 0, with the result), then the error line
        // (level 2). A function of its own: an ASSERT ends this row only.
        [&] {
            std::vector<LogEntry> logs = Logs();
            size_t i = 0;
            if (c.ret_line) {
                ASSERT_GT(logs.size(), i);
                EXPECT_EQ(logs[i].format, kInitRet);
                EXPECT_EQ(logs[i].level, 0);
                EXPECT_EQ(logs[i].source, L"REZidodoraAgent");
                EXPECT_EQ(logs[i].text,
                          L"AssistantAgent Init ret:" + std::to_wstring(c.init_result));
                ++i;
            }
            if (!c.expected) {
                ASSERT_GT(logs.size(), i);
                EXPECT_EQ(logs[i].format, kInitError);
                EXPECT_EQ(logs[i].level, 2);
                EXPECT_EQ(logs[i].source, L"REZidodoraAdapterAPI");
                ++i;
            }
            EXPECT_EQ(logs.size(), i);
        }();
    }
}

TEST_F(LifecycleTest, EndpointIsOpenedWithItsNameTagListenerAndCommandLine) {
    SetCommandLine(L"host.exe /x");
    Connect(RecordRestart, "my-tag");
    const EndpointInfo e = LastEndpoint();
    EXPECT_EQ(e.name, rez::kAdapterEndpoint);
    EXPECT_EQ(e.tag, "my-tag");
    EXPECT_EQ(e.cmdline, L"host.exe /x");
    EXPECT_EQ(e.listener, static_cast<CShareAgentListener*>(&Agent()));
}

TEST_F(LifecycleTest, SecondInitializeWhileConnectedFailsAndKeepsTheFirstEndpoint) {
    Connect(RecordRestart, "first");
    EXPECT_FALSE(QVAP_Initialize("second", "D:\\other\\Svc.exe", nullptr, true));
    EXPECT_EQ(CountLogs(kInitError), 1);
    EXPECT_EQ(CountLogs(kInitRet), 0);
    EXPECT_EQ(EndpointsCreated(), 1);
    EXPECT_EQ(OpenEndpoints(), 1);
    // The second call's image is not running: it was launched.
    ASSERT_EQ(RunCalls().size(), 1u);
    EXPECT_EQ(RunCalls()[0].path, L"D:\\other\\Svc.exe");
    // Starts carry the first tag.
    Ready();
    EXPECT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "t5"));
    EXPECT_EQ(Posted().at(0).fields.at(0), Str("first"));
    // And the first restart callback is the one told about a relaunch.
    Reset();
    SetServiceRegistered(false);
    EXPECT_EQ(FireTimers(), 1);
    EXPECT_EQ(Recorder::Take(), (std::vector<CallRecord>{{"restart", 0, 0, 0, 0, 0, ""}}));
}

TEST_F(LifecycleTest, InitializeAfterFailedInitResultCanConnect) {
    AddProcess(rez::kServiceImageName, 1);
    SetInitResult(5);
    EXPECT_FALSE(QVAP_Initialize("t", kServicePath, nullptr, true));
    SetInitResult(0);
    EXPECT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, true));
    EXPECT_EQ(OpenEndpoints(), 1);
}

TEST_F(LifecycleTest, NullServicePathChangesNothing) {
    EXPECT_FALSE(QVAP_Initialize("t", nullptr, RecordRestart, true));
    EXPECT_TRUE(RunCalls().empty());
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_FALSE(g_service_started);
}

TEST_F(LifecycleTest, StartFlagFalseStoresThePathsOnly) {
    EXPECT_TRUE(QVAP_Initialize("t", "E:\\x\\REZidodora.exe", RecordRestart, false));
    EXPECT_TRUE(Logs().empty());
    // The admin check's launch shows the stored path and parameter string.
    QVAP_RunAsAdmin();
    ASSERT_EQ(RunCalls().size(), 1u);
    EXPECT_EQ(RunCalls()[0].path, L"E:\\x\\REZidodora.exe");
    EXPECT_EQ(RunCalls()[0].params, L"HostApp");
}

TEST_F(LifecycleTest, UnInitializeClosesTheEndpointStopsTheTimerAndKeepsState) {
    Connect();
    QVAP_SetProcKeepAliveTimeout(5);
    EXPECT_TRUE(
        QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "t5"));  // queued
    EXPECT_TRUE(QVAP_UnInitialize("bye"));
    EXPECT_EQ(Posted().at(0), (Message{MSG_UNINITIALIZE, {Str("bye")}}));
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_EQ(ArmedTimers(), 0);
    EXPECT_EQ(FireTimers(), 0);
    EXPECT_TRUE(g_service_started);
    // A second one sends nothing.
    ClearPosted();
    EXPECT_TRUE(QVAP_UnInitialize("bye"));
    EXPECT_TRUE(Posted().empty());
    // Initialize again: a new endpoint, the timer armed again, the queue kept.
    EXPECT_TRUE(QVAP_Initialize("tag-2", kServicePath, RecordRestart, true));
    EXPECT_EQ(EndpointsCreated(), 2);
    EXPECT_EQ(ArmedTimers(), 1);
    Ready();
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, static_cast<uint32_t>(MSG_START_DOWNLOAD));
    EXPECT_EQ(posted[0].fields.at(0), Str("tag-2"));
}

// From inside a callback, the old endpoint is gone when QVAP_UnInitialize
// returns: a new one opens at once under the same name, and it is the one
// that works from then on.
TEST_F(LifecycleTest, CallbackMayUnInitializeAndInitializeAgain) {
    struct Case {
        const char* name;
        QVAP_RestartCallback restart;
        std::function<void()> trigger;
        int launches;  // by the trigger; -1: not checked
    };
    const Case cases[] = {
        {"notification callback", nullptr,
         [] {
             HandOver(nullptr, nullptr, FnPtr(ReopenFromNotification));
             ASSERT_TRUE(DeliverFromService(TextNotification(FnAddr(ReopenFromNotification))));
         },
         -1},
        {"restart callback", ReopenFromRestart,
         [] {
             Reset();                      // no service process any more,
             SetServiceRegistered(false);  // and no endpoint: restart callback 0
             EXPECT_EQ(FireTimers(), 1);
             SetServiceRegistered(true);
         },
         1},  // QVAP_Initialize's launch: the supervisor's step ended with its connection
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Connect(c.restart, "tag-1");
        g_reopened = false;
        c.trigger();
        EXPECT_TRUE(g_reopened);
        EXPECT_EQ(CountLogs(kInitError), 0);
        EXPECT_EQ(CountLogs(kInitRet), 1);
        EXPECT_EQ(OpenEndpoints(), 1);
        EXPECT_EQ(ArmedTimers(), 1);
        if (c.launches >= 0) {
            EXPECT_EQ(static_cast<int>(RunCalls().size()), c.launches);
        }
        // The new endpoint hears the service; its starts carry the new tag.
        Ready();
        ClearPosted();
        EXPECT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "t5"));
        EXPECT_EQ(Posted().at(0).fields.at(0), Str("tag-2"));
    }
}

// QVAP_UnInitialize on a host thread returns only after a notification
// callback that was running on the receive thread has returned.
TEST_F(LifecycleTest, UnInitializeWaitsForACallbackRunningOnAnotherThread) {
    Connect();
    HandOver(nullptr, nullptr, FnPtr(ReturnOnceTheCloseWaits));
    Latch entered;
    g_entered = &entered;
    std::thread delivery(
        [] { DeliverFromService(TextNotification(FnAddr(ReturnOnceTheCloseWaits))); });
    EXPECT_TRUE(entered.WaitOpen(20));
    EXPECT_TRUE(QVAP_UnInitialize("bye"));
    Trace("UnInitialize returned");
    delivery.join();
    g_entered = nullptr;
    EXPECT_EQ(EventsAmong({"callback returns", "UnInitialize returned"}),
              (std::vector<std::string>{"callback returns", "UnInitialize returned"}));
    EXPECT_EQ(OpenEndpoints(), 0);
}

// A callback that connects again while QVAP_UnInitialize on another thread
// waits for it: the new connection keeps its tick.
TEST_F(LifecycleTest, ConnectionMadeWhileUnInitializeWaitsKeepsItsTimer) {
    Connect();
    HandOver(nullptr, nullptr, FnPtr(InitializeOnceTheCloseWaits));
    Latch entered;
    g_entered = &entered;
    g_reopened = false;
    std::thread delivery(
        [] { DeliverFromService(TextNotification(FnAddr(InitializeOnceTheCloseWaits))); });
    EXPECT_TRUE(entered.WaitOpen(20));
    EXPECT_TRUE(QVAP_UnInitialize("bye"));
    delivery.join();
    g_entered = nullptr;
    EXPECT_TRUE(g_reopened);
    EXPECT_EQ(OpenEndpoints(), 1);
    EXPECT_EQ(ArmedTimers(), 1);
}

// A notification callback closes while the tick is inside a post with the
// endpoint. The endpoint must then be destroyed by the closing thread: on
// the tick's thread its destructor would wait for that callback, which waits
// in KillTimer for the tick.
TEST_F(LifecycleTest, CallbackClosesWhileTheTickIsInsideAPost) {
    Connect();
    HandOver(nullptr, nullptr, FnPtr(CloseFromCallback));
    Latch in_heartbeat, closing;
    g_closing = &closing;
    std::atomic<bool> hooked{false};
    SetSendHook([&] {
        if (hooked.exchange(true)) return;  // the tick's heartbeat only
        in_heartbeat.Open();
        EXPECT_TRUE(closing.WaitOpen(20));
        // This post still holds the endpoint when QVAP_UnInitialize takes it.
        EXPECT_TRUE(WaitUntilDisconnected(20));
    });
    std::thread tick([] { FireTimers(); });
    EXPECT_TRUE(in_heartbeat.WaitOpen(20));
    std::thread delivery([] { DeliverFromService(TextNotification(FnAddr(CloseFromCallback))); });
    delivery.join();
    tick.join();
    SetSendHook(nullptr);
    g_closing = nullptr;
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_EQ(ArmedTimers(), 0);
    EXPECT_EQ(PostedCount(MSG_UNINITIALIZE), 1);
}

TEST_F(LifecycleTest, UnInitializeClosesAlsoWhenItsMessageRunsOutOfMemory) {
    Connect();
    ThrowBadAllocOnce("PutMsg");
    EXPECT_TRUE(QVAP_UnInitialize("bye"));
    EXPECT_EQ(PostedCount(MSG_UNINITIALIZE), 0);
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_EQ(ArmedTimers(), 0);
}

TEST_F(LifecycleTest, UnInitializeBeforeInitializeCreatesTheAgentAndSendsNothing) {
    EXPECT_TRUE(QVAP_UnInitialize("bye"));
    EXPECT_TRUE(AgentAccess::Exists());
    EXPECT_TRUE(Posted().empty());
}

TEST_F(LifecycleTest, DestructionAtUnloadDropsTheQueueUnsentWithoutUninitialize) {
    Connect();
    EXPECT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "t5"));
    AgentAccess::Destroy();
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_EQ(ArmedTimers(), 0);
}

TEST_F(LifecycleTest, OutOfMemoryNeverCrossesTheBoundary) {
    // While the agent is created: the export fails, the next call creates it.
    ThrowBadAllocOnce("GetAppName");
    EXPECT_FALSE(QVAP_RetryConnect());
    EXPECT_FALSE(AgentAccess::Exists());
    QVAP_SetRestartMaxCount(1);
    EXPECT_TRUE(AgentAccess::Exists());
    Connect();
    Ready();
    struct Case {
        const char* where;
        std::function<int64_t()> call;
        int64_t failure;
    };
    const Case cases[] = {
        {"PutMsg", [] { return int64_t{QVAP_RetryConnect()}; }, 0},
        {"PutMsg",
         [] {
             return int64_t{
                 QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "t5")};
         },
         0},
        {"Log", [] { return int64_t{QVAP_SpeedLimitControl(1, L"g")}; }, 0},
        {"Log", [] { return int64_t{QVAP_CollectShareFile(nullptr, "b", "c")}; }, 0},
        {"PutMsg", [] { return int64_t{QVAP_UnInitialize("x")}; }, 1},
    };
    for (const Case& c : cases) {
        ThrowBadAllocOnce(c.where);
        EXPECT_EQ(c.call(), c.failure);
    }
    // Nothing was left locked: the agent still answers.
    QVAP_SetRestartMaxCount(2);
    EXPECT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, false));
}

// QVAP_Initialize looks for a process of the configured file's name; the
// supervisor and the admin check look for the service's fixed image name.
TEST_F(LifecycleTest, InitializeLooksUpTheConfiguredFileName) {
    ASSERT_TRUE(QVAP_Initialize("t", "D:\\x\\Other Service.exe", RecordRestart, true));
    const std::vector<ProcessLookup> lookups = ProcessLookups();
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].function, "IsProcessRunning");
    EXPECT_EQ(lookups[0].image, L"Other Service.exe");
    Reset();
    SetServiceRegistered(false);
    FireTimers();  // the supervisor: no endpoint, a lookup by the fixed name
    QVAP_RunAsAdmin();
    const std::vector<ProcessLookup> later = ProcessLookups();
    ASSERT_EQ(later.size(), 2u);
    for (const ProcessLookup& l : later) {
        EXPECT_EQ(l.function, "GetProcessId");
        EXPECT_EQ(l.image, L"REZidodora.exe");
        EXPECT_FALSE(l.include_self);
    }
}

// Nothing clears g_service_started: neither a failing QVAP_Initialize nor one
// with the start flag false; a start while not ready is still queued.
TEST_F(LifecycleTest, ServiceStartedSurvivesLaterInitializeCalls) {
    Connect();
    QVAP_UnInitialize("bye");
    SetInitResult(5);
    EXPECT_FALSE(QVAP_Initialize("t", kServicePath, nullptr, true));
    EXPECT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, false));
    EXPECT_TRUE(g_service_started);
    EXPECT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "t5"));
}

// Two threads that fetch the agent at the same moment get one agent: the
// second waits while the first constructs it.
TEST_F(LifecycleTest, TwoThreadsCreatingTheAgentGetOne) {
    AgentAccess::Destroy();
    Latch second_constructs;
    std::atomic<int> constructions{0};
    SetAppNameHook([&] {
        if (++constructions == 1) {
            second_constructs.WaitOpen(1);  // a second construction would open it
        } else {
            second_constructs.Open();
        }
    });
    Latch go;
    CREZidodoraAgent* got[2] = {nullptr, nullptr};
    std::thread a([&] {
        go.WaitOpen(20);
        got[0] = &CSingleton<CREZidodoraAgent>::Instance();
    });
    std::thread b([&] {
        go.WaitOpen(20);
        got[1] = &CSingleton<CREZidodoraAgent>::Instance();
    });
    go.Open();
    a.join();
    b.join();
    SetAppNameHook(nullptr);
    EXPECT_EQ(constructions.load(), 1);
    EXPECT_EQ(got[0], got[1]);
}

// Only the low byte of a bool argument is read: an MSVC caller need not clear
// the upper bits of its stack slot.
TEST_F(LifecycleTest, BoolArgumentsAreReadFromTheirLowByte) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "the stack-slot layout of the 32-bit build";
    using InitializeWide =
        bool(REZ_CDECL*)(const char*, const char*, QVAP_RestartCallback, uint32_t);
    using CancelWide = bool(REZ_CDECL*)(const char*, const char*, uint32_t, int);
    auto initialize = reinterpret_cast<InitializeWide>(FnPtr(&QVAP_Initialize));
    auto cancel = reinterpret_cast<CancelWide>(FnPtr(&QVAP_CancelDownloadFile));
    AddProcess(rez::kServiceImageName, 1);
    EXPECT_TRUE(initialize("t", kServicePath, nullptr, 0x100));  // false: the paths only
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_TRUE(initialize("t", kServicePath, nullptr, 0xFF01));  // true: connects
    EXPECT_EQ(OpenEndpoints(), 1);
    Ready();
    ClearPosted();
    EXPECT_TRUE(cancel("u", "n", 0x200, 0));
    EXPECT_TRUE(cancel("u", "n", 0x201, 0));
    const std::vector<Message> posted = Posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].fields.at(2), U32(0));
    EXPECT_EQ(posted[1].fields.at(2), U32(1));
}
