// The administrator check through its three paths with a real service: the
// service's shared value when its endpoint is reachable, the token of its
// process otherwise, and a launch when no process runs. Wine reports every
// process elevated, so the token paths answer true here, and a service that
// publishes "0" shows that the connected path reads the value instead.
#include <windows.h>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;

void __stdcall OnRestart(int kind) { g_calls.Add("restart " + std::to_string(kind)); }

TEST(AdminCheck, AnswersFromTheValueTheProcessOrANewLaunch) {
    const std::string dir = hostkit::MakeTempDir("rez_e2e_admin");
    const std::string trace1 = dir + "\\trace1.jsonl", trace2 = dir + "\\trace2.jsonl";
    DeleteFileW(hostkit::Wide(trace1).c_str());
    DeleteFileW(hostkit::Wide(trace2).c_str());
    hostkit::SetServiceArgs(("--admin-value 0 --trace \"" + trace1 + "\"").c_str());
    const std::string service = hostkit::ServicePathUtf8();

    // No path configured yet: the launch fails, the answer is false.
    EXPECT_FALSE(QVAP_RunAsAdmin());
    EXPECT_TRUE(hostkit::ServicePids().empty());

    // Configured, no process: the check launches the service and answers for
    // the new process, which keeps running.
    ASSERT_TRUE(QVAP_Initialize("a", service.c_str(), OnRestart, false));
    EXPECT_TRUE(QVAP_RunAsAdmin());
    const std::vector<uint32_t> launched = hostkit::ServicePids();
    ASSERT_EQ(launched.size(), 1u);

    // Not connected, the process runs: its token answers.
    EXPECT_TRUE(QVAP_RunAsAdmin());
    EXPECT_EQ(hostkit::ServicePids(), launched);

    // Connected: the service's own "0" answers.
    ASSERT_TRUE(QVAP_Initialize("a", service.c_str(), OnRestart, true));
    ASSERT_TRUE(WaitForLine(trace1, "in", MSG_HEARTBEAT));
    EXPECT_FALSE(QVAP_RunAsAdmin());
    EXPECT_EQ(hostkit::ServicePids(), launched);

    // A service that publishes no value: false.
    hostkit::SetServiceArgs(("--no-admin-value --trace \"" + trace2 + "\"").c_str());
    ASSERT_TRUE(hostkit::KillProcess(launched[0]));
    ASSERT_TRUE(g_calls.WaitForEvent("restart 0"));
    ASSERT_TRUE(WaitForLine(trace2, "in", MSG_HEARTBEAT));
    EXPECT_FALSE(QVAP_RunAsAdmin());
    // The check itself never calls the restart callback.
    EXPECT_EQ(g_calls.Events(), std::vector<std::string>{"restart 0"});
}

}  // namespace
