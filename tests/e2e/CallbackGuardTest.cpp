// Host callbacks written __cdecl by mistake (they leave their arguments on
// the stack) of every notification shape, and a __cdecl restart callback,
// with the real DLL and the real service: each gets its arguments and the
// library goes on working. And an idle service with a short keep-alive
// timeout is left alone: its answers to the heartbeat keep it alive.
//
// The tests run in order and share one adapter.
#include <windows.h>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;
std::string g_dir, g_trace;

void __cdecl OnCounts(uintptr_t user, uint64_t a, uint64_t b, uint32_t c) {
    g_calls.AddCounts(user, a, b, c);
}
void __cdecl OnCodes(uintptr_t user, uint64_t a, uint64_t b, int32_t code1, int32_t code2) {
    g_calls.AddCodes(user, a, b, code1, code2);
}
void __cdecl OnText(uintptr_t user, const char* text, int32_t kind) {
    g_calls.AddText(user, text, kind);
}
// Handed over as a QVAP_RestartCallback on purpose: a host that got the
// convention wrong.
void __cdecl OnRestart(int kind) { g_calls.Add("restart " + std::to_string(kind)); }

size_t Restarts(const std::vector<std::string>& events) {
    size_t n = 0;
    for (const std::string& e : events) n += e.rfind("restart ", 0) == 0;
    return n;
}

// Copies a fresh file through the service to the __cdecl callbacks; true
// once its final text notification arrived.
bool Download(const std::string& name, int host_value) {
    const std::string source = g_dir + "\\" + name + ".src", dest = g_dir + "\\" + name + ".bin";
    if (!hostkit::WriteFileBytes(source, std::string(120000, 'c'))) return false;
    if (!QVAP_StartDownloadFile(source.c_str(), "", "", 0, dest.c_str(), "", 0, "", host_value,
                                reinterpret_cast<void*>(&OnCounts),
                                reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText),
                                0, ""))
        return false;
    return g_calls.WaitForEvent("text " + UserOfHostValue(host_value) + " [" + dest + "] 2");
}

class CallbackGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = hostkit::MakeTempDir("rez_e2e_guard");
        g_trace = g_dir + "\\trace.jsonl";
        DeleteFileW(hostkit::Wide(g_trace).c_str());
        hostkit::SetServiceArgs(
            ("--accept-control --chunk-size 40000 --trace \"" + g_trace + "\"").c_str());
        ASSERT_TRUE(QVAP_Initialize(
            "g", hostkit::ServicePathUtf8().c_str(),
            reinterpret_cast<QVAP_RestartCallback>(reinterpret_cast<void*>(&OnRestart)), true));
        ASSERT_TRUE(WaitForLine(g_trace, "out", MSG_SERVICE_READY))
            << "the service never reported ready";
    }
};

// The service answers each heartbeat with a repeated ready notification, and
// that alone keeps an idle service from being judged unresponsive.
TEST_F(CallbackGuard, AnIdleServiceWithAShortTimeoutIsLeftAlone) {
    const std::vector<uint32_t> before = hostkit::ServicePids();
    ASSERT_EQ(before.size(), 1u);
    QVAP_SetProcKeepAliveTimeout(1500);
    // Four periods: a service the supervisor misjudged would be terminated
    // after two.
    EXPECT_FALSE(
        g_calls.WaitFor([](const std::vector<std::string>& e) { return Restarts(e) > 0; }, 6000));
    QVAP_SetProcKeepAliveTimeout(30000);
    EXPECT_EQ(hostkit::ServicePids(), before);
}

TEST_F(CallbackGuard, CdeclNotificationCallbacksOfEveryShape) {
    ASSERT_TRUE(Download("first", -2));
    const std::string user = UserOfHostValue(-2), size = "120000";
    const std::vector<std::string> events = g_calls.Events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], "text " + user + " [{\"dl_use_third_cdn\":0}] 1");
    EXPECT_EQ(events[1], "codes " + user + " 0 " + size + " 1 0");
    EXPECT_EQ(events[events.size() - 3].rfind("counts " + user + " " + size + " " + size + " ", 0),
              0u)
        << events[events.size() - 3];
    EXPECT_EQ(events[events.size() - 2], "codes " + user + " " + size + " " + size + " 2 0");

    // Every shape many times over, played by the service.
    const std::string counts = Hex64(reinterpret_cast<uintptr_t>(&OnCounts));
    const std::string codes = Hex64(reinterpret_cast<uintptr_t>(&OnCodes));
    const std::string text = Hex64(reinterpret_cast<uintptr_t>(&OnText));
    std::string script;
    for (int i = 0; i < 200; ++i) {
        script += "0 " + Id(MSG_NOTIFY_COUNTS) + " u64:" + counts + " u64:" + std::to_string(i) +
                  " u64:0x100000001 u64:2 u32:3\n";
        script += "0 " + Id(MSG_NOTIFY_CODES) + " u64:" + codes + " u64:" + std::to_string(i) +
                  " i32:7 i32:-1 u64:100 u64:200\n";
        script +=
            "0 " + Id(MSG_NOTIFY_JSON) + " u64:" + text + " u64:" + std::to_string(i) + " i32:1\n";
        script += "0 " + Id(MSG_NOTIFY_TEXT) + " u64:" + text + " u64:" + std::to_string(i) +
                  " str:t" + std::to_string(i) + "\n";
    }
    const std::string path = g_dir + "\\shapes.txt";
    ASSERT_TRUE(hostkit::WriteFileBytes(path, script));
    const size_t from = g_calls.Events().size();
    ASSERT_EQ(
        RunForge("0 " + Id(rez::kCtlPlayScript) + " \"str:" + path + "\"\n", rez::kServiceEndpoint),
        0);
    ASSERT_TRUE(g_calls.WaitForEvent("text 199 [t199] 2"));
    const std::vector<std::string> all = g_calls.Events();
    const std::vector<std::string> played(all.begin() + static_cast<long>(from), all.end());
    ASSERT_EQ(played.size(), 800u);
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(played[4 * i], "counts " + n + " 4294967297 2 3");
        EXPECT_EQ(played[4 * i + 1], "codes " + n + " 100 200 7 -1");
        EXPECT_EQ(played[4 * i + 2], "text " + n + " [{\"dl_use_third_cdn\":1}] 1");
        EXPECT_EQ(played[4 * i + 3], "text " + n + " [t" + n + "] 2");
    }
    // The library goes on working: a request with reply and another download.
    EXPECT_EQ(QVAP_GetDownloadCompletedSize("nothing known"),
              0);  // the service's answer for an unknown key
    EXPECT_TRUE(Download("second", 5));
}

TEST_F(CallbackGuard, CdeclRestartCallback) {
    const std::vector<uint32_t> before = hostkit::ServicePids();
    ASSERT_EQ(before.size(), 1u);
    const size_t from = ReadTrace(g_trace).size();
    ASSERT_TRUE(hostkit::KillProcess(before[0]));
    ASSERT_TRUE(g_calls.WaitForEvent("restart 0"));
    EXPECT_TRUE(WaitForLine(g_trace, "out", MSG_SERVICE_READY, from))
        << "the relaunched service never reported ready";
    // The tick and the downloads go on after the callback returned.
    EXPECT_TRUE(Download("after restart", 6));
    EXPECT_EQ(g_calls.Count("restart 0"), 1u);
}

}  // namespace
