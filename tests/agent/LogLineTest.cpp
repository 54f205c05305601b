// Every log line: format byte for byte, level, source-file name, arguments.
#include <functional>

#include "AgentTestSupport.h"

using namespace fake;

// Runs a table of scenarios against the agent and checks one log entry per row. A row's scenario
// drives the exports or the agent itself until the line is written; the loop then finds that entry
// by its exact format and compares its level, source, final text and argument types. Rows share
// the fixture and the fakes, so Fresh() has to come before the scenario, and the log is read only
// after it.
class LogLineTest : public AgentTest {};

TEST_F(LogLineTest, EachLineHasItsLevelSourceTextAndArgumentKinds) {
    const std::wstring api = L"REZidodoraAdapterAPI";
    const std::wstring agent = L"REZidodoraAgent";
    auto connect = [this] { Connect(); };
    // A second miss in a row: the service is terminated and relaunched.
    auto unresponsive = [=] {
        connect();
        // With a timeout of 0, a single tick of the fake clock is enough for a miss:
        // CheckKeepAlive at tick 1 finds the first, SuperviseService at tick 2 the second.
        QVAP_SetProcKeepAliveTimeout(0);
        SetTickCount(1);
        CSingleton<CREZidodoraAgent>::Instance().CheckKeepAlive();
        SetTickCount(2);
        CSingleton<CREZidodoraAgent>::Instance().SuperviseService();
    };
    // One row checks one line, so a scenario that writes two lines of interest, as unresponsive
    // does, stands in two rows.
    struct Case {
        std::function<void()> scenario;
        int level;
        std::wstring source;
        std::wstring format;
        // Leading argument types only; the slots after them must be kEmpty. The type is that of
        // the value passed, not of the conversion: the task list size is printed with %d yet
        // expected as kUint.
        std::vector<CQVOBJ::Type> arg_types;
        std::wstring text;
    };
    // clang-format off
    const Case cases[] = {
        {[] { QVAP_Initialize(nullptr, "C:\\REZidodora.exe", nullptr, true); },
         2, api, L"_theREZidoDoraAgent Init Error", {}, L"_theREZidoDoraAgent Init Error"},
        {[] { SetInitResult(5); QVAP_Initialize("t", "C:\\REZidodora.exe", nullptr, true); },
         0, agent, L"AssistantAgent Init ret:%d", {CQVOBJ::kInt}, L"AssistantAgent Init ret:5"},
        {[] { QVAP_SpeedLimitControl(-3, L"a;b"); },
         0, api, L"uploadspeedlimit:%d game_list:%s", {CQVOBJ::kInt, CQVOBJ::kWText},
         L"uploadspeedlimit:-3 game_list:a;b"},
        {[] { QVAP_StartDownloadFile("u", "", "", 0, "n", "", 0, "", 0, 0, 0, 0, 0, ""); },
         0, api, L"Assistant进程尚未初始化完成 url:%s,full_name:%s", {CQVOBJ::kWText, CQVOBJ::kWText},
         L"Assistant进程尚未初始化完成 url:u,full_name:n"},
        {[=] { connect(); QVAP_CollectShareFile("a", nullptr, "c"); },
         0, agent, L"CollectShareFileNotify 函数参数字符串不能为NULL", {},
         L"CollectShareFileNotify 函数参数字符串不能为NULL"},
        {[=] {
             connect();
             QVAP_StartDownloadFile("u", "", "", 0, "n", "", 0, "", 0, 0, 0, 0, 0, "");
             QVAP_CancelDownloadFile("u", "n", true, 0);
         },
         0, agent, L"delete task from task_list ,full_name:%s", {CQVOBJ::kWText},
         L"delete task from task_list ,full_name:n"},
        {[=] { connect(); DeliverFromService(Message{MSG_NOTIFY_TEXT, {}}); },
         0, agent, L"CREZidodoraAgent recv:%x", {CQVOBJ::kInt}, L"CREZidodoraAgent recv:2008"},
        {[=] { connect(); DeliverFromService(Message{MSG_SERVICE_READY, {}}); },
         0, agent, L"Assistant进程初始化完成 start_task_list_ size:%d", {CQVOBJ::kUint},
         L"Assistant进程初始化完成 start_task_list_ size:0"},
        {[=] { connect(); SetTickCount(30001); CSingleton<CREZidodoraAgent>::Instance().CheckKeepAlive(); },
         0, agent, L"REZidodora进程失去响应一次", {}, L"REZidodora进程失去响应一次"},
        {[=] { connect(); Reset(); SetServiceRegistered(false); CSingleton<CREZidodoraAgent>::Instance().SuperviseService(); },
         0, agent, L"检测到REZidodora进程不存在，正在重新启动REZidodora进程...", {},
         L"检测到REZidodora进程不存在，正在重新启动REZidodora进程..."},
        {unresponsive,
         0, agent, L"REZidodora进程失去响应,强行终止进程 HANDLE:0x%x PID:0x%x",
         {CQVOBJ::kPointer, CQVOBJ::kUint}, L"REZidodora进程失去响应,强行终止进程 HANDLE:0x1000 PID:0x4d2"},
        {unresponsive,
         0, agent, L"REZidodora失去响应，正在重新启动", {}, L"REZidodora失去响应，正在重新启动"},
        {[] { AddProcess(rez::kServiceImageName, 9); FailOpenProcess(5); QVAP_RunAsAdmin(); },
         0, agent, L"OpenProcess error GetLastError %u", {CQVOBJ::kUlong}, L"OpenProcess error GetLastError 5"},
        {[] { QVAP_RunAsAdmin(); },
         0, agent, L"判断进程权限时检测到REZidodora进程不存在，正在重新启动REZidodora进程...", {},
         L"判断进程权限时检测到REZidodora进程不存在，正在重新启动REZidodora进程..."},
        {[] { QVAP_Initialize("t", "C:\\a b\\REZidodora.exe", nullptr, false); SetRunProcessResult(740); QVAP_RunAsAdmin(); },
         0, agent, L"启动REZidodora进程失败 %s %s", {CQVOBJ::kWText, CQVOBJ::kWText},
         L"启动REZidodora进程失败 C:\\a b\\REZidodora.exe HostApp"},
        {[=] { connect(); DeliverFromService(Message{MSG_NOTIFY_TEXT, {U64(0x1234)}}); },
         0, agent, L"callback address %x was never handed over by the host; not called", {CQVOBJ::kPointer},
         L"callback address 1234 was never handed over by the host; not called"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(CodeConversion::t2utf8(c.format));
        // A function of its own: an ASSERT ends this row, and the next row runs.
        [&] {
            // Rows change the fakes, for instance SetInitResult(5), and a later row's connect()
            // must not meet such a leftover.
            Fresh();
            c.scenario();
            // A local copy, so that begin, end and the iterator found all belong to one vector
            // that lives until the row ends.
            const std::vector<LogEntry> logs = Logs();
            // Searched by format, not by position, because a scenario may write other lines first:
            // connect() alone logs the Init ret line.
            auto it = std::find_if(logs.begin(), logs.end(),
                                   [&](const LogEntry& e) { return e.format == c.format; });
            // Fatal, since the checks below dereference the iterator.
            ASSERT_NE(it, logs.end());
            EXPECT_EQ(it->level, c.level);
            EXPECT_EQ(it->source, c.source);
            EXPECT_EQ(it->text, c.text);
            // Any positive line number passes, so moving the logging call within its source does
            // not break the row.
            EXPECT_GT(it->line, 0);
            // Also fatal: the loop indexes slots 0 to 8.
            ASSERT_EQ(it->args.size(), 9u);
            for (size_t i = 0; i < 9; ++i) {
                // With two expected types, slots 0 and 1 are compared with them and slots 2 to 8
                // with kEmpty, which catches a surplus argument too.
                const CQVOBJ::Type want = i < c.arg_types.size() ? c.arg_types[i] : CQVOBJ::kEmpty;
                EXPECT_EQ(it->args[i].type(), want) << "argument " << i;
            }
        }();
    }
}
