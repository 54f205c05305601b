// Hostile peers of the reference service, one row each: a forged command from
// another endpoint, controls from anyone while --accept-control is not given,
// a flood of starts to a loopback server that never answers, a request from
// another endpoint, and the admin value's record taken before the service
// starts. Every row then asserts the
// same: the host lives and its real traffic still flows (a download
// completes, the completed-size query answers), the same service process is
// still there, no callback was called for anyone but the host's own
// downloads, and every export returned within its bound.
//
// The rows run in order in one host, each with a service of its own.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "Loopback.h"
#include "REZidodoraAdapter.h"
#include "ServiceProtocol.h"

using namespace e2e;

namespace {

Recorder g_calls;  // "<callback> <user> ...": every host callback called

void __stdcall OnCounts(uintptr_t user, uint64_t, uint64_t, uint32_t) {
    g_calls.Add("counts " + std::to_string(user));
}
void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t error) {
    g_calls.Add("codes " + std::to_string(user) + " " + std::to_string(state) + " " +
                std::to_string(error));
}
void __stdcall OnText(uintptr_t user, const char*, int32_t kind) {
    g_calls.Add("text " + std::to_string(user) + " " + std::to_string(kind));
}
void __stdcall OnRestart(int kind) { g_calls.Add("restart " + std::to_string(kind)); }

std::string Callback(void __stdcall (*f)(uintptr_t, uint64_t, uint64_t, uint32_t)) {
    return Hex64(reinterpret_cast<uintptr_t>(f));
}
std::string Callback(void __stdcall (*f)(uintptr_t, uint64_t, uint64_t, int32_t, int32_t)) {
    return Hex64(reinterpret_cast<uintptr_t>(f));
}
std::string Callback(void __stdcall (*f)(uintptr_t, const char*, int32_t)) {
    return Hex64(reinterpret_cast<uintptr_t>(f));
}

// The user value of forged requests and notifications: no callback may ever
// see it.
constexpr int kForgedUser = 0x41414141;

// What one row has to work with.
struct Scene {
    std::string dir, trace, source;
    std::set<uintptr_t> users;  // user values of the host's own starts
    uint64_t longest_post_ms = 0, longest_query_ms = 0;

    // A start of the host, timed against the post bound.
    bool Start(const std::string& url, const std::string& dest, int user) {
        users.insert(static_cast<uintptr_t>(user));
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = QVAP_StartDownloadFile(url.c_str(), "", "", 0, dest.c_str(), "", 0, "",
                                               user, reinterpret_cast<void*>(&OnCounts),
                                               reinterpret_cast<void*>(&OnCodes),
                                               reinterpret_cast<void*>(&OnText), 0, "");
        longest_post_ms = std::max(longest_post_ms, Since(t0));
        return ok;
    }
    long long CompletedSize(const std::string& dest) {
        const auto t0 = std::chrono::steady_clock::now();
        const long long size = QVAP_GetDownloadCompletedSize(dest.c_str());
        longest_query_ms = std::max(longest_query_ms, Since(t0));
        return size;
    }
    std::vector<TraceLine> WaitForTraceOf(
        const std::function<bool(const std::vector<TraceLine>&)>& pred) {
        bool ok = false;
        std::vector<TraceLine> lines = WaitForTrace(trace, pred, &ok);
        EXPECT_TRUE(ok) << "the service's trace never showed what the row waits for";
        return lines;
    }
    static uint64_t Since(std::chrono::steady_clock::time_point t0) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count());
    }
};

// The number of "in" lines of id that the service ignored, for why when given.
size_t IgnoredCount(const std::vector<TraceLine>& lines, uint32_t id, const char* why = nullptr) {
    size_t n = 0;
    for (const TraceLine& l : Select(lines, "in", Id(id)))
        n += why ? l.ignored == why : !l.ignored.empty();
    return n;
}

// Plays script from a forged endpoint that stays open (so that the channel
// can authenticate it) until the service's trace satisfies done.
void ForgeUntil(Scene& s, const std::string& script,
                const std::function<bool(const std::vector<TraceLine>&)>& done) {
    ForgeProcess forge(L"--to " + std::wstring(rez::kServiceEndpoint) + L" --hold " +
                           std::to_wstring(10 * kWaitMs),
                       script);
    ASSERT_TRUE(forge.started());
    s.WaitForTraceOf(done);
}

// Accepts connections on 127.0.0.1 and never answers; closes them all when
// told to or destroyed.
class SilentServer {
public:
    SilentServer() : listener_(SOMAXCONN, [this](SOCKET c) { held_.push_back(c); }) {}
    ~SilentServer() { Close(); }
    void Close() {
        listener_.Close();
        for (SOCKET c : held_) closesocket(c);
        held_.clear();
    }
    int port() const { return listener_.port(); }

private:
    std::vector<SOCKET> held_;  // touched by the listener's thread until it is closed
    LoopbackListener listener_;
};

// A forged MSG_START_DOWNLOAD with the host's callbacks in the wrong places:
// the codes callback as the counts one, the text callback as the codes one,
// the counts callback as the text one.
void ForgedStart(Scene& s) {
    const std::string dest = s.dir + "\\forged.bin";
    const std::string script = "0 " + Id(MSG_START_DOWNLOAD) + " str:tag \"str:" + s.source +
                               "\" str: str: u64:0 \"str:" + dest +
                               "\" str: u64:0 str: i64:" + std::to_string(kForgedUser) +
                               " i64:" + Callback(&OnCodes) + " i64:" + Callback(&OnText) +
                               " i64:" + Callback(&OnCounts) + " u32:0 str:\n";
    // An endpoint the channel authenticated, only not the adapter's.
    ForgeUntil(s, script, [](const std::vector<TraceLine>& l) {
        return IgnoredCount(l, MSG_START_DOWNLOAD, "not from the adapter's endpoint") > 0;
    });
}

// Checked after the host's next download completed: a copy of the forged
// start would have been written by then.
void ForgedStartLeftNoFile(Scene& s) {
    EXPECT_EQ(GetFileAttributesW(hostkit::Wide(s.dir + "\\forged.bin").c_str()),
              INVALID_FILE_ATTRIBUTES)
        << "the forged start wrote a file";
}

// Every control, from a forged endpoint, to a service without --accept-control.
void ControlsFromAnyone(Scene& s) {
    const std::string played = s.dir + "\\played.txt";
    ASSERT_TRUE(hostkit::WriteFileBytes(
        played, "0 " + Id(MSG_NOTIFY_COUNTS) + " u64:" + Callback(&OnCounts) +
                    " u64:" + std::to_string(kForgedUser) + " u64:1 u64:2 u32:3\n"));
    const std::string script = "0 " + Id(rez::kCtlSendReady) + "\n0 " + Id(rez::kCtlPlayScript) +
                               " \"str:" + played + "\"\n0 " + Id(rez::kCtlHang) + "\n0 " +
                               Id(rez::kCtlExit) + "\n";
    ForgeUntil(s, script,
               [](const std::vector<TraceLine>& l) { return IgnoredCount(l, rez::kCtlExit) > 0; });
    const auto lines = ReadTrace(s.trace);
    for (uint32_t id : {rez::kCtlSendReady, rez::kCtlPlayScript, rez::kCtlHang, rez::kCtlExit})
        EXPECT_EQ(IgnoredCount(lines, id), 1u) << Id(id);
}

// A thousand starts to a server that never answers: the first ones hold
// every download thread, each start beyond them is refused with its codes
// notification; once the server closes, the held ones fail and the threads
// are free again.
void StartsToASilentServer(Scene& s) {
    constexpr int kStarts = 1000, kFirstUser = 10000;
    SilentServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/never.bin";
    // A held start reports nothing until its server answers; every other
    // one is refused at once with its codes notification.
    auto refused = [&](const std::vector<std::string>& events) {
        size_t n = 0;
        for (const std::string& e : events) {
            std::istringstream in(e);
            std::string kind;
            int user = 0, state = 0, error = 0;
            in >> kind >> user >> state >> error;
            n += kind == "codes" && user >= kFirstUser && state == rezsvc::kStateFailed &&
                 error == rezsvc::kErrNoWorker;
        }
        return n;
    };
    // The starts go out in steps of 64, each once the service has refused
    // all but the last step: a post waits at most 200 ms for the channel's
    // window, and a service slowed by a loaded machine must not turn this
    // into a test of its speed.
    constexpr int kStep = 64;
    for (int i = 0; i < kStarts; ++i) {
        const int settled = i - kStep - static_cast<int>(rezsvc::kMaxDownloads);
        if (i % kStep == 0 && settled > 0)
            ASSERT_TRUE(g_calls.WaitFor([&](const std::vector<std::string>& ev) {
                return refused(ev) >= static_cast<size_t>(settled);
            })) << "the service stopped refusing before start "
                << i;
        ASSERT_TRUE(s.Start(url, s.dir + "\\never" + std::to_string(i) + ".bin", kFirstUser + i))
            << i;
    }
    const size_t excess = kStarts - rezsvc::kMaxDownloads;
    EXPECT_TRUE(g_calls.WaitFor([&](const std::vector<std::string>& ev) {
        return refused(ev) >= excess;
    })) << "only "
        << refused(g_calls.Events()) << " of the " << excess
        << " starts beyond the threads were refused";

    // The server goes away: every held download ends as failed.
    server.Close();
    auto ended = [&](const std::vector<std::string>& ev) {
        size_t n = 0;
        for (const std::string& e : ev) {
            std::istringstream in(e);
            std::string kind;
            int user = 0, state = 0;
            in >> kind >> user >> state;
            n += kind == "codes" && user >= kFirstUser && state == rezsvc::kStateFailed;
        }
        return n;
    };
    EXPECT_TRUE(g_calls.WaitFor([&](const std::vector<std::string>& ev) {
        return ended(ev) == kStarts;
    })) << ended(g_calls.Events())
        << " of " << kStarts << " starts ended";
    EXPECT_GE(refused(g_calls.Events()), excess)
        << "more downloads ran at once than the service has threads";
}

// A completed-size request from another endpoint about the host's own
// download: not answered (so a client that never reads its replies cannot
// make the service wait on them), and it tells the asker nothing.
void ForgedRequest(Scene& s) {
    const std::string forge_trace = s.dir + "\\asker.jsonl";
    const std::string script =
        "0 " + Id(MSG_GET_COMPLETED_SIZE) + " \"str:" + s.dir + "\\before.bin\"\n";
    const std::string path = s.dir + "\\ask.txt";
    ASSERT_TRUE(hostkit::WriteFileBytes(path, script));
    ASSERT_EQ(
        RunAndWait(hostkit::ExeDir() + L"\\rez_forge.exe",
                   L"--requests --to " + std::wstring(rez::kServiceEndpoint) + L" --trace \"" +
                       hostkit::Wide(forge_trace) + L"\" \"" + hostkit::Wide(path) + L"\"",
                   kWaitMs),
        0);
    const auto asked = ReadTrace(forge_trace);
    EXPECT_EQ(IndexOf(asked, "in", Id(MSG_GET_COMPLETED_SIZE)), -1)
        << "the service answered another endpoint";
    EXPECT_EQ(
        IgnoredCount(ReadTrace(s.trace), MSG_GET_COMPLETED_SIZE, "not from the adapter's endpoint"),
        1u);
}

// The admin value's record taken by another endpoint before the service
// starts: the service's publish fails, and is tried again until the record
// is free.
std::unique_ptr<ForgeProcess> g_squatter;

void SquatTheAdminValue(Scene& s) {
    const std::string forge_trace = s.dir + "\\squatter.jsonl";
    g_squatter = std::make_unique<ForgeProcess>(
        L"--name su_value_squatter_ --value " + std::wstring(rez::kAdminValueName) + L"=0 --hold " +
            std::to_wstring(10 * kWaitMs) + L" --trace \"" + hostkit::Wide(forge_trace) + L"\"",
        "");
    ASSERT_TRUE(g_squatter->started());
    bool ok = false;
    WaitForTrace(
        forge_trace,
        [](const std::vector<TraceLine>& l) { return !l.empty() && l[0].dir == "value"; }, &ok);
    ASSERT_TRUE(ok) << "the squatter did not publish the value";
}

void AdminValueRepublished(Scene& s) {
    s.WaitForTraceOf([](const std::vector<TraceLine>& l) {
        return std::any_of(l.begin(), l.end(), [](const TraceLine& t) { return t.dir == "error"; });
    });
    EXPECT_FALSE(QVAP_RunAsAdmin())
        << "the squatter's value should be what is read while it holds the record";
    g_squatter->Kill();
    EXPECT_TRUE(hostkit::WaitForCondition([] { return QVAP_RunAsAdmin(); }, kWaitMs))
        << "the service never published its value once the record was free";
}

struct Row {
    const char* name;
    const char* service_args;                  // besides --trace
    std::function<void(Scene&)> before_start;  // before the host connects; may be empty
    std::function<void(Scene&)> attack;        // with the service ready
    std::function<void(Scene&)> after;         // after the real traffic; may be empty
};

const Row kRows[] = {
    {"a forged start with swapped host pointers",
     "--accept-control",
     {},
     ForgedStart,
     ForgedStartLeftNoFile},
    {"controls while --accept-control is not given", "", {}, ControlsFromAnyone, {}},
    {"1,000 starts to a loopback server that never answers", "", {}, StartsToASilentServer, {}},
    {"a request from another endpoint", "", {}, ForgedRequest, {}},
    {"the admin value's record taken first", "", SquatTheAdminValue, AdminValueRepublished, {}},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The last lines of a log (its endpoint's result says why a connect failed).
std::string LogTail(const std::string& log, size_t lines) {
    size_t at = log.size();
    while (lines-- > 0 && at > 0) {
        const size_t nl = log.rfind('\n', at - 1);
        at = nl == std::string::npos ? 0 : nl;
    }
    return log.substr(at);
}

class Hostile : public ::testing::TestWithParam<Row> {};

TEST_P(Hostile, TheHostLivesAndItsTrafficFlows) {
    const Row& row = GetParam();
    static int serial = 0;
    Scene s;
    s.dir = hostkit::MakeTempDir("rez_e2e_hostile") + "\\row" + std::to_string(++serial);
    CreateDirectoryW(hostkit::Wide(s.dir).c_str(), nullptr);
    s.trace = s.dir + "\\trace.jsonl";
    s.source = s.dir + "\\source.bin";
    // A directory of an earlier run of the same process id may be there.
    for (const char* name :
         {"trace.jsonl", "squatter.jsonl", "asker.jsonl", "forged.bin", "before.bin", "after.bin"})
        DeleteFileW(hostkit::Wide(s.dir + "\\" + name).c_str());
    const std::string sample(200000, 'h');
    ASSERT_TRUE(hostkit::WriteFileBytes(s.source, sample));
    QVAP_UnInitialize("next row");  // false when a row before ended early: then it was connected
    ASSERT_TRUE(hostkit::KillAllServices());
    const size_t first_event = g_calls.Events().size();
    if (row.before_start) {
        row.before_start(s);
        if (HasFatalFailure()) return;
    }
    hostkit::SetServiceArgs(
        (std::string(row.service_args) + " --trace \"" + s.trace + "\"").c_str());
    ASSERT_TRUE(QVAP_Initialize("hostile", hostkit::ServicePathUtf8().c_str(), OnRestart, true))
        << "the library's log ends:\n"
        << LogTail(ReadHostLog(), 8);
    const size_t restarts = g_calls.Count("restart 0") + g_calls.Count("restart 1");
    // The adapter may still count the killed service of the row before as
    // ready: start only once the new one receives the heartbeat.
    s.WaitForTraceOf(
        [](const std::vector<TraceLine>& l) { return IndexOf(l, "in", Id(MSG_HEARTBEAT)) >= 0; });

    // Real traffic before: the service is ready.
    const std::string before = s.dir + "\\before.bin", after = s.dir + "\\after.bin";
    ASSERT_TRUE(s.Start(s.source, before, serial * 10 + 1));
    ASSERT_TRUE(g_calls.WaitForEvent("codes " + std::to_string(serial * 10 + 1) + " 2 0"));
    const std::vector<uint32_t> pids = hostkit::ServicePids();
    ASSERT_EQ(pids.size(), 1u);

    row.attack(s);

    // Real traffic after: a download completes, the query answers.
    ASSERT_TRUE(s.Start(s.source, after, serial * 10 + 2));
    EXPECT_TRUE(g_calls.WaitForEvent("codes " + std::to_string(serial * 10 + 2) + " 2 0"))
        << "the host's own download did not complete after the attack";
    EXPECT_EQ(s.CompletedSize(after), static_cast<long long>(sample.size()));
    if (row.after) row.after(s);

    EXPECT_EQ(hostkit::ServicePids(), pids) << "the service process did not survive";
    EXPECT_EQ(g_calls.Count("restart 0") + g_calls.Count("restart 1"), restarts)
        << "the service was relaunched";
    const std::vector<std::string> events = g_calls.Events();
    for (size_t i = first_event; i < events.size(); ++i) {
        const std::string& e = events[i];
        std::istringstream in(e);
        std::string kind;
        uintptr_t user = 0;
        in >> kind >> user;
        if (kind == "restart") continue;
        EXPECT_TRUE(s.users.count(user)) << "a callback nobody asked for: " << e;
    }
    EXPECT_LE(s.longest_post_ms, kPostBoundMs + kBoundSlackMs) << "a start waited past its bound";
    EXPECT_LE(s.longest_query_ms, kQueryBoundMs + kBoundSlackMs)
        << "the completed-size query waited past its bound";
    // No notification was addressed with the forged user value.
    for (const TraceLine& l : ReadTrace(s.trace)) {
        if (l.dir != "out" || l.fields.size() < 2) continue;
        EXPECT_EQ(l.fields[1].find("\"" + std::to_string(kForgedUser) + "\""), std::string::npos)
            << "the service sent a notification for a forged request: " << l.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(kRows), RowName());

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ServiceReaper([] {
        g_squatter.reset();
        QVAP_UnInitialize("e2e");
    }));
    return RUN_ALL_TESTS();
}
