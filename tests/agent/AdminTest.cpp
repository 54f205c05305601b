// QVAP_RunAsAdmin: the shared value, the process's rights, or a launch.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AgentTestSupport.h"

using namespace fake;

// Adds nothing to AgentTest. It only gives these tests a suite name of their own, so set-up and
// tear-down come from the shared fixture.
class AdminTest : public AgentTest {};

TEST_F(AdminTest, SharedValueWhenTheEndpointIsReachable) {
    struct Case {
        const char* text;
        bool published;
        bool expected;
    };
    // Only the exact text "1" counts as yes: "01", "1 " and "true" all give false, so the value is
    // neither parsed as a number nor trimmed. In the last row the text is not published at all.
    const Case cases[] = {
        {"1", true, true},     {"0", true, false}, {"01", true, false}, {"1 ", true, false},
        {"true", true, false}, {"", true, false},  {"1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"" + (c.published ? "" : " unpublished"));
        Fresh();
        Connect();
        SetAdministrator(true);  // the process would say yes: it must not be asked
        // The unpublished row still expects false although the process would say yes. With a
        // reachable endpoint, a missing value is an answer in itself and does not fall back to the
        // process's rights.
        if (c.published) PublishValue(rez::kAdminValueName, c.text);
        EXPECT_EQ(QVAP_RunAsAdmin(), c.expected);
        EXPECT_EQ(GetProcessIdCalls(), 0);
        EXPECT_TRUE(OpenCalls().empty());
        EXPECT_TRUE(RunCalls().empty());
    }
}

TEST_F(AdminTest, ProcessRightsWhenTheEndpointIsNotReachable) {
    struct Case {
        const char* name;
        // Each of these three flags, when false, is enough to turn the check to the process. The
        // rows that are not connected keep the endpoint registered and its window alive, so the
        // missing connection is the only cause there.
        bool connect, registered, window_alive;
        bool admin;
        // Zero leaves opening the process working. Any other value is the error that the open
        // fails with, and it must turn up in the logged line.
        uint32_t open_error;
        bool expected;
        std::vector<std::wstring> lines;
    };
    // clang-format off
    const Case cases[] = {
        {"not connected, admin", false, true, true, true, 0, true, {}},
        {"not connected, not admin", false, true, true, false, 0, false, {}},
        {"endpoint not registered", true, false, true, true, 0, true, {}},
        {"endpoint window gone", true, true, false, true, 0, true, {}},
        {"process cannot be opened", false, true, true, true, 5, false, {L"OpenProcess error GetLastError 5"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.connect) Connect();
        // Connect put the service process in the fake under pid 1234. Resetting the fake but not
        // the agent keeps the connection made above, while the process added below, pid 321, is
        // the one that must be opened.
        Reset();
        // A tempting wrong answer: the row "not connected, not admin" expects false, so reading
        // the shared value "1" on this path would fail it.
        PublishValue(rez::kAdminValueName, "1");
        AddProcess(rez::kServiceImageName, 321);
        SetServiceRegistered(c.registered);
        SetServiceWindowAlive(c.window_alive);
        SetAdministrator(c.admin);
        if (c.open_error) FailOpenProcess(c.open_error);
        EXPECT_EQ(QVAP_RunAsAdmin(), c.expected);
        EXPECT_EQ(OpenCalls().size(), 1u);
        // The size check above does not stop the test when it fails, so the calls are looped over
        // and not indexed, which stays valid for an empty list.
        for (const OpenCall& o : OpenCalls()) {
            EXPECT_EQ(o.access, 0x410u);
            EXPECT_FALSE(o.inherit);
            EXPECT_EQ(o.pid, 321u);
        }
        // The rights can be asked only of an opened process. With error 5 there must be no query,
        // and the result is false even though the fake's administrator flag is true.
        EXPECT_EQ(AdministratorQueries().size(), c.open_error ? 0u : 1u);
        EXPECT_TRUE(RunCalls().empty());
        EXPECT_EQ(LeakedHandles(), 0);
        std::vector<std::wstring> lines;
        for (const LogEntry& e : Logs()) lines.push_back(e.text);
        // Comparing the whole list also catches extra lines: the rows that succeed must log
        // nothing.
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(AdminTest, NoProcessLaunchesTheServiceAndAnswersForIt) {
    // Expected in every row, and before any failure line, because the missing process is reported
    // ahead of the launch attempt.
    const std::wstring missing =
        L"判断进程权限时检测到REZidodora进程不存在，正在重新启动REZidodora进程...";
    struct Case {
        const char* name;
        uint32_t run_result;
        bool admin;
        bool expected;
        std::vector<std::wstring> lines;
    };
    // clang-format off
    const Case cases[] = {
        {"launch succeeds, admin", 0, true, true, {missing}},
        {"launch succeeds, not admin", 0, false, false, {missing}},
        {"launch fails", 2, true, false,
         {missing, std::wstring(L"启动REZidodora进程失败 ") + kServicePathW + L" HostApp"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        EXPECT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, false));
        SetRunProcessResult(c.run_result);
        SetAdministrator(c.admin);
        // The failed launch must give false although the fake would report administrator rights:
        // with no process started there is nothing to ask, which the query count below confirms.
        EXPECT_EQ(QVAP_RunAsAdmin(), c.expected);
        EXPECT_EQ(RunCalls().size(), 1u);
        for (const RunCall& r : RunCalls()) {
            EXPECT_EQ(r.path, kServicePathW);
            EXPECT_EQ(r.params, L"HostApp");
            EXPECT_TRUE(r.work_dir_null && !r.inherit && r.flags == 0);
            EXPECT_FALSE(r.close_handles);  // the process handle is the check's, and it closes it
        }
        EXPECT_EQ(LeakedHandles(), 0);
        // After a successful launch the rights are asked once, of the new process. After a failed
        // one they are not asked.
        EXPECT_EQ(AdministratorQueries().size(), c.run_result == 0 ? 1u : 0u);
        std::vector<std::wstring> lines;
        for (const LogEntry& e : Logs()) lines.push_back(e.text);
        EXPECT_EQ(lines, c.lines);
        if (c.run_result == 0) {
            EXPECT_TRUE(ProcessRunning(4000));  // keeps running
        }
        // The check leaves the supervision alone.
        EXPECT_EQ(g_restart_count, 0);
        EXPECT_TRUE(Recorder::Take().empty());
    }
}

// Without Initialize there is no stored path or parameter. The launch is still tried once, with
// empty strings, and its failure makes the check answer false.
TEST_F(AdminTest, BeforeInitializeLaunchesWithEmptyStrings) {
    SetRunProcessResult(2);
    EXPECT_FALSE(QVAP_RunAsAdmin());
    ASSERT_EQ(RunCalls().size(), 1u);
    EXPECT_EQ(RunCalls()[0].path, L"");
    EXPECT_EQ(RunCalls()[0].params, L"");
    // Both trailing spaces belong to the line: one follows the message, the other separates the
    // path from the parameters, and both of those are empty here.
    EXPECT_EQ(Logs().back().text, L"启动REZidodora进程失败  ");
}

// The check leaves the supervisor's state alone on every path: ready stays,
// and the silence and miss count go on as they were.
TEST_F(AdminTest, LeavesReadinessAndTheKeepAliveStateAlone) {
    struct Case {
        const char* name;
        // The two flags pick the path: a reachable endpoint wins even when the process exists, no
        // endpoint leads to the process, and neither leads to a launch.
        bool endpoint;
        bool process;
    };
    const Case cases[] = {
        {"shared value", true, true},
        {"process rights", false, true},
        {"launch", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        QVAP_SetProcKeepAliveTimeout(1000);
        Connect();
        Ready();
        // With a timeout of 1000, tick 1001 is the first miss and is tolerated. Tick 2001 is still
        // within the next 1000, and tick 2002 is the second miss, which fails. The admin check at
        // 1500 falls in between and must shift none of this.
        SetTickCount(1001);
        EXPECT_TRUE(Agent().CheckKeepAlive());  // the first miss
        Reset();
        SetTickCount(1500);
        PublishValue(rez::kAdminValueName, "1");
        SetServiceRegistered(c.endpoint);
        if (c.process) AddProcess(rez::kServiceImageName, 5);
        QVAP_RunAsAdmin();
        EXPECT_TRUE(Agent().IsServiceReady());
        SetTickCount(2001);
        EXPECT_TRUE(Agent().CheckKeepAlive()) << "the silence was restarted";
        SetTickCount(2002);
        EXPECT_FALSE(Agent().CheckKeepAlive()) << "the miss count was reset";
        EXPECT_TRUE(Recorder::Take().empty());
        EXPECT_EQ(g_restart_count, 0);
    }
}

// Host threads that all find no service launch one between them, through
// QVAP_Initialize, QVAP_RunAsAdmin or both: the check for the process and the
// launch are one step. The first launch waits until every thread has entered
// its export, and then until every thread has looked for the process, which
// none can while the launch holds that step; made two steps, the others would
// look, find no process and launch their own.
TEST_F(AgentTest, ConcurrentExportsLaunchOneService) {
    constexpr int kThreads = 8;
    enum Export { kInitialize, kRunAsAdmin, kBoth };
    for (const Export which : {kInitialize, kRunAsAdmin, kBoth}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << "export " << which << " round " << round);
            Fresh();
            ASSERT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, false));  // paths only
            fake::SetServiceRegistered(false);  // QVAP_RunAsAdmin asks the process
            std::mutex m;
            std::condition_variable cv;
            int entered = 0;
            fake::SetRunProcessHook([&] {
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return entered == kThreads; });
                }
                // Nobody else gets to look while this launch runs: the wait
                // ends at its bound.
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
                while (fake::ProcessLookups().size() < size_t{kThreads} &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                const bool initialize = which == kInitialize || (which == kBoth && i % 2 == 0);
                threads.emplace_back([&, initialize] {
                    {
                        std::lock_guard<std::mutex> lock(m);
                        ++entered;
                    }
                    cv.notify_all();
                    if (initialize) QVAP_Initialize("t", kServicePath, nullptr, true);
                    else QVAP_RunAsAdmin();
                });
            }
            for (std::thread& t : threads) t.join();
            fake::SetRunProcessHook(nullptr);
            EXPECT_EQ(fake::ProcessLookups().size(), size_t{kThreads});
            EXPECT_EQ(fake::RunCalls().size(), 1u);
            EXPECT_EQ(fake::LeakedHandles(), 0);
        }
    }
}
