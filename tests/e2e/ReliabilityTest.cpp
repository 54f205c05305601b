// A host whose callback blocks for several keep-alive periods (the test
// prints its figure).
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;
std::string g_block_trace;  // the trace the blocking callback watches
std::atomic<bool> g_block_once{false};
std::atomic<uint64_t> g_blocked_ms{0};

size_t HeartbeatsIn(const std::vector<TraceLine>& lines) {
    return Select(lines, "in", Id(MSG_HEARTBEAT)).size();
}

// The first codes callback blocks, as a GUI host's SendMessage to a busy
// window does, until the service has received six more heartbeats: six
// seconds, three keep-alive periods of 2 s.
void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t) {
    if (!g_block_once.exchange(true)) {
        const ULONGLONG began = GetTickCount64();
        const size_t from = HeartbeatsIn(ReadTrace(g_block_trace));
        bool ok = false;
        WaitForTrace(
            g_block_trace,
            [&](const std::vector<TraceLine>& l) { return HeartbeatsIn(l) >= from + 6; }, &ok);
        g_blocked_ms = GetTickCount64() - began;
        g_calls.Add(ok ? "blocked" : "block bound passed");
    }
    g_calls.Add("codes " + std::to_string(user) + " " + std::to_string(state));
}
void __stdcall OnCounts(uintptr_t, uint64_t, uint64_t, uint32_t) {}
void __stdcall OnText(uintptr_t, const char*, int32_t) {}
void __stdcall OnRestart(int kind) { g_calls.Add("restart " + std::to_string(kind)); }

bool Start(const std::string& source, const std::string& dest, int user) {
    return QVAP_StartDownloadFile(source.c_str(), "", "", 0, dest.c_str(), "", 0, "", user,
                                  reinterpret_cast<void*>(&OnCounts),
                                  reinterpret_cast<void*>(&OnCodes),
                                  reinterpret_cast<void*>(&OnText), 0, "");
}

// With a keep-alive of 2 s, a callback that blocks for six seconds does not
// make the healthy service look hung: nothing is terminated or relaunched,
// and the download's notifications arrive, in order, once it returns. (Two
// missed periods in a row end a service, so without the rule the block ends
// it after about four seconds; a keep-alive of 2 s rather than 1 s keeps a
// service that a loaded machine leaves unscheduled for a second from ending
// too.)
TEST(Reliability, ABlockedCallbackDoesNotRestartAHealthyService) {
    const std::string dir = hostkit::MakeTempDir("rez_e2e_rel");
    g_block_trace = dir + "\\block.jsonl";
    const std::string source = dir + "\\source.bin";
    DeleteFileW(hostkit::Wide(g_block_trace).c_str());
    ASSERT_TRUE(hostkit::WriteFileBytes(source, std::string(200000, 's')));
    hostkit::SetServiceArgs(("--trace \"" + g_block_trace + "\"").c_str());
    QVAP_SetProcKeepAliveTimeout(2000);
    ASSERT_TRUE(QVAP_Initialize("rel", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    ASSERT_TRUE(WaitForLine(g_block_trace, "out", MSG_SERVICE_READY));
    const std::vector<uint32_t> pids = hostkit::ServicePids();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(Start(source, dir + "\\copy.bin", 1));
    ASSERT_TRUE(g_calls.WaitForEvent("blocked", 60000));
    ASSERT_TRUE(g_calls.WaitForEvent("codes 1 2")) << "the download's completion never arrived";
    // Two more keep-alive periods after the callback returned: still no restart.
    const size_t now = HeartbeatsIn(ReadTrace(g_block_trace));
    bool ok = false;
    WaitForTrace(
        g_block_trace, [&](const std::vector<TraceLine>& l) { return HeartbeatsIn(l) >= now + 5; },
        &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_calls.Count("restart 0") + g_calls.Count("restart 1"), 0u);
    EXPECT_EQ(hostkit::ServicePids(), pids);
    // The notifications kept their order: started before completed.
    const std::vector<std::string> events = g_calls.Events();
    std::vector<std::string> codes;
    for (const std::string& e : events) {
        if (e.rfind("codes 1 ", 0) == 0) codes.push_back(e);
    }
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), "codes 1 1");
    EXPECT_EQ(codes.back(), "codes 1 2");
    std::printf("figure: callback blocked %llu ms with a keep-alive of 2000 ms; restarts %zu\n",
                static_cast<unsigned long long>(g_blocked_ms.load()),
                g_calls.Count("restart 0") + g_calls.Count("restart 1"));
    QVAP_SetProcKeepAliveTimeout(30000);
}

}  // namespace
