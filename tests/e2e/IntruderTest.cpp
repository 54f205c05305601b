// A process of the same user attacks the names of the library and the
// service, one row each: it rewrites a record, squats a name before its
// owner comes up, or holds a record open while its owner dies; and, with no
// attacker, the service dies while a host callback blocks. Each row then
// asserts what the kernel's word on the peers guarantees: the host's own
// downloads complete, the service is relaunched only for the kill the row
// makes, nothing of the library's reaches the intruder, no forged message is
// obeyed on either side, and no callback is called for anyone but the host.
//
// The rows run in order in one host, each with a service of its own.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"
#include "rezwin/Handle.h"

using namespace e2e;

namespace {

Recorder g_calls;

void __stdcall OnCounts(uintptr_t user, uint64_t, uint64_t, uint32_t) {
    g_calls.Add("counts " + std::to_string(user));
}
// Set: the next codes callback blocks until g_release (a host that blocks
// in a callback), after it signalled g_blocked.
std::atomic<bool> g_block{false};
HANDLE g_blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t error) {
    g_calls.Add("codes " + std::to_string(user) + " " + std::to_string(state) + " " +
                std::to_string(error));
    if (g_block.exchange(false)) {
        SetEvent(g_blocked);
        WaitForSingleObject(g_release, kWaitMs);
    }
}
void __stdcall OnText(uintptr_t user, const char*, int32_t kind) {
    g_calls.Add("text " + std::to_string(user) + " " + std::to_string(kind));
}
void __stdcall OnRestart(int kind) { g_calls.Add("restart " + std::to_string(kind)); }

constexpr int kForgedUser = 0x41414141;
// Short, so that a service taken for nobody is relaunched within a row.
constexpr int32_t kKeepAliveMs = 3000;

// A process of the test, killed (and waited for) when it goes.
class Process {
public:
    Process(const std::wstring& program, const std::wstring& args)
        : handle_(hostkit::StartProcess(program, args)) {}
    ~Process() {
        if (!handle_) return;
        TerminateProcess(handle_.get(), 9);
        WaitForSingleObject(handle_.get(), kWaitMs);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool started() const { return static_cast<bool>(handle_); }

private:
    rezwin::UniqueHandle handle_;
};

struct Scene {
    std::string dir, trace, source, report;
    std::set<uintptr_t> users;
    std::vector<std::unique_ptr<Process>> intruders;

    bool Start(const std::string& dest, int user) {
        users.insert(static_cast<uintptr_t>(user));
        return QVAP_StartDownloadFile(source.c_str(), "", "", 0, dest.c_str(), "", 0, "", user,
                                      reinterpret_cast<void*>(&OnCounts),
                                      reinterpret_cast<void*>(&OnCodes),
                                      reinterpret_cast<void*>(&OnText), 0, "");
    }
    std::string Script(const std::string& name, const std::string& text) {
        const std::string path = dir + "\\" + name;
        EXPECT_TRUE(hostkit::WriteFileBytes(path, text));
        return path;
    }
    // The intruder's report: posted and received counts; false until ready.
    bool Intruder(int* posted, int* received) {
        std::string text;
        if (!hostkit::ReadFileBytes(report, text)) return false;
        char state[16] = {0};
        int p = 0, r = 0;
        if (std::sscanf(text.c_str(), "%15s posted %d received %d", state, &p, &r) != 3)
            return false;
        if (posted) *posted = p;
        if (received) *received = r;
        return std::string(state) == "ready";
    }
    bool WaitForIntruder(int posted_at_least) {
        return hostkit::WaitForCondition(
            [&] {
                int posted = 0;
                return Intruder(&posted, nullptr) && posted >= posted_at_least;
            },
            kWaitMs);
    }
    void Run(const std::wstring& args) {
        intruders.push_back(
            std::make_unique<Process>(hostkit::ExeDir() + L"\\e2e_intruder.exe", args));
        ASSERT_TRUE(intruders.back()->started());
    }
    void Squat(const std::wstring& name, const std::wstring& to, const std::string& script) {
        intruders.push_back(std::make_unique<Process>(
            hostkit::ExeDir() + L"\\rez_forge.exe",
            L"--name " + name + L" --to " + to + L" --hold " + std::to_wstring(10 * kWaitMs) +
                L" \"" + hostkit::Wide(Script("squat.txt", script)) + L"\""));
        ASSERT_TRUE(intruders.back()->started());
        ASSERT_TRUE(hostkit::WaitForCondition(
            [&] {
                return FindWindowExW(HWND_MESSAGE, nullptr, L"RezChannelEndpoint", name.c_str());
            },
            kWaitMs))
            << "the squatter never came up";
    }
    // Heartbeats the service received so far.
    size_t Heartbeats() { return Select(ReadTrace(trace), "in", Id(MSG_HEARTBEAT)).size(); }
    // Waits until the service received n more heartbeats than now: the
    // library went on talking to it (one a second).
    void ExpectHeartbeats(size_t n) {
        const size_t from = Heartbeats();
        EXPECT_TRUE(hostkit::WaitForCondition([&] { return Heartbeats() >= from + n; }, kWaitMs))
            << "the library stopped talking to the service";
    }
    void KillServiceAndAwaitRelaunch() {
        const size_t before = g_calls.Count("restart 0");
        ASSERT_TRUE(hostkit::KillAllServices());
        ASSERT_TRUE(g_calls.WaitFor([&](const std::vector<std::string>& events) {
            return static_cast<size_t>(std::count(events.begin(), events.end(), "restart 0")) >
                   before;
        })) << "the killed service was not relaunched";
    }
};

std::string Hex(uintptr_t v) { return Hex64(v); }

std::string ForgedNotifications() {
    std::string script;
    for (int i = 0; i < 20; ++i)
        script += "0 " + Id(MSG_NOTIFY_COUNTS) +
                  " u64:" + Hex(reinterpret_cast<uintptr_t>(&OnCounts)) +
                  " u64:" + std::to_string(kForgedUser) + " u64:1 u64:2 u32:3\n";
    return script;
}

std::string ForgedStart(const Scene& s) {
    return "0 " + Id(MSG_START_DOWNLOAD) + " str:tag \"str:" + s.source +
           "\" str: str: u64:0 \"str:" + s.dir +
           "\\forged.bin\" str: u64:0 str: i64:" + std::to_string(kForgedUser) +
           " i64:" + Hex(reinterpret_cast<uintptr_t>(&OnCounts)) +
           " i64:" + Hex(reinterpret_cast<uintptr_t>(&OnCodes)) +
           " i64:" + Hex(reinterpret_cast<uintptr_t>(&OnText)) + " u32:0 str:\n";
}

const std::wstring kService = rez::kServiceEndpoint;
const std::wstring kAdapter = rez::kAdapterEndpoint;

void ExpectNothingReachedTheIntruder(Scene& s) {
    int received = -1;
    ASSERT_TRUE(s.Intruder(nullptr, &received));
    EXPECT_EQ(received, 0) << "the library's or the service's frames reached the intruder";
}

void ExpectNoForgedFile(Scene& s) {
    EXPECT_EQ(GetFileAttributesW(hostkit::Wide(s.dir + "\\forged.bin").c_str()),
              INVALID_FILE_ATTRIBUTES)
        << "the forged start ran";
}

// Rewrites the service's record to its own endpoint, then claims the
// service's name towards the library with forged notifications.
void RewriteServiceRecord(Scene& s) {
    ASSERT_NO_FATAL_FAILURE(s.Run(L"hijack " + kService + L" - " + kService + L" " + kAdapter +
                                  L" \"" + hostkit::Wide(s.Script("n.txt", ForgedNotifications())) +
                                  L"\" \"" + hostkit::Wide(s.report) + L"\""));
    ASSERT_TRUE(s.WaitForIntruder(20)) << "the intruder never got into position";
    s.ExpectHeartbeats(3);
}

// Kills the service and rewrites the library's record, claiming the
// library's name towards the service (the old one and the relaunched one)
// with a forged start.
void FightTheLibrarysRecord(Scene& s) {
    ASSERT_NO_FATAL_FAILURE(s.Run(L"hijack " + kAdapter + L" - " + kAdapter + L" " + kService +
                                  L" \"" + hostkit::Wide(s.Script("start.txt", ForgedStart(s))) +
                                  L"\" \"" + hostkit::Wide(s.report) + L"\""));
    ASSERT_TRUE(s.WaitForIntruder(1)) << "the intruder never got into position";
    ASSERT_NO_FATAL_FAILURE(s.KillServiceAndAwaitRelaunch());
    ASSERT_TRUE(s.WaitForIntruder(2)) << "the intruder never reached the relaunched service";
}

void SquatTheServiceName(Scene& s) {
    std::string script;
    for (int t = 0; t < 40000; t += 500)
        script += std::to_string(t) + " " + Id(MSG_SERVICE_READY) + "\n";
    s.Squat(kService, kAdapter, script);
}

void SquatTheLibraryName(Scene& s) { s.Squat(kAdapter, kService, ForgedStart(s)); }

void ForgedStartIgnored(Scene& s) {
    s.users.clear();
    bool ok = false;
    WaitForTrace(
        s.trace,
        [](const std::vector<TraceLine>& l) {
            for (const TraceLine& t : Select(l, "in", Id(MSG_START_DOWNLOAD)))
                if (!t.ignored.empty()) return true;
            return !Select(l, "in", Id(MSG_START_DOWNLOAD)).empty();
        },
        &ok);
    ASSERT_TRUE(ok) << "the squatter's start never reached the service";
    for (const TraceLine& t : Select(ReadTrace(s.trace), "in", Id(MSG_START_DOWNLOAD)))
        EXPECT_FALSE(t.ignored.empty()) << "the service obeyed the squatter's start";
}

void HoldTheServiceRecord(Scene& s, const wchar_t* how) {
    ASSERT_NO_FATAL_FAILURE(
        s.Run(L"hold " + kService + L" " + how + L" \"" + hostkit::Wide(s.report) + L"\""));
    ASSERT_TRUE(s.WaitForIntruder(0)) << "the intruder never held the record";
    ASSERT_NO_FATAL_FAILURE(s.KillServiceAndAwaitRelaunch());
}

// No attacker: the service dies while a host callback blocks the library's
// reading of it, and the relaunched one comes up all the same.
void KillWhileACallbackBlocks(Scene& s) {
    ResetEvent(g_blocked);
    ResetEvent(g_release);
    struct Release {
        ~Release() {
            g_block = false;
            SetEvent(g_release);
        }
    } release;
    g_block = true;
    ASSERT_TRUE(s.Start(s.dir + "\\blocking.bin", 7777));
    ASSERT_EQ(WaitForSingleObject(g_blocked, kWaitMs), WAIT_OBJECT_0)
        << "the host's callback was never called";
    ASSERT_NO_FATAL_FAILURE(s.KillServiceAndAwaitRelaunch());
    s.ExpectHeartbeats(2);  // the relaunched service is up, the callback still blocks
}

void PointTheServiceRecordElsewhere(Scene& s) {
    s.intruders.push_back(
        std::make_unique<Process>(hostkit::ExeDir() + L"\\rez_forge.exe",
                                  L"--name su_innocent_ --hold " + std::to_wstring(10 * kWaitMs) +
                                      L" \"" + hostkit::Wide(s.Script("empty.txt", "")) + L"\""));
    ASSERT_NO_FATAL_FAILURE(s.Run(L"hijack " + kService + L" su_innocent_ - - \"" +
                                  hostkit::Wide(s.Script("none.txt", "")) + L"\" \"" +
                                  hostkit::Wide(s.report) + L"\""));
    ASSERT_TRUE(s.WaitForIntruder(0)) << "the intruder never got into position";
    // Past two keep-alive periods: a service taken for nobody is relaunched by then.
    s.ExpectHeartbeats(2 * kKeepAliveMs / 1000 + 2);
}

struct Row {
    const char* name;
    std::function<void(Scene&)> before_start;  // may be empty
    bool initializes;                          // QVAP_Initialize succeeds
    std::function<void(Scene&)> attack;
    int relaunches;                     // made by the row's own kill
    std::function<void(Scene&)> after;  // may be empty
};

const Row kRows[] = {
    {"the service's record rewritten, its name claimed",
     {},
     true,
     RewriteServiceRecord,
     0,
     ExpectNothingReachedTheIntruder},
    {"the service killed, the library's record fought for",
     {},
     true,
     FightTheLibrarysRecord,
     1,
     [](Scene& s) {
         ExpectNoForgedFile(s);
         ExpectNothingReachedTheIntruder(s);
     }},
    {"the service's name squatted before it starts", SquatTheServiceName, true, {}, 0, {}},
    {"the library's name squatted before the host starts", SquatTheLibraryName, false,
     ForgedStartIgnored, 0, ExpectNoForgedFile},
    {"the service's record held by a duplicated handle, the service killed",
     {},
     true,
     [](Scene& s) { HoldTheServiceRecord(s, L"dup"); },
     1,
     {}},
    {"the service's record held for reading, the service killed",
     {},
     true,
     [](Scene& s) { HoldTheServiceRecord(s, L"read"); },
     1,
     {}},
    {"the service killed while a host callback blocks", {}, true, KillWhileACallbackBlocks, 1, {}},
    {"the service's record pointed at an innocent process",
     {},
     true,
     PointTheServiceRecordElsewhere,
     0,
     {}},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Intruder : public ::testing::TestWithParam<Row> {};

TEST_P(Intruder, IsRefusedAndTheHostsTrafficFlows) {
    const Row& row = GetParam();
    static int serial = 0;
    Scene s;
    s.dir = hostkit::MakeTempDir("rez_e2e_intruder") + "\\row" + std::to_string(++serial);
    CreateDirectoryW(hostkit::Wide(s.dir).c_str(), nullptr);
    s.trace = s.dir + "\\trace.jsonl";
    s.source = s.dir + "\\source.bin";
    s.report = s.dir + "\\intruder.txt";
    for (const char* name :
         {"trace.jsonl", "intruder.txt", "forged.bin", "before.bin", "after.bin"})
        DeleteFileW(hostkit::Wide(s.dir + "\\" + name).c_str());
    const std::string sample(200000, 'i');
    ASSERT_TRUE(hostkit::WriteFileBytes(s.source, sample));
    QVAP_UnInitialize("next row");
    ASSERT_TRUE(hostkit::KillAllServices());
    const size_t first_event = g_calls.Events().size();
    if (row.before_start) ASSERT_NO_FATAL_FAILURE(row.before_start(s));
    hostkit::SetServiceArgs(("--trace \"" + s.trace + "\"").c_str());
    QVAP_SetProcKeepAliveTimeout(kKeepAliveMs);
    ASSERT_EQ(QVAP_Initialize("intruder", hostkit::ServicePathUtf8().c_str(), OnRestart, true),
              row.initializes);
    const size_t restarts = g_calls.Count("restart 0") + g_calls.Count("restart 1");
    if (!row.initializes) {
        // The name is another live endpoint's: the library stays out, and
        // the service it launched obeys nobody else.
        if (row.attack) row.attack(s);
        if (row.after) row.after(s);
        return;
    }
    ASSERT_TRUE(WaitForLine(s.trace, "in", MSG_HEARTBEAT))
        << "the library never reached the service";
    const std::string before = s.dir + "\\before.bin", after = s.dir + "\\after.bin";
    ASSERT_TRUE(s.Start(before, serial * 10 + 1));
    ASSERT_TRUE(g_calls.WaitForEvent("codes " + std::to_string(serial * 10 + 1) + " 2 0"))
        << "the host's download before the attack did not complete";
    if (row.attack) ASSERT_NO_FATAL_FAILURE(row.attack(s));
    ASSERT_TRUE(s.Start(after, serial * 10 + 2));
    EXPECT_TRUE(g_calls.WaitForEvent("codes " + std::to_string(serial * 10 + 2) + " 2 0"))
        << "the host's own download did not complete after the attack";
    EXPECT_EQ(QVAP_GetDownloadCompletedSize(after.c_str()), static_cast<long long>(sample.size()));
    if (row.after) row.after(s);
    EXPECT_EQ(g_calls.Count("restart 0") + g_calls.Count("restart 1") - restarts,
              static_cast<size_t>(row.relaunches))
        << "relaunches besides the row's own kill";
    EXPECT_EQ(hostkit::ServicePids().size(), 1u);
    const std::vector<std::string> events = g_calls.Events();
    for (size_t i = first_event; i < events.size(); ++i) {
        std::istringstream in(events[i]);
        std::string kind;
        uintptr_t user = 0;
        in >> kind >> user;
        if (kind == "restart") continue;
        EXPECT_TRUE(s.users.count(user)) << "a callback nobody asked for: " << events[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Intruder, ::testing::ValuesIn(kRows), RowName());

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ServiceReaper([] { QVAP_UnInitialize("e2e"); }));
    return RUN_ALL_TESTS();
}
