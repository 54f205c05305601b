// rez_bench.exe: a host that loads REZidodoraAdapter.dll and drives the real
// REZidodora.exe, figure by figure, against an anchor between the same two
// processes: a raw message-mode pipe whose far end (rez_bench_peer.dll) the
// bench loads into the running service.
//
//   rez_bench [--smoke] [--out FILE] [--sync PREFIX] [--only PARTS]
//   rez_bench ws DLL        (child: prints nothing, exits with the KiB that
//                            loading DLL added to its working set)
//
// Every round runs the project and its anchor back to back (A B A B ...);
// each figure's rounds go to FILE as JSON, the statistics are made by
// bench/bench.py. Every count is confirmed (the service's trace, the peer's
// count, the callbacks called); a failed confirmation ends the bench with
// exit code 1 and no figures.
// --sync PREFIX: at the idle windows' bounds and around each queue replay,
// writes PREFIX.<tag> and waits for PREFIX.<tag>.ack, so that a driver
// outside Wine samples the processes' switches and CPU at the same moments.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchWire.h"
#include "HostKit.h"
#include "REZidodoraAdapter.h"
#include "pontil/ShareAgent.h"
#include "rez/Protocol.h"
#include "rezwin/Handle.h"

namespace {

constexpr DWORD kWaitMs = 20000;  // bound of every single wait

struct Sizes {
    int rounds;
    int posts;
    int notifications;
    int round_trips;
    int queue_small, queue_mid, queue_large, queue_rounds;
    uint32_t copy_mib;
    int copy_rounds;
    int kills;
    int idle_windows;
    DWORD idle_window_ms;
    int ws_runs;
};
constexpr Sizes kFull{5, 10000, 10000, 2000, 1000, 10000, 100000, 3, 256, 5, 5, 3, 10000, 3};
constexpr Sizes kSmoke{2, 300, 300, 100, 100, 300, 1000, 1, 4, 2, 1, 1, 1000, 1};

// ---------------------------------------------------------------- small things
// One round of a figure: the project and its anchor back to back, the one
// that goes first alternating from round to round (A B, B A, ...), so that
// neither side always inherits the other's after-effects.
template <typename A, typename B>
void BackToBack(int round, A project, B anchor) {
    if (round % 2 == 0) {
        project();
        anchor();
    } else {
        anchor();
        project();
    }
}

double Now() {
    static const double freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return double(t.QuadPart) / freq;
}

rezwin::UniqueHandle g_idle_program;  // ended by Fail too: the bench leaves no process behind

// One line "bench: <prefix><text>", flushed at once.
void PrintLine(const char* prefix, const char* fmt, va_list ap) {
    std::fputs("bench: ", stdout);
    std::fputs(prefix, stdout);
    std::vprintf(fmt, ap);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

[[noreturn]] void Fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PrintLine("FAILED: ", fmt, ap);
    va_end(ap);
    if (g_idle_program) ::TerminateProcess(g_idle_program.get(), 1);
    hostkit::KillAllServices();
    ::ExitProcess(1);
}

void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PrintLine("", fmt, ap);
    va_end(ap);
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::wstring Dir(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return ~0ull;
    return (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// Counts the trace lines that contain needle, from *offset on; advances it.
size_t CountTraceLines(const std::wstring& path, const std::string& needle, uint64_t* offset) {
    const rezwin::UniqueFileHandle f(::CreateFileW(path.c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
    if (!f) return 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(*offset);
    ::SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN);
    std::string carry;
    std::vector<char> buf(1 << 20);
    size_t count = 0;
    DWORD got = 0;
    while (::ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) && got > 0) {
        carry.append(buf.data(), got);
        size_t line_start = 0, nl;
        while ((nl = carry.find('\n', line_start)) != std::string::npos) {
            const auto end = carry.begin() + static_cast<std::ptrdiff_t>(nl);
            if (std::search(carry.begin() + static_cast<std::ptrdiff_t>(line_start), end, needle.begin(),
                            needle.end()) != end)
                ++count;
            *offset += nl + 1 - line_start;
            line_start = nl + 1;
        }
        carry.erase(0, line_start);
    }
    return count;
}

// ---------------------------------------------------------------- the DLL
struct Exports {
    decltype(&QVAP_Initialize) Initialize;
    decltype(&QVAP_UnInitialize) UnInitialize;
    decltype(&QVAP_SetAccount) SetAccount;
    decltype(&QVAP_GetDownloadCompletedSize) GetDownloadCompletedSize;
    decltype(&QVAP_StartDownloadFile) StartDownloadFile;
    decltype(&QVAP_SetRestartMaxCount) SetRestartMaxCount;
    decltype(&QVAP_SetProcKeepAliveTimeout) SetProcKeepAliveTimeout;
} api;

template <typename F>
void Resolve(HMODULE dll, F*& f, const char* name) {
    f = reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
    if (!f) Fail("the DLL has no export %s", name);
}

// ---------------------------------------------------------------- callbacks
// Notifications of the script and the codes and texts of downloads, as the
// host's callbacks see them. User values name what they belong to.
constexpr uintptr_t kScriptUser = 7;
std::mutex g_mutex;
std::condition_variable g_cv;
std::map<uintptr_t, std::vector<int>> g_states;  // codes per user value
std::map<uintptr_t, int> g_texts;                // kind-2 texts per user value
size_t g_notified = 0, g_notify_expected = 0;
double g_first_notify = 0, g_last_notify = 0;
std::atomic<int> g_restarts{0};
double g_restart_at = 0;
const rezwin::UniqueHandle g_restart_event = rezwin::MakeEvent(false);

void __stdcall OnCounts(uintptr_t user, uint64_t, uint64_t, uint32_t) {
    if (user != kScriptUser) return;
    const double t = Now();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_notified == 0) g_first_notify = t;
    g_last_notify = t;
    if (++g_notified == g_notify_expected) g_cv.notify_all();
}

void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_states[user].push_back(state);
    g_cv.notify_all();
}

void __stdcall OnText(uintptr_t user, const char*, int32_t kind) {
    if (kind != 2) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_texts[user];
    g_cv.notify_all();
}

void __stdcall OnRestart(int) {
    g_restart_at = Now();
    ++g_restarts;
    ::SetEvent(g_restart_event.get());
}

template <typename Pred>
bool WaitFor(Pred pred, DWORD ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

// ---------------------------------------------------------------- the host
// The bench's control endpoint only sends.
class Deaf : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {}
};

class Host {
public:
    Host(const Sizes& n, std::wstring out, std::wstring sync, std::string only)
        : n_(n), out_(std::move(out)), sync_(std::move(sync)), only_(std::move(only)) {}

    int Run();

private:
    // Service and connection.
    void Connect(const std::string& args, bool wait_ready);
    void Probe(const char* what);
    void WaitServiceUp();
    uint32_t ServicePid();
    void ControlUp();
    void SendControl(uint32_t id, const std::string* path = nullptr);
    void InjectPeer();
    void QuitPeer();
    DWORD RawTransfer(bool write, void* data, DWORD size);
    const std::vector<uint8_t>& RawRead();
    void RawWrite(const std::vector<uint8_t>& frame);

    // Figures.
    void WorkingSet();
    void Posts();
    void Notifications();
    void RoundTrips();
    void PeerLookup();
    void Copy();
    void Restarts();
    void Queue();
    void Idle();

    void Mark(const std::string& tag);
    void Figure(const std::string& json) { figures_.push_back(json); }
    void Write();

    Sizes n_;
    std::wstring out_, sync_;
    std::string only_;  // the parts to run, comma-separated; empty: all
    std::wstring bin_, bench_dir_, service_path_, dll_path_, temp_;
    std::string service_path_utf8_;
    bool connected_ = false;
    int probe_seq_ = 0;
    uintptr_t next_user_ = 1000;
    std::unique_ptr<CShareAgent> control_;
    Deaf control_listener_;
    rezwin::UniqueFileHandle raw_;
    const rezwin::UniqueHandle raw_event_ = rezwin::MakeEvent(true);
    std::vector<uint8_t> raw_buf_;
    std::vector<std::string> figures_;
};

// The DLL, the service and the idle program lie in the build tree's bin and
// bench directories.
int Host::Run() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    bench_dir_ = Dir(self);
    bin_ = Dir(bench_dir_) + L"\\bin";
    service_path_ = bin_ + L"\\REZidodora.exe";
    dll_path_ = bin_ + L"\\REZidodoraAdapter.dll";
    service_path_utf8_ = hostkit::Utf8(service_path_);
    temp_ = hostkit::Wide(hostkit::MakeTempDir("rezbench"));
    hostkit::KillAllServices();

    if (only_.empty() || only_.find("ws") != std::string::npos) WorkingSet();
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

    const auto on = [&](const char* part) { return only_.empty() || only_.find(part) != std::string::npos; };
    if (on("posts")) Posts();
    Connect("--accept-control", true);
    if (on("notify") || on("rtt") || on("lookup")) {
        InjectPeer();
        if (on("notify")) Notifications();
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
    Write();
    return 0;
}

// ---------------------------------------------------------------- service
uint32_t Host::ServicePid() {
    std::vector<uint32_t> pids;
    hostkit::WaitForCondition([&] { return (pids = hostkit::ServicePids()).size() == 1; }, kWaitMs);
    if (pids.size() != 1) Fail("expected one service process, found %u", unsigned(pids.size()));
    return pids[0];
}

// A fresh service with these switches. The first is launched by
// QVAP_Initialize; later ones replace a killed service through the
// supervisor, which also forgets that the old one was ready.
void Host::Connect(const std::string& args, bool wait_ready) {
    hostkit::SetServiceArgs(args.c_str());
    if (!connected_) {
        if (!hostkit::KillAllServices()) Fail("a service process did not end");
        if (!api.Initialize("bench", service_path_utf8_.c_str(), OnRestart, true)) Fail("QVAP_Initialize failed");
        connected_ = true;
    } else {
        const int before = g_restarts;
        if (!hostkit::KillProcess(ServicePid())) Fail("cannot kill the service");
        if (!hostkit::WaitForCondition([&] { return g_restarts > before; }, kWaitMs))
            Fail("the service was not relaunched");
    }
    WaitServiceUp();
    if (wait_ready) Probe("connect");
}

// The new service's endpoint is there; by then the adapter has also taken
// the old one as gone (it forgets readiness before it launches).
void Host::WaitServiceUp() {
    ServicePid();
    if (!hostkit::WaitForCondition([&] { return control_->FindAgent(rez::kServiceEndpoint) != nullptr; }, kWaitMs))
        Fail("the service's endpoint did not appear");
}

// A start of a missing file, with all three callbacks: its failure, reported
// through the codes callback, proves that the service is ready and that the
// adapter knows these callbacks.
void Host::Probe(const char* what) {
    const uintptr_t user = next_user_++;
    const std::string url = hostkit::Utf8(temp_) + "\\missing-source.bin";
    const std::string dest = hostkit::Utf8(temp_) + "\\probe" + std::to_string(++probe_seq_) + ".bin";
    if (!api.StartDownloadFile(url.c_str(), "", "", 0, dest.c_str(), "", 0, "", static_cast<int>(user),
                               reinterpret_cast<void*>(&OnCounts), reinterpret_cast<void*>(&OnCodes),
                               reinterpret_cast<void*>(&OnText), 0, ""))
        Fail("the %s probe was neither sent nor queued", what);
    if (!WaitFor([&] {
            auto it = g_states.find(user);
            return it != g_states.end() && !it->second.empty() && it->second.back() == 3;
        }))
        Fail("the %s probe was never answered", what);
}

// The bench's own endpoint, for the service's control messages.
void Host::ControlUp() {
    control_ = std::make_unique<CShareAgent>(L"rezbench_control", "rez_bench", &control_listener_, ::GetCommandLineW());
    if (control_->init_result != 0) Fail("the control endpoint failed (%d)", control_->init_result);
}

void Host::SendControl(uint32_t id, const std::string* path) {
    CShareMsg m;
    m.id = id;
    if (path) m.WriteString(*path);
    AgentHandle service = nullptr;
    hostkit::WaitForCondition([&] { return (service = control_->FindAgent(rez::kServiceEndpoint)) != nullptr; },
                              kWaitMs);
    if (!service || !control_->PutMsg(service, m)) Fail("control message 0x%x not sent", unsigned(id));
}

// Loads rez_bench_peer.dll into the service: a remote thread runs LoadLibraryW
// (kernel32 lies at the same address in every process of the prefix).
void Host::InjectPeer() {
    const uint32_t pid = ServicePid();
    const rezwin::UniqueHandle process(::OpenProcess(
        PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
        FALSE, pid));
    if (!process) Fail("cannot open the service process");
    const std::wstring peer = bench_dir_ + L"\\rez_bench_peer.dll";
    const SIZE_T bytes = (peer.size() + 1) * sizeof(wchar_t);
    void* remote = ::VirtualAllocEx(process.get(), nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote || !::WriteProcessMemory(process.get(), remote, peer.c_str(), bytes, nullptr))
        Fail("cannot write the peer's path");
    auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    {
        const rezwin::UniqueHandle thread(::CreateRemoteThread(process.get(), nullptr, 0, load, remote, 0, nullptr));
        if (!thread) Fail("CreateRemoteThread failed (%lu)", ::GetLastError());
        DWORD loaded = 0;
        if (::WaitForSingleObject(thread.get(), kWaitMs) != WAIT_OBJECT_0 ||
            !::GetExitCodeThread(thread.get(), &loaded) || !loaded)
            Fail("the service did not load the peer DLL");
    }
    ::VirtualFreeEx(process.get(), remote, 0, MEM_RELEASE);
    hostkit::WaitForCondition(
        [&] {
            raw_.reset(::CreateFileW(bench::kRawPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr));
            return static_cast<bool>(raw_);
        },
        kWaitMs);
    if (!raw_) Fail("cannot open the peer's anchor pipe");
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(raw_.get(), &mode, nullptr, nullptr)) Fail("cannot set the anchor pipe's mode");
}

void Host::QuitPeer() {
    CShareMsg m;
    m.id = 0;
    RawWrite(bench::Frame(bench::kCmdQuit, m));
    raw_.reset();
}

// The host's end of the anchor: overlapped, and only a pending operation is
// waited for (as a plain pipe client would); each wait is bounded. The bytes
// moved.
DWORD Host::RawTransfer(bool write, void* data, DWORD size) {
    const char* what = write ? "write" : "read";
    OVERLAPPED ov{};
    ov.hEvent = raw_event_.get();
    const BOOL done = write ? ::WriteFile(raw_.get(), data, size, nullptr, &ov)
                            : ::ReadFile(raw_.get(), data, size, nullptr, &ov);
    if (!done) {
        if (::GetLastError() != ERROR_IO_PENDING) Fail("anchor %s failed (%lu)", what, ::GetLastError());
        if (::WaitForSingleObject(raw_event_.get(), kWaitMs) != WAIT_OBJECT_0) Fail("anchor %s timed out", what);
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(raw_.get(), &ov, &n, FALSE)) Fail("anchor %s incomplete", what);
    return n;
}

void Host::RawWrite(const std::vector<uint8_t>& frame) {
    const DWORD size = static_cast<DWORD>(frame.size());
    if (RawTransfer(true, const_cast<uint8_t*>(frame.data()), size) != size) Fail("anchor write incomplete");
}

// The message read, valid until the next read.
const std::vector<uint8_t>& Host::RawRead() {
    std::vector<uint8_t>& buf = raw_buf_;
    buf.resize(bench::kReadBytes);
    const DWORD n = RawTransfer(false, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < bench::kFrameHeader) Fail("anchor read incomplete");
    buf.resize(n);
    return buf;
}

// Tells the driver outside Wine to sample the processes now (PREFIX.<tag>)
// and waits until it has (PREFIX.<tag>.ack). Without --sync, nothing.
void Host::Mark(const std::string& tag) {
    if (sync_.empty()) return;
    const std::string path = hostkit::Utf8(sync_) + "." + tag;
    if (!hostkit::WriteFileBytes(path, tag + "\n")) Fail("cannot write %s", path.c_str());
    const std::wstring ack = hostkit::Wide(path + ".ack");
    if (!hostkit::WaitForCondition([&] { return FileSize(ack) != ~0ull; }, kWaitMs))
        Fail("the driver did not sample at %s", tag.c_str());
}

// ---------------------------------------------------------------- JSON
std::string Num(double v) {
    if (v != v) return "null";
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// kind: "rate" (higher is better, ratio project/anchor), "time" (lower is
// better, ratio project/anchor) or "value" (the project's value itself,
// anchor a floor or none). judge: "median", "max" or "every".
std::string FigureJson(const std::string& name, const std::string& unit, const std::string& kind, const std::string& op,
                       double target, const std::string& judge, const std::string& anchor_name,
                       const std::vector<std::pair<double, double>>& rounds, const std::string& extra = "") {
    std::string j = "{\"name\":\"" + name + "\",\"unit\":\"" + unit + "\",\"kind\":\"" + kind + "\",\"op\":\"" + op +
                    "\",\"target\":" + Num(target) + ",\"judge\":\"" + judge + "\",\"anchor\":\"" + anchor_name +
                    "\",\"rounds\":[";
    for (size_t i = 0; i < rounds.size(); ++i) {
        if (i) j += ",";
        j += "[" + Num(rounds[i].first) + "," + Num(rounds[i].second) + "]";
    }
    j += "]";
    if (!extra.empty()) j += "," + extra;
    return j + "}";
}

constexpr double kNone = __builtin_nan("");

void Host::Write() {
    if (out_.empty()) return;
    std::string all = "{\"figures\":[\n";
    for (size_t i = 0; i < figures_.size(); ++i) all += (i ? ",\n" : "") + figures_[i];
    all += "\n]}\n";
    if (!hostkit::WriteFileBytes(hostkit::Utf8(out_), all)) Fail("cannot write %s", hostkit::Utf8(out_).c_str());
}

// ---------------------------------------------------------------- figures
// The working set that LoadLibraryW of the DLL adds, in a fresh process each
// time (rez_bench ws): the child exits with the KiB.
void Host::WorkingSet() {
    std::vector<std::pair<double, double>> rounds;
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (int r = 0; r < n_.ws_runs; ++r) {
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" ws \"" + dll_path_ + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(self, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            Fail("cannot start the working-set child");
        const rezwin::UniqueHandle child(pi.hProcess), child_thread(pi.hThread);
        DWORD code = 0;
        if (::WaitForSingleObject(child.get(), kWaitMs) != WAIT_OBJECT_0 || !::GetExitCodeProcess(child.get(), &code) ||
            code >= 0x7fffffff)
            Fail("the working-set child failed");
        rounds.push_back({code / 1024.0, kNone});
    }
    Say("working set added by LoadLibrary: %.2f MiB (first run)", rounds[0].first);
    Figure(FigureJson("host working set added by loading the DLL", "MiB", "value", "<=", 1.0, "median", "", rounds));
}

// Posts through QVAP_SetAccount, confirmed in the service's trace, against
// raw posts of the same frames that the peer traces the same way. Both end
// with one request as barrier; its reply comes after every earlier post was
// handled.
void Host::Posts() {
    const std::wstring trace = temp_ + L"\\posts.jsonl";
    const std::wstring raw_trace = temp_ + L"\\posts-raw.jsonl";
    ::DeleteFileW(trace.c_str());
    ::DeleteFileW(raw_trace.c_str());
    Connect("--accept-control --trace " + hostkit::Utf8(trace), true);
    InjectPeer();
    {
        CShareMsg t;
        t.id = 0;
        t.WriteString(hostkit::Utf8(raw_trace));
        RawWrite(bench::Frame(bench::kCmdTrace, t));
        RawRead();
    }
    const char* account = "bench-account@example";
    const std::string key = hostkit::Utf8(temp_) + "\\no-such-download.bin";
    CShareMsg post;
    post.id = MSG_SET_ACCOUNT;
    post.WriteWStr(hostkit::Wide(account));
    post.WriteUint(0);
    const std::vector<uint8_t> post_frame = bench::Frame(bench::kCmdPost, post);
    CShareMsg flush;
    flush.id = MSG_GET_COMPLETED_SIZE;
    flush.WriteString(key);
    const std::vector<uint8_t> flush_frame = bench::Frame(bench::kCmdFlush, flush);

    uint64_t offset = 0;
    CountTraceLines(trace, "", &offset);  // skip what the connection traced so far
    std::vector<std::pair<double, double>> rounds;
    for (int r = 0; r < n_.rounds; ++r) {
        double project = 0, anchor = 0;
        BackToBack(
            r,
            [&] {
                const double t0 = Now();
                for (int i = 0; i < n_.posts; ++i)
                    if (!api.SetAccount(account, static_cast<unsigned>(i))) Fail("QVAP_SetAccount %d failed", i);
                if (api.GetDownloadCompletedSize(key.c_str()) != 0) Fail("the barrier request failed");
                project = n_.posts / (Now() - t0);
                const size_t arrived = CountTraceLines(trace, "\"dir\":\"in\",\"id\":\"0x10a7\"", &offset);
                if (arrived != size_t(n_.posts))
                    Fail("posts: the service traced %u of %d", unsigned(arrived), n_.posts);
            },
            [&] {
                const double t0 = Now();
                for (int i = 0; i < n_.posts; ++i) RawWrite(post_frame);
                RawWrite(flush_frame);
                CShareMsg reply;
                const std::vector<uint8_t>& back = RawRead();
                int64_t counted = -1;
                if (!reply.Parse(back.data() + bench::kFrameHeader, back.size() - bench::kFrameHeader) ||
                    !reply.ReadInt64(counted) || counted != n_.posts)
                    Fail("posts: the peer counted %lld of %d", static_cast<long long>(counted), n_.posts);
                anchor = n_.posts / (Now() - t0);
            });
        rounds.push_back({project, anchor});
        Say("posts round %d: %.0f/s, raw %.0f/s", r + 1, project, anchor);
    }
    const std::string extra =
        "\"note\":\"" + std::to_string(post_frame.size()) + "-byte frames, both sides trace each message\"";
    Figure(FigureJson("posts through QVAP_SetAccount, confirmed at the service", "posts/s", "rate", ">=", 0.9, "median",
                      "raw pipe posts", rounds, extra));
    QuitPeer();
}

// Counts notifications of a service script to the host's counts callback
// against the peer writing the same frames one way. Rate from the first
// arrival to the last, so neither side's start-up counts.
void Host::Notifications() {
    const std::wstring script = temp_ + L"\\notify.script";
    const uint64_t cb = reinterpret_cast<uintptr_t>(&OnCounts);
    std::string text;
    for (int i = 0; i < n_.notifications; ++i)
        text += "0 0x2000 u64:" + std::to_string(cb) + " u64:" + std::to_string(kScriptUser) +
                " u64:" + std::to_string(i) + " u64:" + std::to_string(n_.notifications) + " u32:0\n";
    if (!hostkit::WriteFileBytes(hostkit::Utf8(script), text)) Fail("cannot write the script");
    const std::string script_utf8 = hostkit::Utf8(script);
    CShareMsg order;
    order.id = 0;
    order.WriteUint(static_cast<uint32_t>(n_.notifications));
    order.WriteUint64(cb);
    order.WriteUint64(kScriptUser);
    const std::vector<uint8_t> order_frame = bench::Frame(bench::kCmdNotify, order);

    std::vector<std::pair<double, double>> rounds;
    for (int r = 0; r < n_.rounds; ++r) {
        double project = 0, anchor = 0;
        BackToBack(
            r,
            [&] {
                {
                    std::lock_guard<std::mutex> lock(g_mutex);
                    g_notified = 0;
                    g_notify_expected = static_cast<size_t>(n_.notifications);
                }
                SendControl(rez::kCtlPlayScript, &script_utf8);
                // Bounded by progress: it fails once no callback came for kWaitMs.
                for (size_t seen = 0, stalled_ms = 0; !WaitFor([] { return g_notified >= g_notify_expected; }, 1000);) {
                    const size_t now = [] {
                        std::lock_guard<std::mutex> lock(g_mutex);
                        return g_notified;
                    }();
                    stalled_ms = now == seen ? stalled_ms + 1000 : 0;
                    seen = now;
                    if (stalled_ms >= kWaitMs)
                        Fail("notifications: %u of %d callbacks called", unsigned(now), n_.notifications);
                }
                ::Sleep(50);  // a surplus callback would show here
                {
                    std::lock_guard<std::mutex> lock(g_mutex);
                    if (g_notified != g_notify_expected)
                        Fail("notifications: %u callbacks for %d", unsigned(g_notified), n_.notifications);
                    project = (n_.notifications - 1) / (g_last_notify - g_first_notify);
                }
            },
            [&] {
                RawWrite(order_frame);
                double first = 0, last = 0;
                for (int i = 0; i < n_.notifications; ++i) {
                    const std::vector<uint8_t>& m = RawRead();
                    last = Now();
                    if (i == 0) first = last;
                    CShareMsg n;
                    uint64_t got_cb = 0;
                    if (!n.Parse(m.data() + bench::kFrameHeader, m.size() - bench::kFrameHeader) ||
                        n.id != MSG_NOTIFY_COUNTS || !n.ReadUint64(got_cb) || got_cb != cb)
                        Fail("notifications: the anchor's message %d is not a counts notification", i);
                }
                anchor = (n_.notifications - 1) / (last - first);
            });
        rounds.push_back({project, anchor});
        Say("notifications round %d: %.0f/s, raw one-way %.0f/s", r + 1, project, anchor);
    }
    Figure(FigureJson("notifications to a host callback", "notifications/s", "rate", ">=", 0.9, "median",
                      "raw one-way messages", rounds));
}

// QVAP_GetDownloadCompletedSize against a raw write-then-read of the same
// request and reply frames; p50 and p99 of each side per round.
void Host::RoundTrips() {
    const std::string key = hostkit::Utf8(temp_) + "\\no-such-download.bin";
    CShareMsg request;
    request.id = MSG_GET_COMPLETED_SIZE;
    request.WriteString(key);
    const std::vector<uint8_t> frame = bench::Frame(bench::kCmdEcho, request);
    std::vector<std::pair<double, double>> p50, p99;
    std::vector<double> a(n_.round_trips), b(n_.round_trips);
    // Within a round the calls alternate one by one, so both sides meet the
    // same moments of a noisy machine.
    const auto project = [&](int i) {
        const double t0 = Now();
        if (api.GetDownloadCompletedSize(key.c_str()) != 0) Fail("QVAP_GetDownloadCompletedSize failed");
        a[i] = (Now() - t0) * 1e6;
    };
    const auto anchor = [&](int i) {
        const double t0 = Now();
        RawWrite(frame);
        RawRead();
        b[i] = (Now() - t0) * 1e6;
    };
    for (int r = 0; r < n_.rounds; ++r) {
        for (int i = 0; i < n_.round_trips; ++i)
            BackToBack(
                i + r, [&] { project(i); }, [&] { anchor(i); });
        p50.push_back({Percentile(a, 0.5), Percentile(b, 0.5)});
        p99.push_back({Percentile(a, 0.99), Percentile(b, 0.99)});
        Say("round trips round %d: p50 %.0f us (raw %.0f), p99 %.0f us (raw %.0f)", r + 1, p50.back().first,
            p50.back().second, p99.back().first, p99.back().second);
    }
    Figure(FigureJson("QVAP_GetDownloadCompletedSize round trip, p50", "us", "time", "<=", 1.1, "median",
                      "raw write-then-read", p50));
    Figure(FigureJson("QVAP_GetDownloadCompletedSize round trip, p99", "us", "time", "<=", 1.5, "median",
                      "raw write-then-read", p99));
}

// The service copying a local file for QVAP_StartDownloadFile (start to the
// text callback that follows the closed file) against CopyFileW in the host.
void Host::Copy() {
    const std::wstring source = temp_ + L"\\copy-source.bin";
    const uint64_t bytes = uint64_t(n_.copy_mib) << 20;
    {
        const rezwin::UniqueFileHandle f(
            ::CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        if (!f) Fail("cannot create the copy source");
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (uint32_t i = 0; i < n_.copy_mib; ++i) {
            DWORD w = 0;
            if (!::WriteFile(f.get(), block.data(), static_cast<DWORD>(block.size()), &w, nullptr))
                Fail("cannot fill the copy source");
        }
    }
    const std::wstring dest_service = temp_ + L"\\copy-service.bin";
    const std::wstring dest_raw = temp_ + L"\\copy-raw.bin";
    const auto service_copy = [&] {
        const uintptr_t user = next_user_++;
        ::DeleteFileW(dest_service.c_str());
        const double t0 = Now();
        if (!api.StartDownloadFile(hostkit::Utf8(source).c_str(), "", "", 0, hostkit::Utf8(dest_service).c_str(), "", 0,
                                   "", static_cast<int>(user), nullptr, reinterpret_cast<void*>(&OnCodes),
                                   reinterpret_cast<void*>(&OnText), 0, ""))
            Fail("copy: the start was not sent");
        if (!WaitFor([&] { return g_texts[user] > 0 || (!g_states[user].empty() && g_states[user].back() >= 3); },
                     120000))
            Fail("copy: no end reported");
        const double t = Now() - t0;
        if (g_texts[user] == 0 || FileSize(dest_service) != bytes) Fail("copy: the service's copy is incomplete");
        return t;
    };
    const auto raw_copy = [&] {
        ::DeleteFileW(dest_raw.c_str());
        const double t0 = Now();
        if (!::CopyFileW(source.c_str(), dest_raw.c_str(), FALSE)) Fail("CopyFileW failed");
        const double t = Now() - t0;
        if (FileSize(dest_raw) != bytes) Fail("CopyFileW copied too little");
        return t;
    };
    service_copy();  // both read the source from the page cache from now on
    raw_copy();
    std::vector<std::pair<double, double>> rounds;
    const double mib = double(n_.copy_mib);
    for (int r = 0; r < n_.copy_rounds; ++r) {
        double a = 0, b = 0;
        BackToBack(
            r, [&] { a = mib / service_copy(); }, [&] { b = mib / raw_copy(); });
        rounds.push_back({a, b});
        Say("copy round %d: %.0f MiB/s, CopyFileW %.0f MiB/s", r + 1, a, b);
    }
    ::DeleteFileW(dest_service.c_str());
    ::DeleteFileW(dest_raw.c_str());
    ::DeleteFileW(source.c_str());
    Figure(FigureJson("reference service copy of a " + std::to_string(n_.copy_mib) + " MiB file", "MiB/s", "rate",
                      ">=", 0.9, "every", "CopyFileW", rounds));
}

// Kills the service and times the restart callback; waits for the relaunched
// service to be ready before the next kill.
void Host::Restarts() {
    std::vector<std::pair<double, double>> rounds;
    for (int k = 0; k < n_.kills; ++k) {
        const uint32_t pid = ServicePid();
        const int before = g_restarts;
        ::ResetEvent(g_restart_event.get());
        const double t0 = Now();
        if (!hostkit::KillProcess(pid)) Fail("cannot kill the service");
        if (::WaitForSingleObject(g_restart_event.get(), kWaitMs) != WAIT_OBJECT_0 || g_restarts != before + 1)
            Fail("restart: no restart callback");
        rounds.push_back({g_restart_at - t0, kNone});
        Say("restart %d: callback after %.3f s", k + 1, rounds.back().first);
        WaitServiceUp();
        Probe("restart");
    }
    Figure(FigureJson("vanished service -> restart callback, max", "s", "value", "<=", 1.1, "max", "", rounds));
}

// Queue replay: starts queued before ready, then the ready notification (a
// control message); the time until the last replayed start arrived, per
// start, at a small and a large queue. The last queued start is a probe whose
// first codes notification marks its arrival; the trace confirms them all.
void Host::Queue() {
    api.SetProcKeepAliveTimeout(-1);   // the unready service answers no heartbeat
    std::vector<std::wstring> traces;  // deleted once no service writes them
    std::vector<std::pair<double, double>> per_start, per_start_mid, enqueue;
    const int sizes[3] = {n_.queue_small, n_.queue_mid, n_.queue_large};
    for (int r = 0; r < n_.queue_rounds; ++r) {
        double replay_us[3], enqueue_us[3];
        for (int s = 0; s < 3; ++s) {
            const int count = sizes[s];
            const std::wstring trace = temp_ + L"\\queue" + std::to_wstring(r) + L"-" + std::to_wstring(s) + L".jsonl";
            Connect("--no-ready --accept-control --trace " + hostkit::Utf8(trace), false);
            double t0 = Now();
            for (int i = 0; i < count; ++i)
                if (!api.StartDownloadFile("queued", "", "", 0, "", "", 0, "", i, nullptr, nullptr, nullptr, 0, ""))
                    Fail("queue: start %d was not queued", i);
            const uintptr_t user = next_user_++;
            const std::string url = hostkit::Utf8(temp_) + "\\missing-source.bin";
            const std::string dest = hostkit::Utf8(temp_) + "\\queue-probe.bin";
            if (!api.StartDownloadFile(url.c_str(), "", "", 0, dest.c_str(), "", 0, "", static_cast<int>(user), nullptr,
                                       reinterpret_cast<void*>(&OnCodes), nullptr, 0, ""))
                Fail("queue: the last start was not queued");
            enqueue_us[s] = (Now() - t0) * 1e6 / (count + 1);
            const std::string tag = "queue" + std::to_string(r) + "-" + std::to_string(count);
            Mark(tag + "-ready");
            t0 = Now();
            SendControl(rez::kCtlSendReady);
            if (!WaitFor([&] { return !g_states[user].empty(); }, 300000)) Fail("queue: the last start never arrived");
            replay_us[s] = (Now() - t0) * 1e6 / (count + 1);
            Mark(tag + "-arrived");
            uint64_t offset = 0;
            const size_t arrived = CountTraceLines(trace, "\"dir\":\"in\",\"id\":\"0x1001\"", &offset);
            if (arrived != size_t(count + 1)) Fail("queue: %u of %d starts arrived", unsigned(arrived), count + 1);
            traces.push_back(trace);
            Say("queue round %d, %d starts: %.1f us per start replayed, %.1f us per start queued", r + 1, count,
                replay_us[s], enqueue_us[s]);
        }
        per_start.push_back({replay_us[2], replay_us[0]});
        per_start_mid.push_back({replay_us[1], replay_us[0]});
        enqueue.push_back({enqueue_us[2], enqueue_us[0]});
    }
    api.SetProcKeepAliveTimeout(30000);
    Connect("--accept-control", true);
    for (const auto& t : traces) ::DeleteFileW(t.c_str());
    const auto note = [&](int a, int b) {
        return "\"note\":\"per start at " + std::to_string(a) + " starts against per start at " + std::to_string(b) +
               "\"";
    };
    Figure(FigureJson("queue replay, ready -> last replayed start, per start", "us", "time", "<=", 1.2, "median",
                      "per start at the small queue", per_start, note(n_.queue_large, n_.queue_small)));
    Figure(FigureJson("queue replay at the middle queue, per start", "us", "time", "<=", kNone, "median",
                      "per start at the small queue", per_start_mid, note(n_.queue_mid, n_.queue_small)));
    Figure(FigureJson("queueing a start before ready (QVAP_StartDownloadFile), per start", "us", "time", "<=", kNone,
                      "median", "per start at the small queue", enqueue, note(n_.queue_large, n_.queue_small)));
}

// What a peer lookup costs that ends in GetWindowThreadProcessId on the
// service's window, against one raw post of a 64-byte frame, call by call.
void Host::PeerLookup() {
    const HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"RezChannelEndpoint", rez::kServiceEndpoint);
    if (!window) Fail("lookup: the service's window was not found");
    CShareMsg post;
    post.id = MSG_SET_ACCOUNT;
    post.WriteWStr(L"bench-account@example");
    post.WriteUint(0);
    const std::vector<uint8_t> frame = bench::Frame(bench::kCmdPost, post);
    CShareMsg flush;
    flush.id = MSG_GET_COMPLETED_SIZE;
    flush.WriteString("");
    const std::vector<uint8_t> flush_frame = bench::Frame(bench::kCmdFlush, flush);
    std::vector<std::pair<double, double>> rounds;
    const int calls = n_.round_trips;
    for (int r = 0; r < n_.rounds; ++r) {
        double lookup = 0, write = 0;
        for (int i = 0; i < calls; ++i) {
            DWORD pid = 0;
            double t0 = Now();
            if (!::GetWindowThreadProcessId(window, &pid) || !pid) Fail("lookup: GetWindowThreadProcessId failed");
            lookup += Now() - t0;
            t0 = Now();
            RawWrite(frame);
            write += Now() - t0;
        }
        RawWrite(flush_frame);
        const std::vector<uint8_t>& back = RawRead();
        CShareMsg reply;
        int64_t counted = -1;
        if (!reply.Parse(back.data() + bench::kFrameHeader, back.size() - bench::kFrameHeader) ||
            !reply.ReadInt64(counted) || counted != calls)
            Fail("lookup: the peer counted %lld of %d posts", static_cast<long long>(counted), calls);
        rounds.push_back({lookup * 1e6 / calls, write * 1e6 / calls});
        Say("lookup round %d: GetWindowThreadProcessId %.1f us, raw post %.1f us", r + 1, rounds.back().first,
            rounds.back().second);
    }
    Figure(FigureJson("cause: GetWindowThreadProcessId on the service's window, per call", "us", "time", "<=", kNone,
                      "median", "one raw post", rounds));
}

double CpuSeconds(HANDLE process) {
    FILETIME c, e, k, u;
    if (!::GetProcessTimes(process, &c, &e, &k, &u)) Fail("GetProcessTimes failed");
    const auto s = [](FILETIME f) { return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7; };
    return s(k) + s(u);
}

// A connected host and a plain service that do nothing, beside an idle
// trivial program, over a few windows; CPU per window from GetProcessTimes.
// The switches are counted outside Wine by the driver (see --sync).
void Host::Idle() {
    Connect("", true);
    control_.reset();  // the bench's endpoint has threads of its own
    const uint32_t service_pid = ServicePid();
    const rezwin::UniqueHandle service(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, service_pid));
    if (!service) Fail("cannot open the service process");
    std::wstring idle_exe = bench_dir_ + L"\\rez_bench_idle.exe";
    std::wstring cmd = L"\"" + idle_exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(idle_exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        Fail("cannot start the idle program");
    g_idle_program.reset(pi.hProcess);
    const rezwin::UniqueHandle idle_thread(pi.hThread);
    ::Sleep(1500);  // past the start-up of all three
    HANDLE procs[3] = {::GetCurrentProcess(), service.get(), g_idle_program.get()};
    std::vector<std::pair<double, double>> host_rounds, service_rounds;
    double before[3], wall = Now();
    for (int i = 0; i < 3; ++i) before[i] = CpuSeconds(procs[i]);
    Say("GetProcessTimes so far: host %.3f s, service %.3f s, idle program %.3f s of CPU", before[0], before[1],
        before[2]);
    Mark("idle0");
    for (int w = 0; w < n_.idle_windows; ++w) {
        ::Sleep(n_.idle_window_ms);
        const double now = Now();
        double after[3];
        for (int i = 0; i < 3; ++i) after[i] = CpuSeconds(procs[i]);
        Mark("idle" + std::to_string(w + 1));
        const double span = now - wall;
        const auto pct = [&](int i) { return 100.0 * (after[i] - before[i]) / span; };
        host_rounds.push_back({pct(0), pct(2)});
        service_rounds.push_back({pct(1), pct(2)});
        Say("idle window %d (%.1f s): host %.3f%%, service %.3f%%, idle program %.3f%% of a core", w + 1, span, pct(0),
            pct(1), pct(2));
        for (int i = 0; i < 3; ++i) before[i] = after[i];
        wall = now;
    }
    ::TerminateProcess(g_idle_program.get(), 0);
    ::WaitForSingleObject(g_idle_program.get(), kWaitMs);
    g_idle_program.reset();
    char totals[200];
    std::snprintf(totals, sizeof totals,
                  "Wine's GetProcessTimes gave in all %.3f s (host), %.3f s (service), %.3f s (idle program) of CPU; "
                  "the /proc rows are judged",
                  before[0], before[1], before[2]);
    const std::string window = "\"window_s\":" + Num(n_.idle_window_ms / 1000.0) + ",\"note\":\"" + totals + "\"";
    // Judged on the driver's /proc figures: Wine's GetProcessTimes is shown
    // beside them as it reports.
    Figure(FigureJson("idle connected host, CPU above the floor (GetProcessTimes)", "% of a core", "value", "<=", kNone,
                      "median", "idle trivial program", host_rounds, window));
    Figure(FigureJson("idle reference service, CPU above the floor (GetProcessTimes)", "% of a core", "value",
                      "<=", kNone, "median", "idle trivial program", service_rounds,
                      "\"window_s\":" + Num(n_.idle_window_ms / 1000.0)));
}

// Child mode: the working set that loading the DLL adds, in KiB, as the exit code.
int WorkingSetChild(const wchar_t* dll) {
    PROCESS_MEMORY_COUNTERS before{}, after{};
    before.cb = after.cb = sizeof before;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &before, sizeof before)) return 0x7fffffff;
    HMODULE m = ::LoadLibraryW(dll);
    if (!m) return 0x7fffffff;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &after, sizeof after)) return 0x7fffffff;
    return static_cast<int>((after.WorkingSetSize - before.WorkingSetSize) / 1024);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"ws") ::ExitProcess(static_cast<UINT>(WorkingSetChild(argv[2])));
    Sizes sizes = kFull;
    std::wstring out, sync;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--smoke")
            sizes = kSmoke;
        else if (a == L"--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == L"--sync" && i + 1 < argc)
            sync = argv[++i];
        else if (a == L"--only" && i + 1 < argc)
            only = hostkit::Utf8(argv[++i]);
        else {
            std::printf(
                "usage: rez_bench [--smoke] [--out FILE] [--sync PREFIX] [--only "
                "ws,posts,notify,rtt,lookup,copy,restart,queue,idle]\n");
            return 2;
        }
    }
    Host host(sizes, out, sync, only);
    const double t0 = Now();
    const int rc = host.Run();
    Say("done in %.0f s", Now() - t0);
    return rc;
}
