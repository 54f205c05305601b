// Every command reaches the real service with its exact layout, seen through
// the service's trace; then the host disconnects and connects again.
//
// The tests of this program run in order and share one adapter (the DLL's
// state lives as long as the process).
#include <windows.h>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;
std::string g_dir, g_trace, g_source;
const std::string kSample(300 * 1000 + 7, 'x');

void __stdcall OnCounts(uintptr_t user, uint64_t a, uint64_t b, uint32_t) {
    (void)a; (void)b; (void)user;
}
void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t error) {
    g_calls.Add("codes " + std::to_string(user) + " " + std::to_string(state) + " " + std::to_string(error));
}
void __stdcall OnText(uintptr_t, const char*, int32_t) {}
void __stdcall OnRestart(int kind) { g_calls.Add("restart " + std::to_string(kind)); }

// Downloads the sample to dest with host value user; true when it completed.
bool Download(const std::string& dest, int user) {
    if (!QVAP_StartDownloadFile(g_source.c_str(), "", "", 0, dest.c_str(), "", 0, "", user,
                                reinterpret_cast<void*>(&OnCounts), reinterpret_cast<void*>(&OnCodes),
                                reinterpret_cast<void*>(&OnText), 0, ""))
        return false;
    return g_calls.WaitForEvent("codes " + std::to_string(user) + " 2 0");
}

CShareMsg Msg(uint32_t id) {
    CShareMsg m;
    m.id = id;
    return m;
}

// The commands that are not heartbeats or the service's own controls.
std::vector<TraceLine> CommandsIn(const std::vector<TraceLine>& lines, size_t from) {
    std::vector<TraceLine> out;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].dir == "in" && lines[i].id != "0x0101") out.push_back(lines[i]);
    return out;
}

// Runs before the adapter is connected (the suites run in this order).
TEST(ServiceProgram, BadSwitchesAndUnreadableScriptsExitWithAnError) {
    const std::wstring service = hostkit::Wide(hostkit::ServicePathUtf8());
    hostkit::SetServiceArgs(nullptr);
    EXPECT_EQ(RunAndWait(service, L"--bogus", kWaitMs), 2);
    EXPECT_EQ(RunAndWait(service, L"host --script C:\\no\\such\\script.txt", kWaitMs), 2);
    // The same switches through the environment, as a launch by the adapter gets them.
    hostkit::SetServiceArgs("--ready-delay soon");
    EXPECT_EQ(RunAndWait(service, L"host", kWaitMs), 2);
    hostkit::SetServiceArgs(nullptr);
    EXPECT_EQ(RunAndWait(service, L"--help", kWaitMs), 0);
    EXPECT_TRUE(hostkit::ServicePids().empty());
}

class CommandsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = hostkit::MakeTempDir("rez_e2e_commands");
        g_trace = g_dir + "\\trace.jsonl";
        g_source = g_dir + "\\source.bin";
        DeleteFileW(hostkit::Wide(g_trace).c_str());
        ASSERT_TRUE(hostkit::WriteFileBytes(g_source, kSample));
        hostkit::SetServiceArgs(("--trace \"" + g_trace + "\"").c_str());
        ASSERT_TRUE(QVAP_Initialize("tag-1", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    }
};

TEST_F(CommandsE2e, EveryCommandArrivesWithItsExactLayout) {
    // A real download first: once it completed, the service is ready and
    // every later command goes out at once.
    const std::string first = g_dir + "\\first.bin";
    ASSERT_TRUE(Download(first, 1));
    EXPECT_EQ(QVAP_GetDownloadCompletedSize(first.c_str()), static_cast<long long>(kSample.size()));
    EXPECT_EQ(QVAP_GetDownloadCompletedSize("no such download"), 0);
    EXPECT_TRUE(QVAP_RunAsAdmin());  // the service publishes "1": Wine runs everything elevated

    const size_t from = ReadTrace(g_trace).size();
    // Non-ASCII UTF-8 and bytes that are not UTF-8 travel unchanged.
    const char* url = "file:///C:/d\xc3\xa9j\xc3\xa0/\xe6\x96\x87\xe4\xbb\xb6.bin";
    std::vector<CShareMsg> expected;
    // Empty full_name: the service starts no copy, so these bogus host
    // pointers are never called back.
    ASSERT_TRUE(QVAP_StartDownloadFile(url, "t1", "\xff\xfe", 4294967298ull, "", "t3", 18446744073709551615ull, "t4",
                                       -1, reinterpret_cast<void*>(0x80001234u), reinterpret_cast<void*>(0xFFFFFFFFu),
                                       nullptr, 4294967295u, "t5"));
    {
        CShareMsg m = Msg(0x1001);
        m.WriteString("tag-1"); m.WriteString(url); m.WriteString("t1"); m.WriteString("\xff\xfe");
        m.WriteUint64(4294967298ull); m.WriteString(""); m.WriteString("t3"); m.WriteUint64(18446744073709551615ull);
        m.WriteString("t4"); m.WriteInt64(-1); m.WriteInt64(0x80001234ll); m.WriteInt64(0xFFFFFFFFll);
        m.WriteInt64(0); m.WriteUint(4294967295u); m.WriteString("t5");
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_CancelDownloadFile(url, "gone.bin", true, -2147483647 - 1));
    {
        CShareMsg m = Msg(0x1003);
        m.WriteString(url); m.WriteString("gone.bin"); m.WriteUint(1); m.WriteInt64(-2147483647ll - 1);
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_CancelDownloadFile("u", "f", false, 2147483647));
    {
        CShareMsg m = Msg(0x1003);
        m.WriteString("u"); m.WriteString("f"); m.WriteUint(0); m.WriteInt64(2147483647);
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_StartUnpatchFile("p1", "p2", 18446744073709551615ull, 7, reinterpret_cast<void*>(0x80000000u),
                                      nullptr));
    {
        CShareMsg m = Msg(0x1005);
        m.WriteString("p1"); m.WriteString("p2"); m.WriteUint64(18446744073709551615ull); m.WriteInt64(7);
        m.WriteInt64(0x80000000ll); m.WriteInt64(0);
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_CancelUnpatchFile("p1", -5));
    {
        CShareMsg m = Msg(0x1007);
        m.WriteString("p1"); m.WriteInt64(-5);
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_CollectShareFile("s1", "s2", "s3"));
    {
        CShareMsg m = Msg(0x1009);
        m.WriteString("s1"); m.WriteString("s2"); m.WriteString("s3");
        expected.push_back(m);
    }
    EXPECT_EQ(QVAP_GetDownloadCompletedSize(first.c_str()), static_cast<long long>(kSample.size()));
    {
        CShareMsg m = Msg(0x10A3);
        m.WriteString(first);
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_SpeedLimitControl(-3, L"g1;\u00e9\u6587"));
    {
        CShareMsg m = Msg(0x10A5);
        m.WriteInt(-3); m.WriteWStr(L"g1;\u00e9\u6587");
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_SetAccount("\xe5\xbc\xa0user", 4294967295u));
    {
        CShareMsg m = Msg(0x10A7);
        m.WriteWStr(L"\u5f20user"); m.WriteUint(4294967295u);
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_RetryConnect());
    expected.push_back(Msg(0x10A9));
    QVAP_CollectCurrentDownloadSpeed("c1", "c2", -1);
    {
        CShareMsg m = Msg(0x1101);
        m.WriteString("c1"); m.WriteString("c2"); m.WriteInt64(-1);
        expected.push_back(m);
    }
    ASSERT_TRUE(QVAP_NotifyPowerBroadcast());
    expected.push_back(Msg(0x1103));
    ASSERT_TRUE(QVAP_AddStatisticAttribute("stat_key", "stat value"));
    {
        CShareMsg m = Msg(0x2004);
        m.WriteWStr(L"stat_key"); m.WriteWStr(L"stat value");
        expected.push_back(m);
    }

    bool ok = false;
    const auto lines = WaitForTrace(g_trace, [&](const std::vector<TraceLine>& l) {
        return CommandsIn(l, from).size() >= expected.size();
    }, &ok);
    ASSERT_TRUE(ok) << "only " << CommandsIn(lines, from).size() << " of " << expected.size() << " commands arrived";
    const auto got = CommandsIn(lines, from);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%04x", expected[i].id);
        SCOPED_TRACE(id);
        EXPECT_EQ(got[i].id, id);
        EXPECT_EQ(got[i].fields, FieldsOf(expected[i]));
        EXPECT_EQ(got[i].ignored, "");
    }
    // The completed-size query was answered with the bytes of that download.
    const auto replies = Select(lines, "out", "0x10a3");
    ASSERT_FALSE(replies.empty());
    CShareMsg reply = Msg(0x10A3);
    reply.WriteInt64(static_cast<int64_t>(kSample.size()));
    EXPECT_EQ(replies.back().fields, FieldsOf(reply));

    // The heartbeat of every tick carries the host application's name.
    const auto with_beat = WaitForTrace(g_trace, [](const std::vector<TraceLine>& l) {
        return IndexOf(l, "in", "0x0101") >= 0;
    }, &ok);
    ASSERT_TRUE(ok) << "no heartbeat arrived";
    const auto beats = Select(with_beat, "in", "0x0101");
    CShareMsg beat = Msg(0x0101);
    beat.WriteWStr(L"e2e_commands");
    EXPECT_EQ(beats.back().fields, FieldsOf(beat));
}

TEST_F(CommandsE2e, UnInitializeThenInitializeAgainConnectsANewEndpoint) {
    const size_t from = ReadTrace(g_trace).size();
    const std::vector<uint32_t> pids = hostkit::ServicePids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(QVAP_UnInitialize("bye \xe2\x82\xac"));
    bool ok = false;
    auto lines = WaitForTrace(g_trace, [&](const std::vector<TraceLine>& l) {
        return IndexOf(l, "in", "0x10a1", from) >= 0;
    }, &ok);
    ASSERT_TRUE(ok);
    CShareMsg bye = Msg(0x10A1);
    bye.WriteString("bye \xe2\x82\xac");
    EXPECT_EQ(lines[IndexOf(lines, "in", "0x10a1", from)].fields, FieldsOf(bye));
    // Disconnected: nothing can be sent, the query answers 0.
    EXPECT_FALSE(QVAP_RetryConnect());
    EXPECT_EQ(QVAP_GetDownloadCompletedSize("x"), 0);

    ASSERT_TRUE(QVAP_Initialize("tag-2", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    // The service kept running: no second one was launched.
    EXPECT_EQ(hostkit::ServicePids(), pids);
    const std::string second = g_dir + "\\second.bin";
    ASSERT_TRUE(Download(second, 2));
    lines = ReadTrace(g_trace);
    const int start = IndexOf(lines, "in", "0x1001", from);
    ASSERT_GE(start, 0);
    ASSERT_FALSE(lines[start].fields.empty());
    CShareMsg tag = Msg(0);
    tag.WriteString("tag-2");
    EXPECT_EQ(lines[start].fields[0], FieldsOf(tag)[0]);
    std::string copy;
    ASSERT_TRUE(hostkit::ReadFileBytes(second, copy));
    EXPECT_TRUE(copy == kSample);
    EXPECT_EQ(g_calls.Count("restart 0") + g_calls.Count("restart 1"), 0u) << "the service was relaunched";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ServiceReaper([] { QVAP_UnInitialize("e2e"); }));
    return RUN_ALL_TESTS();
}
