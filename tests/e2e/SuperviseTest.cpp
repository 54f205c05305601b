// The supervisor with a real service process: a vanished service is
// relaunched with restart callback 0, a hung one is terminated and relaunched
// with callback 1, and the restart budget stops the relaunches.
//
// The tests run in order and share one adapter: the restart count lives as
// long as the DLL.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;
std::string g_trace;

void __stdcall OnRestart(int kind) {
    // Runs before the relaunch: the new service is judged by the long timeout
    // however late the test's own thread wakes.
    if (kind == 1) QVAP_SetProcKeepAliveTimeout(30000);
    g_calls.Add("restart " + std::to_string(kind));
}

size_t RestartsIn(const std::vector<std::string>& events) {
    size_t n = 0;
    for (const std::string& e : events) n += e.rfind("restart ", 0) == 0;
    return n;
}
size_t Restarts() { return RestartsIn(g_calls.Events()); }

class Supervise : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_trace = hostkit::MakeTempDir("rez_e2e_supervise") + "\\trace.jsonl";
        DeleteFileW(hostkit::Wide(g_trace).c_str());
        hostkit::SetServiceArgs(("--accept-control --trace \"" + g_trace + "\"").c_str());
        ASSERT_TRUE(QVAP_Initialize("s", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
        ASSERT_TRUE(WaitForLine(g_trace, "out", MSG_SERVICE_READY));
    }
};

TEST_F(Supervise, AVanishedServiceIsRelaunchedWithCallback0) {
    const std::vector<uint32_t> before = hostkit::ServicePids();
    ASSERT_EQ(before.size(), 1u);
    const size_t from = ReadTrace(g_trace).size();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(hostkit::KillProcess(before[0]));
    ASSERT_TRUE(g_calls.WaitForEvent("restart 0"));
    std::printf("restart callback %.2f s after the kill\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    std::vector<uint32_t> after;
    EXPECT_TRUE(hostkit::WaitForCondition([&] { return !(after = hostkit::ServicePids()).empty(); },
                                          kWaitMs));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    EXPECT_TRUE(WaitForLine(g_trace, "out", MSG_SERVICE_READY, from))
        << "the new service never reported ready";
    EXPECT_EQ(Restarts(), 1u);
    EXPECT_NE(ReadHostLog().find("检测到REZidodora进程不存在，正在重新启动REZidodora进程..."),
              std::string::npos);
}

// The line of a termination names the terminated process's id.
bool LogNamesTermination(uint32_t pid) {
    char id[32];
    std::snprintf(id, sizeof id, " PID:0x%x", static_cast<unsigned>(pid));
    const std::string log = ReadHostLog();
    for (size_t at = log.find("REZidodora进程失去响应,强行终止进程 HANDLE:0x");
         at != std::string::npos;
         at = log.find("REZidodora进程失去响应,强行终止进程 HANDLE:0x", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find(id) != std::string::npos) return true;
    }
    return false;
}

TEST_F(Supervise, AHungServiceIsTerminatedAndRelaunchedWithCallback1) {
    const std::vector<uint32_t> before = hostkit::ServicePids();
    ASSERT_EQ(before.size(), 1u);
    QVAP_SetProcKeepAliveTimeout(1500);
    const size_t from = ReadTrace(g_trace).size();
    ASSERT_EQ(RunForge("0 " + Id(rez::kCtlHang) + "\n", rez::kServiceEndpoint),
              0);                                    // its message handling hangs
    ASSERT_TRUE(g_calls.WaitForEvent("restart 1"));  // OnRestart restored the long timeout
    std::vector<uint32_t> after;
    EXPECT_TRUE(hostkit::WaitForCondition(
        [&] {
            after = hostkit::ServicePids();
            return after.size() == 1 && after[0] != before[0];
        },
        kWaitMs))
        << "the hung service was not replaced";
    EXPECT_TRUE(WaitForLine(g_trace, "out", MSG_SERVICE_READY, from));
    EXPECT_EQ(g_calls.Count("restart 1"), 1u);
    EXPECT_TRUE(LogNamesTermination(before[0]))
        << "no termination line names the hung service's id";
    EXPECT_NE(ReadHostLog().find("REZidodora失去响应，正在重新启动"), std::string::npos);
}

TEST_F(Supervise, TheBudgetStopsRelaunching) {
    const size_t done = Restarts();
    QVAP_SetRestartMaxCount(static_cast<int>(done) + 2);
    // Every service launched from now on vanishes soon after its start.
    hostkit::SetServiceArgs(("--exit-after 300 --trace \"" + g_trace + "\"").c_str());
    ASSERT_TRUE(hostkit::KillAllServices());
    ASSERT_TRUE(g_calls.WaitFor(
        [&](const std::vector<std::string>& e) { return RestartsIn(e) == done + 2; }));
    EXPECT_TRUE(hostkit::WaitForCondition([] { return hostkit::ServicePids().empty(); }, kWaitMs));
    // Three more ticks: no relaunch, no callback.
    EXPECT_FALSE(g_calls.WaitFor(
        [&](const std::vector<std::string>& e) { return RestartsIn(e) > done + 2; }, 3500));
    EXPECT_TRUE(hostkit::ServicePids().empty());
}

}  // namespace
