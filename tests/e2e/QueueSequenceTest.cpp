// The pending queue against a real service in four sequences, each in a
// process of its own (the service's readiness and the restart count last as
// long as the DLL): a re-initialise while the service does not read, a
// close while the replay runs, a stall that nothing can end, and a service
// that dies with starts in its pipe. What the service received is read from
// its trace.
#include <windows.h>

#include <functional>
#include <map>
#include <thread>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;
// A start the restart callback makes in answer, when set.
std::function<bool()> g_in_callback;

void __stdcall OnRestart(int kind) {
    if (g_in_callback) {
        g_calls.Add(std::string("start in callback ") + (g_in_callback() ? "true" : "false"));
        g_in_callback = nullptr;
    }
    g_calls.Add("restart " + std::to_string(kind));
}

struct Session {
    std::string dir, trace, missing;
};

// A service that says ready once, when the test tells it, with args added.
Session Begin(const char* name, const std::string& args) {
    Session s;
    s.dir = hostkit::MakeTempDir(name);
    s.trace = s.dir + "\\trace.jsonl";
    s.missing = s.dir + "\\no such source.bin";  // each job fails at once
    DeleteFileW(hostkit::Wide(s.trace).c_str());
    hostkit::SetServiceArgs(
        ("--accept-control --no-ready --ready-once " + args + " --trace \"" + s.trace + "\"")
            .c_str());
    return s;
}

std::string Dest(const Session& s, const std::string& name) { return s.dir + "\\" + name + ".bin"; }

bool Start(const Session& s, const std::string& name) {
    return QVAP_StartDownloadFile(s.missing.c_str(), "", "", 0, Dest(s, name).c_str(), "", 0, "", 0,
                                  nullptr, nullptr, nullptr, 0, "");
}

void Connect(const Session& s) {
    ASSERT_TRUE(QVAP_Initialize("seq", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    ASSERT_TRUE(WaitForLine(s.trace, "in", MSG_HEARTBEAT))
        << "the service never received a heartbeat";
}

void SendReady() {
    ASSERT_EQ(RunForge("0 " + Id(rez::kCtlSendReady) + "\n", rez::kServiceEndpoint), 0);
}

size_t StartsIn(const std::vector<TraceLine>& l) {
    return Select(l, "in", Id(MSG_START_DOWNLOAD)).size();
}

bool WaitForStarts(const Session& s, size_t count) {
    bool ok = false;
    WaitForTrace(
        s.trace, [&](const std::vector<TraceLine>& l) { return StartsIn(l) >= count; }, &ok);
    return ok;
}

// The destinations of the starts the service received, in order, as names
// ("d7", "after"); each acted on, none ignored.
std::vector<std::string> Received(const Session& s, const std::vector<std::string>& names) {
    std::map<std::string, std::string> by_field;
    for (const std::string& n : names) {
        CShareMsg m;
        m.WriteString(Dest(s, n));
        by_field[FieldsOf(m)[0]] = n;
    }
    std::vector<std::string> out;
    for (const TraceLine& line : Select(ReadTrace(s.trace), "in", Id(MSG_START_DOWNLOAD))) {
        EXPECT_EQ(line.ignored, "") << "a start was not acted on";
        if (line.fields.size() <= 5) continue;
        auto it = by_field.find(line.fields[5]);
        out.push_back(it == by_field.end() ? "?" : it->second);
    }
    return out;
}

std::vector<std::string> Names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("d" + std::to_string(i));
    return names;
}

// Every name at most once, in the order of names.
void ExpectInOrderOnce(const std::vector<std::string>& got, const std::vector<std::string>& names) {
    std::map<std::string, size_t> rank;
    for (size_t i = 0; i < names.size(); ++i) rank[names[i]] = i;
    size_t last = 0;
    bool first = true;
    std::map<std::string, int> seen;
    for (const std::string& n : got) {
        ASSERT_NE(n, "?");
        ASSERT_EQ(++seen[n], 1) << n << " received twice";
        if (!first) ASSERT_GT(rank[n], last) << n << " overtook an earlier start";
        last = rank[n];
        first = false;
    }
}

// 1,000 starts queued and the service stalled after reading the first;
// close ends the connection during the stall, a new one starts once more:
// every start arrives once, in order, the new one last.
void ExpectOrderAcrossAClose(const char* dir_name, const std::function<void()>& close) {
    const Session s = Begin(dir_name, "--pause-at-first-start 3000");
    Connect(s);
    constexpr int kStarts = 1000;
    for (int i = 0; i < kStarts; ++i) ASSERT_TRUE(Start(s, "d" + std::to_string(i)));
    SendReady();
    ASSERT_TRUE(WaitForStarts(s, 1));
    close();
    ASSERT_TRUE(QVAP_Initialize("seq", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    EXPECT_TRUE(Start(s, "after"));
    EXPECT_TRUE(WaitForStarts(s, kStarts + 1)) << StartsIn(ReadTrace(s.trace)) << " arrived";
    std::vector<std::string> names = Names(kStarts);
    names.push_back("after");
    const std::vector<std::string> got = Received(s, names);
    EXPECT_EQ(got.size(), names.size());
    ExpectInOrderOnce(got, names);
}

// The service reads nothing for 3 s while the host re-initialises. The close
// waits until the service has read what the old connection held, so the new
// endpoint's posts come after it.
TEST(QueueSequence, ReinitialisingWhileTheServiceDoesNotReadKeepsTheOrder) {
    ExpectOrderAcrossAClose("rez_e2e_seq_reinit", [] { QVAP_UnInitialize("during the stall"); });
}

// QVAP_UnInitialize on another thread while the replay waits for a busy
// service: the service stays ready, so after QVAP_Initialize a start is sent
// at once (the service says ready only once), behind the rest of the replay.
TEST(QueueSequence, ClosingDuringTheReplayLeavesTheServiceReady) {
    ExpectOrderAcrossAClose("rez_e2e_seq_close", [] {
        std::thread closer([] { QVAP_UnInitialize("during the replay"); });
        closer.join();
    });
}

// Budget 0 and a service that dies while the replay waits for it: nothing
// can bring it back, so starts and cancels return false and nothing waits.
TEST(QueueSequence, AStallNothingCanEndReturnsFalse) {
    const Session s = Begin("rez_e2e_seq_hopeless", "--pause-at-first-start 60000");
    QVAP_SetRestartMaxCount(0);
    Connect(s);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(Start(s, "d" + std::to_string(i)));
    SendReady();
    ASSERT_TRUE(WaitForStarts(s, 1));
    ASSERT_TRUE(hostkit::KillAllServices());
    // The replay's next retry finds it gone.
    EXPECT_TRUE(hostkit::WaitForCondition([&] { return !Start(s, "probe"); }, kWaitMs));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(Start(s, "late" + std::to_string(i)));
    EXPECT_FALSE(QVAP_CancelDownloadFile(s.missing.c_str(), Dest(s, "d299").c_str(), true, 0));
    EXPECT_TRUE(hostkit::ServicePids().empty());  // and nothing relaunched it
}

// The service dies with starts in its pipe, unread. The restart callback
// tells the host; a start made in it or after it waits for the new
// service's ready notification and is then sent, behind what was still
// queued; nothing queued before the death arrives twice or out of order.
TEST(QueueSequence, AStartAfterTheRestartCallbackWaitsForTheNewService) {
    const Session s = Begin("rez_e2e_seq_death", "--pause-at-first-start 3000");
    Connect(s);
    constexpr int kStarts = 100;  // all in the pipe when it dies, the replay over
    for (int i = 0; i < kStarts; ++i) ASSERT_TRUE(Start(s, "d" + std::to_string(i)));
    SendReady();
    ASSERT_TRUE(WaitForStarts(s, 1));
    // The relaunched service says ready on its own, once.
    hostkit::SetServiceArgs(
        ("--accept-control --ready-once --pause-at-first-start 500 --trace \"" + s.trace + "\"")
            .c_str());
    g_in_callback = [&s] { return Start(s, "in callback"); };
    ASSERT_TRUE(hostkit::KillAllServices());
    ASSERT_TRUE(g_calls.WaitForEvent("restart 0"));
    EXPECT_EQ(g_calls.Count("start in callback true"), 1u);
    EXPECT_TRUE(Start(s, "after"));  // held until the new service is ready
    bool ok = false;
    std::vector<std::string> names = Names(kStarts);
    names.push_back("in callback");
    names.push_back("after");
    WaitForTrace(
        s.trace,
        [&](const std::vector<TraceLine>&) {
            const std::vector<std::string> got = Received(s, names);
            return !got.empty() && got.back() == "after";
        },
        &ok);
    EXPECT_TRUE(ok) << "the start made after the restart callback never arrived";
    const std::vector<std::string> got = Received(s, names);
    ExpectInOrderOnce(got, names);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 2], "in callback");
}

}  // namespace
