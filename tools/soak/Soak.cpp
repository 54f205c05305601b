// rez_soak: the fault campaign against the real adapter DLL and real service
// processes, with a summary at the end. Exit code 0 when every check held,
// 1 when one failed, 2 for bad arguments.
//
//   rez_soak [kills] [hangs] [posts] [seconds]
//
// kills   the service is terminated; each time exactly one restart callback 0
//         and exactly one new, ready service.
// hangs   with a short keep-alive timeout the service is told to hang; each
//         time exactly one restart callback 1 and the old process ends.
// posts   numbered QVAP_SetAccount commands from one thread; the service's
//         trace must hold every accepted one, in order, and no other.
// seconds 8 host threads call every export while another thread kills the
//         service again and again; every call must return within its bound.
// Host handles and memory are reported at the start and the end.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "HostKit.h"
#include "REZidodoraAdapter.h"
#include "TraceTail.h"
#include "rez/Protocol.h"
#include "rezwin/Handle.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWaitMs = 20000;       // generous bound of every wait for an event
constexpr int kBudget = 1 << 30;          // the restart budget: never the limit here
constexpr int kLongTimeoutMs = 30000;     // keep-alive timeout outside the hangs
constexpr int kHangTimeoutMs = 1000;      // keep-alive timeout while a hang is provoked
constexpr uint32_t kPostBoundMs = 250;    // posts, starts, cancels, setters
constexpr uint32_t kQueryBoundMs = 5000;  // the completed-size query; RunAsAdmin likewise
constexpr uint32_t kNoBound = 0;
constexpr int kHostThreads = 8;
constexpr DWORD kHandleMargin = 32;  // handle growth over the run that still counts as no leak

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}
double UsToMs(uint64_t us) { return static_cast<double>(us) / 1000.0; }

uint64_t MicrosSince(Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

// Raises m to v if v is larger. A failed exchange reloads cur, so the loop ends as soon as another
// thread has stored a value at least as large.
void AtomicMax(std::atomic<uint64_t>& m, uint64_t v) {
    uint64_t cur = m.load();
    while (v > cur && !m.compare_exchange_weak(cur, v)) {
    }
}

// ---------------------------------------------------------------- host side

std::atomic<int> g_restart0{0}, g_restart1{0}, g_restart_other{0};
std::atomic<uint64_t> g_counts{0}, g_codes{0}, g_texts{0};

// Ends the short timeout that RunHangs sets. The counter is raised last, so whoever sees the new
// count knows that the timeout call has already returned.
void __stdcall OnRestart(int kind) {
    // Runs before the relaunch: the new service is judged by the long timeout.
    if (kind == 1) QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs);
    (kind == 0 ? g_restart0 : kind == 1 ? g_restart1 : g_restart_other)++;
}
void __stdcall OnCounts(uintptr_t, uint64_t, uint64_t, uint32_t) { ++g_counts; }
void __stdcall OnCodes(uintptr_t, uint64_t, uint64_t, int32_t, int32_t) { ++g_codes; }
void __stdcall OnText(uintptr_t, const char*, int32_t) { ++g_texts; }

// One reading of the host's own usage, taken once before and once after the campaigns. Memory
// fields stay 0 if the query fails.
struct Resources {
    DWORD handles = 0;
    SIZE_T committed = 0, working_set = 0;
};

// Wine answers GetProcessHandleCount with 0: then the open handles are
// counted by asking about each possible handle value.
DWORD HandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
    n = 0;
    // Handle values are multiples of 4, so this asks about 65535 candidates below 262144; the
    // query succeeds just for those that are open.
    for (ULONG_PTR v = 4; v < (1u << 18); v += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    }
    return n;
}

Resources HostResources() {
    Resources r;
    r.handles = HandleCount();
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
        // PagefileUsage is the process's commit charge, which unlike the working set does not
        // shrink when the system trims pages.
        r.committed = pmc.PagefileUsage;
        r.working_set = pmc.WorkingSetSize;
    }
    return r;
}

double MiB(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ---------------------------------------------------------------- results

struct Phase {
    explicit Phase(const char* n) : name(n) {}
    std::string name, line;
    // Tells a phase that was left out from one that passed; the summary prints the first as
    // skipped.
    bool ran = false;
    int failures = 0;
    std::vector<std::string> first;  // the first few failures, as said
    // Counts each failure but keeps the text of the first five for the summary; with seven
    // failures it lists five and adds "and 2 more". The message is also printed and flushed at
    // once, so it is seen even if the run gets stuck later.
    void Fail(const std::string& what) {
        if (failures++ < 5) first.push_back(what);
        std::printf("  %s: FAILED %s\n", name.c_str(), what.c_str());
        std::fflush(stdout);
    }
};

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // Longer results are cut to 511 characters plus the NUL.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

void Progress(const char* phase, uint64_t done, uint64_t total, Clock::time_point start) {
    std::printf("  %s %llu/%llu (%.0f s)\n", phase, static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total), SecondsSince(start));
    std::fflush(stdout);
}

// Median and maximum of durations in seconds.
std::string Spread(std::vector<double> v) {
    // Takes its argument by value because it sorts it. With an even count the upper of the two
    // middle values is reported: 1, 2, 3, 4 gives 3.
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    return Fmt("median %.2f s, max %.2f s", v[v.size() / 2], v.back());
}

// ---------------------------------------------------------------- the service seen through its
// trace

class Service {
public:
    // Takes the path of the trace that the launched services write. The counters below move only
    // when Drain is called, so they show the state of the last Drain and not of this moment.
    explicit Service(const std::string& trace) : tail_(trace) {}

    void Drain() {
        tail_.Poll([this](const std::string& l) { OnLine(l); });
    }
    uint64_t Readies() const { return readies_; }

    // Waits until exactly one service process runs and a ready notification
    // was traced after the first `after` ones; *pid is that process.
    bool WaitSteady(uint64_t after, uint32_t* pid, size_t* count = nullptr) {
        // Declared outside the condition so that the last poll's list survives it: on success it
        // yields the process id, on a timeout the number of processes for the failure text. *pid
        // is left alone on a timeout.
        std::vector<uint32_t> pids;
        const bool ok = hostkit::WaitForCondition(
            [&] {
                Drain();
                pids = hostkit::ServicePids();
                // Both facts must hold in the same poll. A ready line alone could come from a
                // process that has ended since, and a single process alone may not be ready yet.
                return readies_ > after && pids.size() == 1;
            },
            kWaitMs);
        if (ok) *pid = pids[0];
        if (count) *count = pids.size();
        return ok;
    }

    // The posts campaign: which numbers were refused by the host call, and
    // what arrived.
    void ExpectPosts(uint32_t n) {
        // One bit for each post, so the largest allowed campaign of 100000000 posts takes about
        // 12.5 MB. Readies and finals are not reset, as their users compare them with an earlier
        // reading.
        refused_.assign(n, false);
        arrived_ = foreign_ = disorder_ = 0;
        have_last_ = false;
    }
    // i must be below the count given to ExpectPosts. Refusals have to be recorded before the
    // trace is read, because OnLine judges a number when its line comes in; RunPosts therefore
    // does not drain while it sends.
    void Refused(uint32_t i) { refused_[i] = true; }
    uint64_t Arrived() const { return arrived_; }
    uint64_t Foreign() const { return foreign_; }
    uint64_t Disorder() const { return disorder_; }
    uint64_t Finals() const { return finals_; }

private:
    void OnLine(const std::string& l) {
        // Matched at the very start of the line, so direction and id have to be its first two
        // fields, in this order. "out" is what the service sent and "in" what it received.
        static const std::string ready =
            "{\"dir\":\"out\",\"id\":\"" + hostkit::MessageId(MSG_SERVICE_READY) + "\"";
        static const std::string account =
            "{\"dir\":\"in\",\"id\":\"" + hostkit::MessageId(MSG_SET_ACCOUNT) + "\"";
        if (l.compare(0, ready.size(), ready) == 0) {
            ++readies_;
        } else if (l.compare(0, account.size(), account) == 0) {
            if (l.find("\"text\":\"soakfinal\"") != std::string::npos) ++finals_;
            // Leaves out the accounts set by RunThreads ("soakthread") and the closing probe
            // counted just above, so that only the numbered posts are checked.
            if (l.find("\"text\":\"soakpost\"") == std::string::npos) return;
            const size_t v = l.rfind("\"value\":\"");
            // The 9 skips the characters of "value":" and the parse stops at the closing quote. A
            // line without the field gets the largest number, which no campaign reaches, and so
            // counts as foreign.
            const uint64_t n =
                v == std::string::npos ? UINT64_MAX : std::strtoull(l.c_str() + v + 9, nullptr, 10);
            ++arrived_;
            // Foreign is a number that was never sent or one whose call returned false to the
            // host; refused_ is indexed only after the range check.
            if (n >= refused_.size() || refused_[n]) ++foreign_;
            // Compares with the arrival just before, not with the highest so far: 0, 2, 1, 3
            // counts one disorder. A repeated number counts too, since equal is not greater.
            if (have_last_ && n <= last_) ++disorder_;
            last_ = n;
            have_last_ = true;
        }
    }

    soak::TraceTail tail_;
    uint64_t readies_ = 0, finals_ = 0;
    std::vector<bool> refused_;
    uint64_t arrived_ = 0, foreign_ = 0, disorder_ = 0, last_ = 0;
    bool have_last_ = false;
};

// Waits for a callback counter to pass a value read earlier. A callback that came before the wait
// began therefore counts as well, and none is missed between reading and waiting.
bool WaitCount(const std::atomic<int>& c, int above, uint32_t ms = kWaitMs) {
    return hostkit::WaitForCondition([&] { return c.load() > above; }, ms);
}

// Expected restart callbacks so far; a mismatch is a failure once, then the
// expectation follows what happened.
struct Expected {
    int r0 = 0, r1 = 0;
    // Takes the present counts as the expectation. A phase calls it at its start, so callbacks
    // from earlier phases are not held against it.
    void Sync() {
        r0 = g_restart0;
        r1 = g_restart1;
    }
    void Check(Phase& p, const char* when) {
        if (g_restart0 != r0 || g_restart1 != r1 || g_restart_other != 0)
            p.Fail(Fmt("%s: restart callbacks 0/1/other %d/%d/%d, expected %d/%d/0", when,
                       g_restart0.load(), g_restart1.load(), g_restart_other.load(), r0, r1));
        // Without this, one surplus callback would fail each later round too: expected 3 and seen
        // 4 fails once, and the next kill then expects 5.
        Sync();
    }
};

// Every phase begins with one ready service, whatever the phase before left.
bool BeginSteady(Service& svc, uint32_t& pid, Phase& p) {
    // Set before the wait, so a phase that fails here is still marked as run. pid is written only
    // on success, and the caller must give up the phase on false.
    p.ran = true;
    svc.Drain();
    size_t running = 0;
    if (svc.WaitSteady(svc.Readies(), &pid, &running)) return true;
    p.Fail(
        Fmt("no single ready service at the start (%u running)", static_cast<unsigned>(running)));
    return false;
}

// ---------------------------------------------------------------- kills

void RunKills(Service& svc, uint32_t& pid, int kills, Phase& p) {
    if (!BeginSteady(svc, pid, p)) return;
    Expected ex;
    ex.Sync();
    // Kept apart from ex, which moves on with each round, so that the summary can report the
    // callbacks of the whole phase.
    const int r0 = g_restart0, r1 = g_restart1;
    std::vector<double> took;
    const auto start = Clock::now();
    int done = 0;
    for (int i = 0; i < kills; ++i) {
        const auto t0 = Clock::now();
        if (!hostkit::KillProcess(pid)) {
            p.Fail(Fmt("kill %d: service %u did not end", i + 1, pid));
            break;
        }
        svc.Drain();  // what the ended process wrote is in the file now
        const uint64_t before = svc.Readies();
        // ex.r0 is the count before this kill, so passing it means at least one new callback. That
        // it was exactly one is checked further down, once the new service is up.
        if (!WaitCount(g_restart0, ex.r0)) {
            p.Fail(Fmt("kill %d: no restart callback 0 within %u ms (callbacks 0/1 so far %d/%d)",
                       i + 1, kWaitMs, g_restart0.load(), g_restart1.load()));
            break;
        }
        ++ex.r0;
        uint32_t next = 0;
        size_t running = 0;
        if (!svc.WaitSteady(before, &next, &running)) {
            p.Fail(Fmt("kill %d: no single ready service within %u ms (%u running)", i + 1, kWaitMs,
                       static_cast<unsigned>(running)));
            break;
        }
        // Measured from before the kill, so the time covers the process's end, the callback and
        // the new service's start, plus up to one polling interval.
        took.push_back(SecondsSince(t0));
        if (next == pid) p.Fail(Fmt("kill %d: the service kept its process id", i + 1));
        // Comes after the service is ready so that a second callback, or one of the wrong kind,
        // sent during the relaunch is caught as well.
        ex.Check(p, Fmt("kill %d", i + 1).c_str());
        // The next round kills this process.
        pid = next;
        ++done;
        // Reports about ten times. The limit of 20 keeps kills / 10 from being zero as a divisor;
        // 20 kills report after every second one.
        if (kills >= 20 && (i + 1) % (kills / 10) == 0) Progress("kills", i + 1, kills, start);
    }
    // Also written after an early break; done then stays below kills and shows how far the phase
    // came.
    p.line = Fmt(
        "%d/%d done, restart callbacks 0/1: %d/%d (one 0 a kill), one new ready service each time; "
        "kill to ready %s",
        done, kills, g_restart0 - r0, g_restart1 - r1, Spread(took).c_str());
}

// ---------------------------------------------------------------- hangs

void RunHangs(Service& svc, uint32_t& pid, int hangs, Phase& p) {
    if (!BeginSteady(svc, pid, p)) return;
    Expected ex;
    ex.Sync();
    std::vector<double> took;
    const int r0 = g_restart0, r1 = g_restart1;
    // The script for rez_forge has a single message, the control that makes the service hang. The
    // service obeys it because main launches it with --accept-control.
    const std::string script = "0 " + hostkit::MessageId(rez::kCtlHang) + "\n";
    const auto start = Clock::now();
    int done = 0;
    for (int i = 0; i < hangs; ++i) {
        // Opened while the service is still alive. The handle keeps the process object, so its end
        // can be seen even if it comes before the wait below, and its id cannot pass to another
        // process meanwhile.
        rezwin::UniqueHandle old(OpenProcess(SYNCHRONIZE, FALSE, pid));
        if (!old) {
            p.Fail(Fmt("hang %d: cannot open service %u", i + 1, pid));
            break;
        }
        // Short only while a hang is provoked; otherwise a service that is merely slow to start
        // could be taken for a hung one. OnRestart sets the long timeout again.
        QVAP_SetProcKeepAliveTimeout(kHangTimeoutMs);
        const auto t0 = Clock::now();
        // Returns only after the forge's default hold of 2000 ms, longer than the keep-alive
        // timeout of 1000 ms. The restart callback may thus have come already, and the reported
        // hang-to-ready times include this hold.
        const int rc = hostkit::RunForge(script, rez::kServiceEndpoint, kWaitMs);
        bool ok = rc == 0;
        if (!ok) p.Fail(Fmt("hang %d: rez_forge exited with %d", i + 1, rc));
        // The assignment inside the condition chains the steps: after the first failure the later
        // checks are passed over, so one cause gives one failure line.
        if (ok && !(ok = WaitCount(g_restart1, ex.r1)))
            p.Fail(Fmt("hang %d: no restart callback 1 within %u ms (callbacks 0/1 so far %d/%d)",
                       i + 1, kWaitMs, g_restart0.load(), g_restart1.load()));
        // The callback alone does not prove that the old process is gone, so its end is awaited
        // separately.
        if (ok && !(ok = WaitForSingleObject(old.get(), kWaitMs) == WAIT_OBJECT_0))
            p.Fail(Fmt("hang %d: the hung service %u is still running", i + 1, pid));
        if (!ok) {
            // If callback 1 never came, OnRestart has not restored the long timeout, and the
            // following phases would run with the short one.
            QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs);
            break;
        }
        ++ex.r1;
        svc.Drain();
        const uint64_t before = svc.Readies();
        uint32_t next = 0;
        size_t running = 0;
        if (!svc.WaitSteady(before, &next, &running)) {
            p.Fail(Fmt("hang %d: no single ready service within %u ms (%u running)", i + 1, kWaitMs,
                       static_cast<unsigned>(running)));
            break;
        }
        took.push_back(SecondsSince(t0));
        // Also shows that no callback 0 came: the end of the hung process must not be reported a
        // second time as a plain exit.
        ex.Check(p, Fmt("hang %d", i + 1).c_str());
        pid = next;
        ++done;
        if (hangs >= 20 && (i + 1) % (hangs / 10) == 0) Progress("hangs", i + 1, hangs, start);
    }
    p.line = Fmt(
        "%d/%d done, restart callbacks 0/1: %d/%d (one 1 a hang), the hung process gone each time "
        "(keep-alive %d ms); hang to ready %s",
        done, hangs, g_restart0 - r0, g_restart1 - r1, kHangTimeoutMs, Spread(took).c_str());
}

// ---------------------------------------------------------------- posts

void RunPosts(Service& svc, uint32_t posts, Phase& p) {
    p.ran = true;
    Expected ex;
    ex.Sync();
    // Reads what is already in the trace before the counters are reset, so that older lines are
    // not taken for posts of this campaign.
    svc.Drain();
    svc.ExpectPosts(posts);
    uint64_t accepted = 0, slow = 0, max_us = 0;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < posts; ++i) {
        const auto t = Clock::now();
        // The loop index travels as the account's value and is what OnLine reads back to check for
        // loss, order and origin.
        const bool ok = QVAP_SetAccount("soakpost", i);
        const uint64_t us = MicrosSince(t);
        max_us = std::max(max_us, us);
        // Adds 1 when the comparison holds. The bound of 250 ms is 250000 us, and a call of
        // exactly that length still passes.
        slow += us > kPostBoundMs * 1000ull;
        if (ok) ++accepted;
        else svc.Refused(i);
        if (posts >= 100000 && (i + 1) % (posts / 10) == 0) Progress("posts", i + 1, posts, start);
    }
    const double sent_s = SecondsSince(start);
    // The service may still be working through the pipe: wait while the trace grows.
    auto last_growth = Clock::now();
    // The limit of 20 s runs from the last new arrival, not from the start, so a long backlog may
    // take as long as it needs while it keeps moving. The loop gives up only when the trace stands
    // still.
    while (svc.Arrived() < accepted && SecondsSince(last_growth) * 1000 < kWaitMs) {
        const uint64_t before = svc.Arrived();
        svc.Drain();
        if (svc.Arrived() != before) last_growth = Clock::now();
        else Sleep(50);
    }
    const double all_s = SecondsSince(start);
    // A refusal is a failure in itself, even though the arrival checks below allow for it by
    // comparing with accepted and not with posts.
    if (accepted != posts)
        p.Fail(Fmt("%llu of %u posts refused by QVAP_SetAccount",
                   (unsigned long long)(posts - accepted), posts));
    if (svc.Arrived() < accepted)
        p.Fail(Fmt("%llu accepted posts never arrived",
                   (unsigned long long)(accepted - svc.Arrived())));
    if (svc.Arrived() > accepted)
        p.Fail(Fmt("%llu more posts arrived than were accepted",
                   (unsigned long long)(svc.Arrived() - accepted)));
    // Separate from the totals above because one lost post and one foreign post would cancel out
    // there.
    if (svc.Foreign())
        p.Fail(Fmt("%llu arrived posts were refused or never sent",
                   (unsigned long long)svc.Foreign()));
    if (svc.Disorder())
        p.Fail(Fmt("%llu posts arrived out of order", (unsigned long long)svc.Disorder()));
    if (slow)
        p.Fail(Fmt("%llu posts took longer than %u ms (slowest %.1f ms)", (unsigned long long)slow,
                   kPostBoundMs, UsToMs(max_us)));
    // Posting must not cause a restart, so the expectation is still the one taken at the start of
    // the phase.
    ex.Check(p, "posts");
    // Both rates divide by at least 1e-6 s, so a very short campaign cannot divide by zero.
    p.line = Fmt(
        "%u sent, %llu accepted, %llu arrived in order at the service; %.0f/s sent, %.0f/s to the last "
        "arrival; slowest call %.1f ms",
        posts, (unsigned long long)accepted, (unsigned long long)(svc.Arrived() - svc.Disorder()),
        posts / std::max(sent_s, 1e-6), static_cast<double>(svc.Arrived()) / std::max(all_s, 1e-6),
        UsToMs(max_us));
}

// ---------------------------------------------------------------- threads on every export

struct Export {
    // One row of the table that the threads walk through: the function to call, its time limit and
    // the results. The results are atomic because all host threads update the same rows.
    const char* name;
    uint32_t bound_ms;  // kNoBound: reported only
    void (*call)(int thread, uint32_t n);
    std::atomic<uint64_t> calls{0}, max_us{0}, over{0};
};

// Filled by main before the threads start and only read afterwards, so no lock is needed. Each
// thread has its own target file.
std::string g_full_names[kHostThreads];
std::string g_service_path;
const char kMissingSource[] =
    "C:\\rez_soak_missing_source.bin";  // every start fails at once with code 2

// The order matters: threads pick rows by index, and the last two must be the disconnect and then
// the reconnect. Calls pass the thread's index as the host value where there is one. The two
// setters repeat the values main has set, and the account name "soakthread" keeps these calls out
// of the service trace's counts.
Export g_exports[] = {
    {"QVAP_StartDownloadFile", kPostBoundMs,
     [](int t, uint32_t n) {
         QVAP_StartDownloadFile(kMissingSource, "t1", "t2", n, g_full_names[t].c_str(), "t3", 0,
                                "t4", t, reinterpret_cast<void*>(&OnCounts),
                                reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText),
                                0, "t5");
     }},
    {"QVAP_CancelDownloadFile", kPostBoundMs,
     [](int t, uint32_t n) {
         // The flag alternates between 0 and 1. A thread returns to this row after 15 calls, an
         // odd step, so thread 0 comes here with n = 1, 16, 31.
         QVAP_CancelDownloadFile(kMissingSource, g_full_names[t].c_str(), n & 1, t);
     }},
    {"QVAP_StartUnpatchFile", kPostBoundMs,
     [](int t, uint32_t n) {
         QVAP_StartUnpatchFile("patch", "target", n, t, reinterpret_cast<void*>(&OnCounts),
                               reinterpret_cast<void*>(&OnCodes));
     }},
    {"QVAP_CancelUnpatchFile", kPostBoundMs,
     [](int t, uint32_t) { QVAP_CancelUnpatchFile("patch", t); }},
    {"QVAP_GetDownloadCompletedSize", kQueryBoundMs,
     [](int t, uint32_t) { QVAP_GetDownloadCompletedSize(g_full_names[t].c_str()); }},
    {"QVAP_CollectCurrentDownloadSpeed", kPostBoundMs,
     [](int t, uint32_t) { QVAP_CollectCurrentDownloadSpeed("a", "b", t); }},
    {"QVAP_CollectShareFile", kPostBoundMs,
     [](int, uint32_t) { QVAP_CollectShareFile("a", "b", "c"); }},
    {"QVAP_AddStatisticAttribute", kPostBoundMs,
     [](int, uint32_t) { QVAP_AddStatisticAttribute("key", "value"); }},
    {"QVAP_SetAccount", kPostBoundMs, [](int, uint32_t n) { QVAP_SetAccount("soakthread", n); }},
    {"QVAP_SpeedLimitControl", kPostBoundMs,
     [](int, uint32_t) { QVAP_SpeedLimitControl(0, L"game"); }},
    {"QVAP_RetryConnect", kPostBoundMs, [](int, uint32_t) { QVAP_RetryConnect(); }},
    {"QVAP_NotifyPowerBroadcast", kPostBoundMs, [](int, uint32_t) { QVAP_NotifyPowerBroadcast(); }},
    {"QVAP_RunAsAdmin", kQueryBoundMs, [](int, uint32_t) { QVAP_RunAsAdmin(); }},
    {"QVAP_SetProcKeepAliveTimeout", kPostBoundMs,
     [](int, uint32_t) { QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs); }},
    {"QVAP_SetRestartMaxCount", kPostBoundMs,
     [](int, uint32_t) { QVAP_SetRestartMaxCount(kBudget); }},
    // Only thread 0 calls these two, now and then: two threads must not
    // disconnect at once, and each disconnect pauses the supervision.
    {"QVAP_UnInitialize", kNoBound, [](int, uint32_t) { QVAP_UnInitialize("soak"); }},
    {"QVAP_Initialize", kNoBound,
     [](int, uint32_t) { QVAP_Initialize("soak", g_service_path.c_str(), OnRestart, true); }},
};
constexpr size_t kExports = sizeof g_exports / sizeof g_exports[0];
// Must stay in step with the table's end: a new export for all threads belongs before the last two
// rows.
constexpr size_t kSharedExports = kExports - 2;  // every thread calls these
constexpr uint32_t kReconnectEvery = 400;  // thread 0's calls between a disconnect and reconnect

// Calls one export on the calling thread and books its time. A call that never returns is not
// booked at all; it shows as a run that does not end.
void TimedCall(Export& e, int t, uint32_t n) {
    const auto start = Clock::now();
    e.call(t, n);
    const uint64_t us = MicrosSince(start);
    ++e.calls;
    AtomicMax(e.max_us, us);
    if (e.bound_ms != kNoBound && us > e.bound_ms * 1000ull) ++e.over;
}

void RunThreads(Service& svc, uint32_t& pid, int seconds, Phase& p) {
    p.ran = true;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> kills{0};
    // This phase has no fixed expectation of callbacks, since kills and relaunches overlap; the
    // difference is only reported.
    const int restarts_before = g_restart0 + g_restart1 + g_restart_other;
    std::vector<std::thread> threads;
    threads.reserve(kHostThreads);
    for (int t = 0; t < kHostThreads; ++t)
        threads.emplace_back([&, t] {
            uint32_t n = 0;
            // Each thread starts at a different row, so at the beginning the eight threads are in
            // eight different exports.
            for (size_t i = static_cast<size_t>(t); !stop; ++i, ++n) {
                TimedCall(g_exports[i % kSharedExports], t, n);
                // n counts from 0, so this holds at 399, 799 and so on, after every 400th shared
                // call. The two calls follow each other directly, so thread 0 never goes on
                // disconnected.
                if (t == 0 && n % kReconnectEvery == kReconnectEvery - 1) {
                    TimedCall(g_exports[kExports - 2], t, n);
                    TimedCall(g_exports[kExports - 1], t, n);
                }
            }
        });
    std::thread killer([&] {
        while (!stop) {
            // Kills whatever service runs at the moment, even one that has just been launched, so
            // the exports also meet a service that is still starting.
            for (uint32_t id : hostkit::ServicePids())
                if (hostkit::KillProcess(id, 5000)) ++kills;
            // Pauses for about 400 ms between kills, in steps of 50 ms so that the end of the
            // phase is noticed quickly.
            for (int i = 0; i < 8 && !stop; ++i) Sleep(50);
        }
    });
    const auto start = Clock::now();
    while (SecondsSince(start) < seconds) Sleep(100);
    stop = true;
    // Both joins must come before this function returns, since the threads use its local variables
    // by reference. No kill can happen after this one, which the check for a single service below
    // depends on.
    killer.join();
    for (std::thread& t : threads) t.join();
    const double ran_s = SecondsSince(start);

    // Afterwards the host still works: connected, one ready service, traffic flows.
    QVAP_Initialize("soak", g_service_path.c_str(), OnRestart, true);
    svc.Drain();
    size_t running = 0;
    if (!svc.WaitSteady(svc.Readies(), &pid, &running))
        p.Fail(Fmt("no single ready service within %u ms afterwards (%u running)", kWaitMs,
                   static_cast<unsigned>(running)));
    // Read before the post, so that only a newly arrived "soakfinal" ends the wait.
    const uint64_t finals = svc.Finals();
    if (!QVAP_SetAccount("soakfinal", 0)) p.Fail("QVAP_SetAccount refused afterwards");
    else if (!hostkit::WaitForCondition(
                 [&] {
                     svc.Drain();
                     return svc.Finals() > finals;
                 },
                 kWaitMs))
        p.Fail("a post afterwards never reached the service");

    uint64_t calls = 0, over = 0;
    for (Export& e : g_exports) {
        calls += e.calls;
        over += e.over;
        // One failure for each export with its totals, not one for each slow call, which could
        // flood the output.
        if (e.over)
            p.Fail(Fmt("%s: %llu of %llu calls past %u ms, slowest %.1f ms", e.name,
                       (unsigned long long)e.over.load(), (unsigned long long)e.calls.load(),
                       e.bound_ms, UsToMs(e.max_us)));
    }
    // An export that was not reached has not been tested, so that is a failure too. The last two
    // rows need at least 400 calls by thread 0, which a very short or slow run may not reach.
    for (Export& e : g_exports)
        if (e.calls == 0) p.Fail(Fmt("%s was never called", e.name));
    p.line = Fmt(
        "%d threads, %.0f s, %llu service kills, %d restart callbacks: %llu calls, %llu past their bound; "
        "callbacks counts/codes/text %llu/%llu/%llu",
        kHostThreads, ran_s, (unsigned long long)kills.load(),
        g_restart0 + g_restart1 + g_restart_other - restarts_before, (unsigned long long)calls,
        (unsigned long long)over, (unsigned long long)g_counts.load(),
        (unsigned long long)g_codes.load(), (unsigned long long)g_texts.load());
}

void PrintExportTable() {
    std::printf("           %-34s %10s %12s %8s %6s\n", "export", "calls", "slowest ms", "bound",
                "over");
    for (Export& e : g_exports) {
        const std::string bound = e.bound_ms == kNoBound ? "-" : std::to_string(e.bound_ms);
        std::printf("           %-34s %10llu %12.1f %8s %6llu\n", e.name,
                    (unsigned long long)e.calls.load(), UsToMs(e.max_us), bound.c_str(),
                    (unsigned long long)e.over.load());
    }
}

// Accepts a whole decimal number from 0 to max. An empty text, trailing characters as in "12x",
// and negative values are rejected; a number too big for long long is clamped by strtoll and then
// exceeds max. *out is written only on success, so a default stays otherwise.
bool ParseCount(const char* s, long long max, long long* out) {
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (!*s || *end || v < 0 || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long args[4] = {20, 3, 5000, 3};
    const long long maxes[4] = {1000000, 100000, 100000000, 86400};
    // 0 serves as the mark for bad arguments here and in the loop below, where it also ends the
    // loop.
    if (argc > 5) argc = 0;
    for (int i = 1; i < argc; ++i)
        if (!ParseCount(argv[i], maxes[i - 1], &args[i - 1])) argc = 0;
    if (argc == 0) {
        std::fprintf(
            stderr, "usage: rez_soak [kills] [hangs] [posts] [seconds]   (defaults 20 3 5000 3)\n");
        return 2;
    }
    // The casts lose nothing, as the largest limit, 100000000, fits in 32 bits.
    const int kills = static_cast<int>(args[0]), hangs = static_cast<int>(args[1]);
    const uint32_t posts = static_cast<uint32_t>(args[2]);
    const int seconds = static_cast<int>(args[3]);
    const auto run_start = Clock::now();
    std::printf("soak: %d kills, %d hangs, %u posts, %d s of %d host threads on every export\n",
                kills, hangs, posts, seconds, kHostThreads);
    std::fflush(stdout);

    Phase setup("setup"), pk("kills"), ph("hangs"), pp("posts"), pt("threads"), ph_host("host"),
        pend("end");
    // A service left by an earlier run would spoil the later checks for exactly one process.
    hostkit::KillAllServices();
    const std::string dir = hostkit::MakeTempDir("rez_soak");
    const std::string trace = dir + "\\trace.jsonl";
    // The directory name depends on the process id, which the system reuses; ready lines in an old
    // trace would count for the new service.
    DeleteFileW(hostkit::Wide(trace).c_str());
    for (int t = 0; t < kHostThreads; ++t)
        g_full_names[t] = dir + "\\download_" + std::to_string(t) + ".bin";
    g_service_path = hostkit::ServicePathUtf8();
    // Has to come before QVAP_Initialize, because a launched service gets its switches from this
    // process's environment. The trace feeds the checks, and --accept-control makes the hangs
    // possible.
    hostkit::SetServiceArgs(("--accept-control --trace \"" + trace + "\"").c_str());
    QVAP_SetRestartMaxCount(kBudget);
    QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs);

    Service svc(trace);
    uint32_t pid = 0;
    Resources at_start, at_end;
    if (!QVAP_Initialize("soak", g_service_path.c_str(), OnRestart, true)) {
        setup.Fail("QVAP_Initialize failed");
    } else if (!svc.WaitSteady(0, &pid)) {
        setup.Fail(Fmt("no single ready service within %u ms of QVAP_Initialize", kWaitMs));
    } else {
        // Taken once the service is ready, so that the handles and memory of the connection itself
        // are in both readings.
        at_start = HostResources();
        if (kills > 0) RunKills(svc, pid, kills, pk);
        if (hangs > 0) RunHangs(svc, pid, hangs, ph);
        if (posts > 0) RunPosts(svc, posts, pp);
        if (seconds > 0) RunThreads(svc, pid, seconds, pt);
        at_end = HostResources();
        ph_host.ran = true;
        // Handles decide between pass and fail, memory is only reported. Starting from 200
        // handles, 232 still pass and 233 fail.
        if (at_end.handles > at_start.handles + kHandleMargin)
            ph_host.Fail(Fmt("handles grew from %lu to %lu", at_start.handles, at_end.handles));
        ph_host.line = Fmt(
            "handles %lu -> %lu; committed memory %.1f -> %.1f MiB; working set %.1f -> %.1f MiB",
            at_start.handles, at_end.handles, MiB(at_start.committed), MiB(at_end.committed),
            MiB(at_start.working_set), MiB(at_end.working_set));
    }

    // Done before the kill, as a connected adapter would launch the service again. It also runs
    // when the setup failed.
    QVAP_UnInitialize("soak");
    pend.ran = true;
    if (!hostkit::KillAllServices()) pend.Fail("a service process could not be stopped");
    DeleteFileW(hostkit::Wide(trace).c_str());
    pend.line = Fmt("disconnected, no service left; run time %.0f s", SecondsSince(run_start));

    int failed = 0;
    std::printf("\nsoak summary\n");
    for (Phase* p : {&setup, &pk, &ph, &pp, &pt, &ph_host, &pend}) {
        failed += p->failures;
        // A phase is skipped when its count is 0 or the setup failed. The setup never sets ran, so
        // it appears only if it failed.
        if (!p->ran && p->failures == 0) {
            if (p != &setup) std::printf("  %-8s skipped\n", p->name.c_str());
            continue;
        }
        std::printf("  %-8s %s  %s\n", p->name.c_str(), p->failures ? "FAIL" : "pass",
                    p->line.c_str());
        for (const std::string& f : p->first) std::printf("           - %s\n", f.c_str());
        if (p->failures > static_cast<int>(p->first.size()))
            std::printf("           - and %d more\n",
                        p->failures - static_cast<int>(p->first.size()));
        if (p == &pt) PrintExportTable();
    }
    std::printf("  result   %s\n", failed ? "FAIL" : "pass");
    std::fflush(stdout);
    return failed ? 1 : 0;
}
