// rez_bench.exe's entry, the order of the figures and what they share.
//
//   rez_bench [--smoke] [--out FILE] [--sync PREFIX] [--only PARTS]
//   rez_bench ws DLL        (child: prints nothing, exits with the KiB that
//                            loading DLL added to its working set)
//   rez_bench load DLL      (child: exits with the microseconds LoadLibraryW
//                            of DLL took)
//
// Every round runs the project and its anchor back to back (A B A B ...);
// each figure's rounds go to FILE as JSON, the statistics are made by
// bench/bench.py. Every count is confirmed (the service's trace, the peer's
// count, the callbacks called); a failed confirmation ends the bench with
// exit code 1 and no figures.
// --sync PREFIX: at the idle windows' bounds and around each queue replay,
// writes PREFIX.<tag> and waits for PREFIX.<tag>.ack, so that a driver
// outside Wine samples the processes' switches and CPU at the same moments.
#include "BenchHost.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "HostKit.h"

namespace bench {

// Null until Run has resolved the exports, so nothing that runs before its LoadLibraryW may call
// through it.
Exports api;

// ---------------------------------------------------------------- small things
double Now() {
    // The frequency is fixed while the system runs, so it is read once, on the first call; the
    // static's initialization is thread-safe, which matters because callbacks call Now too.
    static const double freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return double(t.QuadPart) / freq;
}

namespace {

std::mutex g_cleanup_mutex;
// Borrowed handles: whoever kept one still closes it, and must call ForgetCleanup first, since
// Windows may reuse the value and Fail would then end another process.
std::vector<HANDLE> g_cleanup;  // processes Fail ends

// One line "bench: <prefix><text>", flushed at once.
void PrintLine(const char* prefix, const char* fmt, va_list ap) {
    std::fputs("bench: ", stdout);
    std::fputs(prefix, stdout);
    std::vprintf(fmt, ap);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

}  // namespace

void KeepForCleanup(HANDLE process) {
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    g_cleanup.push_back(process);
}

void ForgetCleanup(HANDLE process) {
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    g_cleanup.erase(std::remove(g_cleanup.begin(), g_cleanup.end(), process), g_cleanup.end());
}

// Prints before it cleans up, so the reason is out even if the cleanup hangs. ExitProcess unwinds
// no stack, so no destructor of a caller's locals runs, and whatever must not outlive the bench
// has to be ended here. The caller must not hold g_cleanup_mutex, which is not recursive.
[[noreturn]] void Fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PrintLine("FAILED: ", fmt, ap);
    va_end(ap);
    {
        std::lock_guard<std::mutex> lock(g_cleanup_mutex);
        for (HANDLE p : g_cleanup) ::TerminateProcess(p, 1);
    }
    hostkit::KillAllServices();
    ::ExitProcess(1);
}

void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PrintLine("", fmt, ap);
    va_end(ap);
}

// Picks an existing sample, the one nearest to position p * (n - 1), and never interpolates: for
// ten values and p = 0.5, 4.5 + 0.5 gives index 5, the sixth smallest. Sorting works on the
// by-value copy, so the caller's order stays. No samples give 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A path without a separator comes back whole, because substr takes npos as "to the end".
std::wstring Dir(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// All bits set means that the file cannot be queried; Mark relies on this to tell a missing file
// from an empty one, which gives 0.
uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return ~0ull;
    return (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// Only lines ended by a newline are counted, and *offset moves just past the last of them. With
// "ab\ncd" in the file and offset 0, the call stops at offset 3; once the rest of the line is
// written, the next call reads "cd" again from its start. A file that cannot be opened counts 0
// and leaves the offset alone.
size_t CountTraceLines(const std::wstring& path, const std::string& needle, uint64_t* offset) {
    // Full sharing lets the writer keep the file open, and even rename or delete it, while it is
    // read here.
    const rezwin::UniqueFileHandle f(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, 0, nullptr));
    if (!f) return 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(*offset);
    ::SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN);
    std::string carry;
    std::vector<char> buf(1 << 20);
    size_t count = 0;
    DWORD got = 0;
    while (::ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) &&
           got > 0) {
        // The unfinished tail of the previous block stays in front of the new one, so a line split
        // between two reads is searched as a whole.
        carry.append(buf.data(), got);
        size_t line_start = 0, nl;
        while ((nl = carry.find('\n', line_start)) != std::string::npos) {
            const auto end = carry.begin() + static_cast<std::ptrdiff_t>(nl);
            // The search ends at the newline, so a match cannot run into the next line, and a line
            // holding the needle twice still counts once.
            if (std::search(carry.begin() + static_cast<std::ptrdiff_t>(line_start), end,
                            needle.begin(), needle.end()) != end)
                ++count;
            *offset += nl + 1 - line_start;
            line_start = nl + 1;
        }
        carry.erase(0, line_start);
    }
    return count;
}

rezwin::UniqueHandle StartProcess(const std::wstring& exe, const std::wstring& args) {
    // CreateProcessW may write into its command line, so this has to be a modifiable string. The
    // quotes keep a path with spaces together as the child's argv[0].
    std::wstring cmd = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
        Fail("cannot start %s", hostkit::Utf8(exe).c_str());
    ::CloseHandle(pi.hThread);
    return rezwin::UniqueHandle(pi.hProcess);
}

// ---------------------------------------------------------------- JSON
std::string Num(double v) {
    // Only NaN differs from itself. JSON has no NaN, so a side of a round given as kNone is
    // written as null.
    if (v != v) return "null";
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// Escapes quotes and backslashes only, so the text must hold no control characters such as
// newlines.
std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// kind, op and judge go in unescaped and must be plain words. extra is spliced in as finished JSON
// members without a leading comma, such as "runs":3. A round of {1.5, kNone} becomes [1.5,null].
std::string FigureJson(const std::string& name, const std::string& unit, const std::string& kind,
                       const std::string& op, double target, const std::string& judge,
                       const std::string& anchor_name,
                       const std::vector<std::pair<double, double>>& rounds,
                       const std::string& extra) {
    std::string j = "{\"name\":" + JsonText(name) + ",\"unit\":" + JsonText(unit) + ",\"kind\":\"" +
                    kind + "\",\"op\":\"" + op + "\",\"target\":" + Num(target) + ",\"judge\":\"" +
                    judge + "\",\"anchor\":" + JsonText(anchor_name) + ",\"rounds\":[";
    for (size_t i = 0; i < rounds.size(); ++i) {
        if (i) j += ",";
        j += "[" + Num(rounds[i].first) + "," + Num(rounds[i].second) + "]";
    }
    j += "]";
    if (!extra.empty()) j += "," + extra;
    return j + "}";
}

void Host::Write() {
    if (out_.empty()) return;
    std::string all = "{\"figures\":[\n";
    for (size_t i = 0; i < figures_.size(); ++i) all += (i ? ",\n" : "") + figures_[i];
    all += "\n],\"notes\":[";
    for (size_t i = 0; i < notes_.size(); ++i) all += (i ? "," : "") + JsonText(notes_[i]);
    all += "]}\n";
    if (!hostkit::WriteFileBytes(hostkit::Utf8(out_), all))
        Fail("cannot write %s", hostkit::Utf8(out_).c_str());
}

// Tells the driver outside Wine to sample the processes now (PREFIX.<tag>)
// and waits until it has (PREFIX.<tag>.ack). Without --sync, nothing.
void Host::Mark(const std::string& tag) {
    if (sync_.empty()) return;
    const std::string path = hostkit::Utf8(sync_) + "." + tag;
    if (!hostkit::WriteFileBytes(path, tag + "\n")) Fail("cannot write %s", path.c_str());
    const std::wstring ack = hostkit::Wide(path + ".ack");
    // The ack's existence alone ends the wait, even if it is empty, so PREFIX must have no ack
    // left over for this tag.
    if (!hostkit::WaitForCondition([&] { return FileSize(ack) != ~0ull; }, kWaitMs))
        Fail("the driver did not sample at %s", tag.c_str());
}

// ---------------------------------------------------------------- callbacks
std::mutex g_mutex;
std::condition_variable g_cv;
// Both are guarded by g_mutex. The waiter is woken only when the count equals the expected number,
// so both must be set before a batch's first notification can arrive.
size_t g_notified = 0, g_notify_expected = 0;
double g_first_notify = 0, g_last_notify = 0;

namespace {

std::map<uintptr_t, std::vector<int>> g_states;  // codes per user value
std::map<uintptr_t, int> g_texts;                // kind-2 texts per user value
std::atomic<int> g_restarts{0};
// Not atomic: OnRestart writes it before it raises the counter and sets the event, so read it only
// after seeing one of those.
double g_restart_at = 0;
const rezwin::UniqueHandle g_restart_event = rezwin::MakeEvent(false);

// One notification of the script or of the 64 KiB row arrived.
void Arrived() {
    // Taken before the lock, so that waiting for g_mutex does not add to the measured time.
    const double t = Now();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_notified == 0) g_first_notify = t;
    g_last_notify = t;
    if (++g_notified == g_notify_expected) g_cv.notify_all();
}

}  // namespace

void __stdcall OnCounts(uintptr_t user, uint64_t, uint64_t, uint32_t) {
    if (user == kScriptUser) Arrived();
}

void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Codes are appended in order of arrival and kept, so a waiter that looks late still sees the
    // states that came before.
    g_states[user].push_back(state);
    g_cv.notify_all();
}

void __stdcall OnText(uintptr_t user, const char*, int32_t kind) {
    if (kind != 2) return;
    // Must come before the lock below: Arrived takes g_mutex itself and would deadlock on it.
    if (user == kBigTextUser) return Arrived();
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_texts[user];
    g_cv.notify_all();
}

void __stdcall OnRestart(int) {
    g_restart_at = Now();
    ++g_restarts;
    ::SetEvent(g_restart_event.get());
}

// Takes no lock, because WaitFor evaluates its predicate with g_mutex already held; other callers
// must hold it while callbacks can still arrive. Using find instead of operator[] keeps a query
// from creating an entry.
std::vector<int> States(uintptr_t user) {
    auto it = g_states.find(user);
    return it == g_states.end() ? std::vector<int>() : it->second;
}

int Texts(uintptr_t user) {
    auto it = g_texts.find(user);
    return it == g_texts.end() ? 0 : it->second;
}

int RestartCount() { return g_restarts; }
double RestartAt() { return g_restart_at; }
HANDLE RestartEvent() { return g_restart_event.get(); }

// ---------------------------------------------------------------- the run
namespace {

template <typename F>
void Resolve(HMODULE dll, F*& f, const char* name) {
    // The function type comes from the Exports member, while GetProcAddress matches the name
    // alone, so a DLL built with another signature goes unnoticed here. The step through void*
    // avoids the compiler's warning about casting between function types.
    f = reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
    if (!f) Fail("the DLL has no export %s", name);
}

}  // namespace

// The DLL, the service and the helper programs lie in the build tree's bin
// and bench directories.
int Host::Run() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // From C:\b\bench\rez_bench.exe this gives C:\b\bench, and the second Dir below turns that
    // into C:\b\bin.
    bench_dir_ = Dir(self);
    bin_ = Dir(bench_dir_) + L"\\bin";
    service_path_ = bin_ + L"\\REZidodora.exe";
    dll_path_ = bin_ + L"\\REZidodoraAdapter.dll";
    service_path_utf8_ = hostkit::Utf8(service_path_);
    temp_ = hostkit::Wide(hostkit::MakeTempDir("rezbench"));
    hostkit::KillAllServices();

    const auto on = [&](const char* part) {
        // A plain substring test: "posts,idle" runs two parts, and an unknown name selects nothing
        // without an error. A new part's name must not be contained in another's, or choosing the
        // longer one would run both.
        return only_.empty() || only_.find(part) != std::string::npos;
    };
    if (on("ws")) WorkingSet();
    if (on("load")) LoadTime();
    HMODULE dll = ::LoadLibraryW(dll_path_.c_str());
    if (!dll) Fail("cannot load %s", hostkit::Utf8(dll_path_).c_str());
    Resolve(dll, api.Initialize, "QVAP_Initialize");
    Resolve(dll, api.UnInitialize, "QVAP_UnInitialize");
    Resolve(dll, api.SetAccount, "QVAP_SetAccount");
    Resolve(dll, api.GetDownloadCompletedSize, "QVAP_GetDownloadCompletedSize");
    Resolve(dll, api.StartDownloadFile, "QVAP_StartDownloadFile");
    Resolve(dll, api.SetRestartMaxCount, "QVAP_SetRestartMaxCount");
    Resolve(dll, api.SetProcKeepAliveTimeout, "QVAP_SetProcKeepAliveTimeout");
    api.SetRestartMaxCount(1000000);
    ControlUp();

    if (on("first")) FirstUse();
    if (on("posts")) Posts();
    Connect("--accept-control", true);
    // The four figures share one injected peer, which is taken out again before the later parts
    // run.
    if (on("notify") || on("big") || on("rtt") || on("lookup")) {
        InjectPeer();
        if (on("notify")) Notifications();
        if (on("big")) BigText();
        if (on("rtt")) RoundTrips();
        if (on("lookup")) PeerLookup();
        QuitPeer();
    }
    if (on("copy")) Copy();
    if (on("restart")) Restarts();
    if (on("queue")) Queue();
    if (on("idle")) Idle();

    api.UnInitialize("bench");
    hostkit::KillAllServices();
    // Comes last, so a Fail in any part above leaves FILE unwritten rather than half filled.
    Write();
    return 0;
}

}  // namespace bench

int wmain(int argc, wchar_t** argv) {
    // The child modes are handled before the options, and ExitProcess hands the measured number
    // back as the exit code. Since the test looks at argv[1], "--only ws" still reaches the option
    // loop.
    if (argc == 3 && std::wstring(argv[1]) == L"ws")
        ::ExitProcess(static_cast<UINT>(bench::WorkingSetChild(argv[2])));
    if (argc == 3 && std::wstring(argv[1]) == L"load")
        ::ExitProcess(static_cast<UINT>(bench::LoadTimeChild(argv[2])));
    bench::Sizes sizes = bench::kFull;
    std::wstring out, sync;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--smoke") sizes = bench::kSmoke;
        else if (a == L"--out" && i + 1 < argc) out = argv[++i];
        else if (a == L"--sync" && i + 1 < argc) sync = argv[++i];
        else if (a == L"--only" && i + 1 < argc) only = hostkit::Utf8(argv[++i]);
        else {
            // An option whose value is missing lands here as well: with --out as the last
            // argument, i + 1 < argc is false. Exit code 2 keeps wrong usage apart from the 1 of
            // Fail.
            std::printf(
                "usage: rez_bench [--smoke] [--out FILE] [--sync PREFIX] [--only "
                "ws,load,first,posts,notify,big,rtt,lookup,copy,restart,queue,idle]\n");
            return 2;
        }
    }
    bench::Host host(sizes, out, sync, only);
    const double t0 = bench::Now();
    const int rc = host.Run();
    bench::Say("done in %.0f s", bench::Now() - t0);
    return rc;
}
